#pragma once
// What a process leaves running as it ends: a test runs itself again in a
// child process, which sets up a check at its end (std::atexit, or the
// application object's destruction) and leaves with a code of its own when
// the check fails.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kavro::test {

// Threads of this process that Qt's network managers started and that still run.
inline int networkThreads() {
    int count = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess")) ++count;
    }
    return count;
}

struct ChildExit {
    bool normal = false;  // ended by itself rather than by a signal or the time limit
    int code = -1;
    std::string output;   // its standard output and error
};

// Runs the current test alone in a child process whose environment holds
// `settings` besides this one's, and waits for it to end (a minute at most).
inline ChildExit rerunInChild(std::initializer_list<std::pair<const char*, QString>> settings) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : settings) env.insert(QString::fromLatin1(name), value);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromLatin1(test->test_suite_name()), QString::fromLatin1(test->name()))});
    ChildExit exit;
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return exit;
    }
    exit.normal = child.exitStatus() == QProcess::NormalExit;
    exit.code = child.exitCode();
    exit.output = child.readAll().toStdString();
    return exit;
}

// The same, with `marker` set to 1.
inline ChildExit rerunInChild(const char* marker) { return rerunInChild({{marker, QStringLiteral("1")}}); }

}  // namespace kavro::test
