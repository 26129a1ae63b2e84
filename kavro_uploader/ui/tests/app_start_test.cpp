// The window while the identity service's client starts: the loading state,
// then, when that start fails, the failure's sentence and nothing else.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>

#include "kavro_common/coro.h"
#include "kavro_common/errors.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "testsupport/run_task.h"

using namespace kavro;
using namespace kavro::ui;

namespace {

QCoro::Task<BackendApp*> failingStart() {
    // Suspends the start before it fails: the caller gets control back while the loading page is
    // still up, and the throw arrives later through the event loop.
    co_await kavro::sleepFor(std::chrono::milliseconds(30));
    throw StateError("The identity service address must use https.");
}

TEST(AppStart, AFailedStartShowsItsSentenceInPlaceOfTheLoadingState) {
    QMainWindow window;
    window.resize(900, 700);
    window.show();
    // The task is held for the whole test. The start function it runs ends in an exception, so no
    // BackendApp pointer is ever produced.
    QCoro::Task<void> starting = KavroUploaderApp::startIn(&window, [] { return failingStart(); });
    ASSERT_NE(window.centralWidget(), nullptr);
    EXPECT_EQ(window.centralWidget()->objectName(), QStringLiteral("appStarting"));

    // The label is looked up anew on each pass, because it may not exist until the failure page
    // has replaced the loading page.
    ASSERT_TRUE(kavro::test::waitUntil([&] {
        auto* reason = window.findChild<QLabel*>(QStringLiteral("appStartError"));
        return reason && reason->isVisible();
    }, std::chrono::seconds(10)));
    EXPECT_EQ(window.centralWidget()->objectName(), QStringLiteral("appStartFailed"));
    auto* title = window.findChild<QLabel*>(QStringLiteral("appStartFailedTitle"));
    auto* reason = window.findChild<QLabel*>(QStringLiteral("appStartError"));
    ASSERT_TRUE(title && reason);
    EXPECT_EQ(title->text(), QStringLiteral("Kavro Haven could not start"));
    EXPECT_EQ(reason->text(), QStringLiteral("The identity service address must use https."));
    EXPECT_EQ(window.findChild<KavroUploaderApp*>(), nullptr) << "nothing of the application is built";
}

}  // namespace
