// The quit signals in this process: each asks the running event loop to end,
// one ignored when the app started stays ignored, and the signals get back
// what they had once the listener goes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>
#include <signal.h>

#include "host/quit_signals.h"

namespace {

using kavro::host::QuitSignals;

sighandler_t dispositionOf(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

TEST(QuitSignals, EachEndsTheEventLoopAndOneIgnoredAtStartStaysIgnored) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);  // a test run in a shell's background inherits it ignored
    ::signal(SIGHUP, SIG_IGN);  // as `nohup` starts the app
    {
        QuitSignals quitSignals;
        ASSERT_TRUE(quitSignals.isListening());
        QSignalSpy received(&quitSignals, &QuitSignals::received);

        // The handler writes before raise() returns; one look at the pipe
        // finds it.
        ::raise(SIGHUP);
        QCoreApplication::processEvents();
        EXPECT_EQ(received.size(), 0) << "an ignored signal stays ignored";

        for (const int signal : {SIGTERM, SIGINT}) {
            QTimer::singleShot(0, [signal] { ::raise(signal); });
            QTimer bound;  // a signal not heard fails rather than hangs
            bound.callOnTimeout(&QCoreApplication::quit);
            bound.start(10000);
            QCoreApplication::exec();  // returns once the signal asked the application to quit
            ASSERT_EQ(received.size(), 1) << signal;
            EXPECT_EQ(received.takeFirst().at(0).toInt(), signal);
        }
    }
    EXPECT_EQ(dispositionOf(SIGTERM), SIG_DFL);
    EXPECT_EQ(dispositionOf(SIGINT), SIG_DFL);
    EXPECT_EQ(dispositionOf(SIGHUP), SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
}

}  // namespace
