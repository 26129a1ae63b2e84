// The window at its smallest size: the collections page's controls lie
// inside the window, uncut and apart, and the rest of the panel is reached
// by scrolling down, never sideways.
#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>

#include "kavro_uploader/ui/upload/upload_panel.h"
#include "workspace_fixture.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::spinFor;

namespace {

// The part of `w` that shows in its window: its rectangle cut by every
// ancestor's, in window coordinates.
QRect shownPart(const QWidget* w) {
    QRect shown(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    for (const QWidget* a = w->parentWidget(); a; a = a->parentWidget())
        shown &= QRect(a->mapTo(w->window(), QPoint(0, 0)), a->size());
    return shown;
}

class MinimumWindowTest : public kavro::test::WorkspaceFixture {};

}  // namespace

TEST_F(MinimumWindowTest, TheCollectionsPageFitsTheSmallestWindow) {
    UploaderWorkspaceScreen* screen = signIn("demo-professional");
    ASSERT_NE(screen, nullptr);
    app->resize(400, 300);  // as far as a user can drag it
    EXPECT_EQ(app->size(), KavroUploaderApp::minimumWindowSize());
    screen->showProjects();
    auto* scroll = waitFor<QScrollArea>(QStringLiteral("projectPanelScroll"));
    ASSERT_NE(scroll, nullptr);
    waitFor(QStringLiteral("rawSharingSwitch"));
    spinFor(std::chrono::milliseconds(50));

    // The header's controls, the tabs and the RAW sharing switch with its
    // label, as the page opens.
    const QStringList top = {QStringLiteral("newCollectionButton"),   QStringLiteral("editCollectionButton"),
                             QStringLiteral("manageSharingButton"),   QStringLiteral("manageFilesButton"),
                             QStringLiteral("uploadAreaTab-signatureEdits"), QStringLiteral("uploadAreaTab-rawFiles"),
                             QStringLiteral("rawSharingControl"),     QStringLiteral("workspaceSignOutButton")};
    std::vector<QWidget*> placed;
    const auto whole = [this](const QWidget* w) { return QRect(w->mapTo(app.get(), QPoint(0, 0)), w->size()); };
    for (const QString& name : top) {
        QWidget* w = waitFor(name);
        ASSERT_NE(w, nullptr) << name.toStdString();
        EXPECT_EQ(shownPart(w), whole(w)) << name.toStdString() << " is cut off";
        for (QWidget* other : placed) {
            if (other->isAncestorOf(w) || w->isAncestorOf(other)) continue;  // the switch sits in its tab
            EXPECT_FALSE(whole(other).intersects(whole(w)))
                << name.toStdString() << " overlaps " << other->objectName().toStdString();
        }
        placed.push_back(w);
    }
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "the panel fits across";

    // Further down: each comes fully into view by scrolling.
    for (const QString& name : {QStringLiteral("uploadChooseFilesButton"), QStringLiteral("uploadChooseFolderButton"),
                                QStringLiteral("uploadCategoryCard-fullQuality"), QStringLiteral("uploadListBox")}) {
        QWidget* w = waitFor(name);
        ASSERT_NE(w, nullptr) << name.toStdString();
        scroll->ensureWidgetVisible(w, 0, 0);
        spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(shownPart(w), whole(w)) << name.toStdString();
    }
}
