// The "Create private collection" dialog: a name of only spaces cannot be
// created, by button or by Enter; a name comes back trimmed.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/recipient/create_private_collection_dialog.h"
#include "testsupport/run_task.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

// Runs until the dialog is answered, then reports through the caller's variables, which must
// outlive it. The answer is stored before the flag is set, so whoever sees `done` true can read
// the answer.
QCoro::Task<void> ask(Navigator* navigator, CreatePrivateCollectionDialog* dialog, std::optional<QString>* answer,
                      bool* done) {
    *answer = co_await navigator->pushFor<QString>(dialog);
    *done = true;
}

TEST(CreatePrivateCollectionDialog, OnlyANameWithTextCanBeCreatedAndItComesBackTrimmed) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* navigator = new Navigator(&window);
    navigator->setFirst(new QWidget);
    layout->addWidget(navigator);
    window.resize(900, 700);
    window.show();

    auto* dialog = new CreatePrivateCollectionDialog;
    std::optional<QString> answer;
    bool done = false;
    startDetached(ask(navigator, dialog, &answer, &done), QStringLiteral("test"));
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("createCollectionName"));
    auto* create = dialog->findChild<QPushButton*>(QStringLiteral("createCollectionCreate"));
    ASSERT_TRUE(field && create);
    EXPECT_EQ(field->maxLength(), 160);
    EXPECT_FALSE(create->isEnabled());
    QTest::keyClicks(field, QStringLiteral("    "));
    EXPECT_FALSE(create->isEnabled());
    // Enter reaches the field even while the button is disabled, so it has to be refused
    // separately.
    QTest::keyClick(field, Qt::Key_Return);
    // There is no event to wait for when nothing should happen, so the event loop runs briefly to
    // give a wrong close time to show.
    kavro::test::spinFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // The field now holds four spaces, "Summer" and two more spaces; both ends must go.
    QTest::keyClicks(field, QStringLiteral("Summer  "));
    EXPECT_TRUE(create->isEnabled());
    EXPECT_EQ(dialog->name(), QStringLiteral("Summer"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(kavro::test::waitUntil([&] { return done; }));
    // An empty optional, as from a dialog closed without a name, would fail this comparison too.
    EXPECT_EQ(answer, QStringLiteral("Summer"));
}

}  // namespace
