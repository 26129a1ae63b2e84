// Decoder runs, caller side: a scripted stand-in helper records the command
// line it was given and answers with the exit status or output a test asks
// for; the temporary folder is private to each test so that leftovers show.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "kavro_common/config.h"
#include "kavro_uploader/media_process.h"
#include "testsupport/run_task.h"

namespace kavro {
namespace {

using test::runTask;
using namespace std::chrono_literals;

class MediaProcessTest : public ::testing::Test {
protected:
    // The variable, the configuration and the budgets belong to the whole process, so the fixture
    // keeps what a test may change and TearDown puts it back; otherwise one test's 300 ms budget
    // would reach the next.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid() && app.isValid());
        savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp.path().toUtf8());
        KavroConfig config = KavroConfig::compiledIn();
        config.contentsDir = app.path() + QStringLiteral("/Contents");
        KavroConfig::setCurrent(config);
        savedBudgets = mediaProcessBudgets();
    }
    void TearDown() override {
        mediaProcessBudgets() = savedBudgets;
        qputenv("TMPDIR", savedTmp);
        KavroConfig::setCurrent(KavroConfig::compiledIn());
    }

    // A helper that writes its arguments, one per line, beside itself and
    // then runs `body`.
    void installHelper(const QString& body) {
        const QString helpers = app.path() + QStringLiteral("/Contents/Helpers");
        ASSERT_TRUE(QDir().mkpath(helpers));
        QFile script(helpers + QStringLiteral("/kavro_media_sandbox"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // arg() with both values fills the markers in one pass, so text that looks like a marker
        // inside the body or the path is left as it is.
        script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1\"\n%2\n")
                         .arg(argsFile(), body)
                         .toUtf8());
        // Closed before the first run because the text may still be buffered, and Linux refuses to
        // execute a file that is open for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QString argsFile() const { return app.path() + QStringLiteral("/args.txt"); }
    QStringList recordedArgs() const {
        QFile f(argsFile());
        // No file means that the helper never ran, which shows as an empty list.
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        // The last line ends in a newline too, so "a\nb\n" splits into a, b and an empty piece,
        // which is dropped.
        lines.removeLast();
        return lines;
    }
    QStringList workspacesLeft() const {
        return QDir(processTempFolder()).entryList({QStringLiteral("kavro-media-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QTemporaryDir tmp;
    QTemporaryDir app;
    QByteArray savedTmp;
    MediaProcessBudgets savedBudgets;
};

TEST_F(MediaProcessTest, HelperCommandLineDeclaresEveryFileAndTheDeadline) {
    installHelper(QStringLiteral("exit 0"));
    const QString sips = QStringLiteral("/usr/bin/sips");
    // The working folder /ignored must not show up: a protected run gets its files by declaration,
    // and the count of 16 below leaves no room for another argument.
    const MediaProcessResult result =
        runTask(runMediaProcess(sips, {QStringLiteral("-g"), QStringLiteral("format"), QStringLiteral("/a/in.png")},
                                {QStringLiteral("/a/in.png")}, {QStringLiteral("/b/out.jpg")}, {QStringLiteral("/c")},
                                QStringLiteral("/ignored")));
    EXPECT_EQ(result.exitCode, 0);
    const QStringList args = recordedArgs();
    ASSERT_EQ(args.size(), 16);
    EXPECT_EQ(args[0], QStringLiteral("--workspace"));
    // In this run's own folder, which goes with the run whatever ends it.
    EXPECT_TRUE(processTempFolder().startsWith(tmp.path()));
    EXPECT_TRUE(args[1].startsWith(processTempFolder() + QStringLiteral("/kavro-media-"))) << args[1].toStdString();
    // The "--" parts what the helper must know from the tool's own arguments, which come after it
    // unchanged. The input path stands on both sides, once as a declaration and once for the tool.
    EXPECT_EQ(args.mid(2), (QStringList{QStringLiteral("--tool"), sips, QStringLiteral("--timeout-ms"),
                                       QStringLiteral("45000"), QStringLiteral("--input"), QStringLiteral("/a/in.png"),
                                       QStringLiteral("--output"), QStringLiteral("/b/out.jpg"),
                                       QStringLiteral("--output-directory"), QStringLiteral("/c"), QStringLiteral("--"),
                                       QStringLiteral("-g"), QStringLiteral("format"), QStringLiteral("/a/in.png")}));
    EXPECT_TRUE(workspacesLeft().isEmpty());
}

TEST_F(MediaProcessTest, FfmpegGetsItsPrefixInFrontOfTheCallersArguments) {
    installHelper(QStringLiteral("exit 0"));
    runTask(runMediaProcess(macMediaToolPath(QStringLiteral("ffmpeg")), {QStringLiteral("-version")}));
    const QStringList args = recordedArgs();
    const qsizetype dashes = args.indexOf(QStringLiteral("--"));
    ASSERT_GE(dashes, 0);
    // 268435456 is 256 * 1024 * 1024 bytes, a cap on a single allocation in ffmpeg. The whitelist
    // keeps ffmpeg to local files and pipes, and -nostdin keeps it from taking commands on
    // standard input.
    EXPECT_EQ(args.mid(dashes + 1),
              (QStringList{QStringLiteral("-nostdin"), QStringLiteral("-protocol_whitelist"), QStringLiteral("file,pipe"),
                           QStringLiteral("-max_alloc"), QStringLiteral("268435456"), QStringLiteral("-threads"),
                           QStringLiteral("2"), QStringLiteral("-version")}));
}

TEST_F(MediaProcessTest, ReservedExitStatusesBecomeErrorsAndOthersAreReturned) {
    struct Case {
        int status;
        const char* text;  // empty: returned as a result
    };
    // The statuses 124, 125, 127 and 128 are the helper's way to report trouble with the run, so
    // they turn into errors; 1 and 0 reach the caller as they are, together with the output.
    const Case cases[] = {{124, "TimeoutException: Media checking took too long. The decoder was stopped."},
                          {125, "FileSystemException: Protected media processing could not start. Check available disk "
                                "space or reinstall Kavro Haven."},
                          {127, "FormatException: Media processing exceeded its temporary storage or memory limit and "
                                "was stopped."},
                          {128, "FormatException: Media processing exceeded its temporary storage or memory limit and "
                                "was stopped."},
                          {1, ""},
                          {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        installHelper(QStringLiteral("echo out; echo err >&2; exit %1").arg(c.status));
        // Both ways out check the expected text: a result is right only where the text is empty,
        // and an error only where it matches, so a status treated the wrong way fails on either
        // path.
        try {
            const MediaProcessResult result =
                runTask(runMediaProcess(macMediaToolPath(QStringLiteral("dcraw_emu")), {QStringLiteral("-v")}));
            EXPECT_EQ(std::string(c.text), "");
            EXPECT_EQ(result.exitCode, c.status);
            EXPECT_EQ(result.stdoutText, QStringLiteral("out\n"));
            EXPECT_EQ(result.stderrText, QStringLiteral("err\n"));
            EXPECT_GT(result.pid, 0);
        } catch (const MediaTimeoutError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            // The time-out reported is the helper's full budget, the same 45000 ms that goes out
            // as --timeout-ms, even though this helper exited at once.
            EXPECT_EQ(e.duration(), 45000ms);
        } catch (const KavroError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_TRUE(workspacesLeft().isEmpty());
    }
}

TEST_F(MediaProcessTest, MissingHelperFailsBeforeAnyWorkspaceIsMade) {
    try {
        // No helper is installed in this test. qlmanage is a protected tool, so its run must stop
        // there rather than start the program directly.
        runTask(runMediaProcess(QStringLiteral("/usr/bin/qlmanage"), {}));
        FAIL() << "expected an error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.message(), "The protected media decoder is missing. Reinstall Kavro Haven.");
        EXPECT_TRUE(e.path().empty());
    }
    EXPECT_TRUE(workspacesLeft().isEmpty());
}

TEST_F(MediaProcessTest, TooMuchDiagnosticOutputKillsTheDecoder) {
    // 5242880 bytes is 5 MiB, above the 4 MiB that the next test shows to be allowed. The sleep
    // keeps the helper alive afterwards, so the error has to come from the amount of output and
    // not from the end of the process.
    installHelper(QStringLiteral("head -c 5242880 /dev/zero >&2; exec sleep 30"));
    try {
        runTask(runMediaProcess(QStringLiteral("/x/SIPS"), {}));
        FAIL() << "expected an error";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "The decoder produced too much diagnostic output and was stopped.");
    }
    EXPECT_TRUE(workspacesLeft().isEmpty());
}

TEST_F(MediaProcessTest, OutputUpToTheCapIsKept) {
    // 4194300 bytes on one stream and 4 on the other make 4194304, exactly 4 MiB for both
    // together, and nothing is cut off.
    const MediaProcessResult result = runTask(runBoundedMediaProcess(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("head -c 4194300 /dev/zero; printf abcd >&2")},
        10s));
    EXPECT_EQ(result.stdoutText.size(), 4194300);
    EXPECT_EQ(result.stderrText, QStringLiteral("abcd"));
}

TEST_F(MediaProcessTest, HelperPastItsBudgetIsKilledAndTheWorkspaceRemoved) {
    mediaProcessBudgets().helper = 300ms;
    installHelper(QStringLiteral("exec sleep 30"));
    const auto started = std::chrono::steady_clock::now();
    try {
        runTask(runMediaProcess(QStringLiteral("qlmanage"), {}));
        FAIL() << "expected a time-out";
    } catch (const MediaTimeoutError& e) {
        EXPECT_EQ(e.message(), "Media checking took too long. The decoder was stopped.");
        EXPECT_EQ(e.duration(), 300ms);
    }
    // Well under the 30 seconds of sleep, so the helper was stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(workspacesLeft().isEmpty());
}

// The application quitting while a decoder runs stops the helper (and with
// it the decoder) before the temporary folders go, and the run that waited
// for it never goes on: it could start another.
TEST_F(MediaProcessTest, QuittingStopsARunningDecoderAndItsRunGoesNoFurther) {
    const QString pidFile = app.path() + QStringLiteral("/helper.pid");
    // exec keeps the shell's process id, so the number written is that of the sleeping process
    // itself.
    installHelper(QStringLiteral("echo $$ > '%1'; exec sleep 30").arg(pidFile));
    bool wentOn = false;
    // The flag comes in as a parameter and not as a capture: the closure is a temporary that is
    // gone after this statement, while the suspended coroutine keeps its parameters in its own
    // frame.
    auto run = [](bool* wentOn) -> QCoro::Task<void> {
        co_await runMediaProcess(QStringLiteral("qlmanage"), {});
        *wentOn = true;
    }(&wentOn);
    // Waits for content and not for the file, because the shell creates the file before it writes
    // the number.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t helper = file.readAll().trimmed().toInt();
    ASSERT_GT(helper, 0);

    // Queued so that quit() is called from inside the event loop; called before exec() it would
    // have no effect.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // Signal 0 delivers nothing and only tests whether the process exists. One that has ended but
    // not been reaped still exists, so this also proves that the helper has been collected.
    EXPECT_NE(::kill(helper, 0), 0) << "the helper is gone";
    // Whatever is still queued is delivered: nothing of it resumes the run.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(wentOn);
}

TEST_F(MediaProcessTest, OtherProgramsRunDirectlyWithTheirStatusUnmapped) {
    // sh is no protected tool, so it needs no helper, and 124 is simply its status; the same
    // number from the helper means a time-out.
    const MediaProcessResult result =
        runTask(runMediaProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 124")}));
    EXPECT_EQ(result.exitCode, 124);
    EXPECT_TRUE(workspacesLeft().isEmpty());

    mediaProcessBudgets().direct = 200ms;
    EXPECT_THROW(runTask(runMediaProcess(QStringLiteral("/bin/sleep"), {QStringLiteral("30")})), MediaTimeoutError);
    EXPECT_THROW(runTask(runMediaProcess(QStringLiteral("/nonexistent/tool"), {})), FileSystemError);
}

TEST_F(MediaProcessTest, ChildSeesExactlyThreeVariables) {
    qputenv("KAVRO_SECRET_FOR_TEST", "must not leak");
    // env prints just what it was given, so the exact list below catches both a leaked variable
    // and a missing one.
    const MediaProcessResult result = runTask(runMediaProcess(QStringLiteral("/usr/bin/env"), {}));
    qunsetenv("KAVRO_SECRET_FOR_TEST");
    QStringList lines = result.stdoutText.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    EXPECT_EQ(lines, (QStringList{QStringLiteral("LANG=C"), QStringLiteral("LC_ALL=C"),
                                  QStringLiteral("PATH=/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin")}));
}

// The child's environment once replaced the application's own: after the
// first run HOME, TMPDIR and XDG_DATA_HOME were gone from the app.
TEST_F(MediaProcessTest, RunsLeaveTheApplicationsEnvironmentAloneAndTheHelperLeadsItsOwnGroup) {
    const QByteArray savedHome = qgetenv("HOME"), savedData = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", "/home/kavro-test");
    qputenv("XDG_DATA_HOME", "/home/kavro-test/data");
    // Prints its process id, group and session (fields 1, 5 and 6 of stat).
    installHelper(QStringLiteral("read -r stat < /proc/$$/stat\nset -- ${stat##*) }\necho \"$$ $3 $4\""));
    const MediaProcessResult protectedRun = runTask(runMediaProcess(QStringLiteral("/usr/bin/sips"), {}));
    const MediaProcessResult directRun = runTask(runMediaProcess(QStringLiteral("/bin/true"), {}));
    EXPECT_EQ(directRun.exitCode, 0);
    EXPECT_EQ(qgetenv("HOME").toStdString(), "/home/kavro-test");
    EXPECT_EQ(qgetenv("XDG_DATA_HOME").toStdString(), "/home/kavro-test/data");
    EXPECT_EQ(qgetenv("TMPDIR").toStdString(), tmp.path().toStdString());
    qputenv("HOME", savedHome);
    // A null value means the variable was not set at all, which is not the same as set to empty,
    // so it is removed again.
    if (savedData.isNull()) qunsetenv("XDG_DATA_HOME");
    else qputenv("XDG_DATA_HOME", savedData);

    // The script drops everything up to the last ") " because a process name may itself hold
    // spaces. What is left starts at field 3, so $3 is the group, field 5, and $4 the session,
    // field 6.
    const QStringList ids = protectedRun.stdoutText.trimmed().split(QLatin1Char(' '));
    ASSERT_EQ(ids.size(), 3) << protectedRun.stdoutText.toStdString();
    EXPECT_EQ(ids[1], ids[0]) << "the helper leads its own process group";
    EXPECT_EQ(ids[2], ids[0]) << "and its own session";
    EXPECT_NE(ids[1].toLongLong(), qint64(::getpgrp()));
}

TEST_F(MediaProcessTest, DirectRunsUseTheCallersWorkingFolderAndSignalsAreNegative) {
    const MediaProcessResult here = runTask(runMediaProcess(QStringLiteral("/bin/pwd"), {}, {}, {}, {}, app.path()));
    // Compared with the canonical path, since the temporary folder may be reached through a link
    // while pwd prints the resolved one.
    EXPECT_EQ(here.stdoutText.trimmed(), QDir(app.path()).canonicalPath());
    const MediaProcessResult killed =
        runTask(runMediaProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -9 $$")}));
    // The shell kills itself with signal 9. A negative code cannot be mistaken for an exit status,
    // which runs from 0 to 255.
    EXPECT_EQ(killed.exitCode, -9);
}

// The helper that takes the media folder as the app does, in a process of
// its own; it ends normally when told, or is killed.
struct TempFolderHolder {
    // Held by pointer because a QProcess can be neither copied nor moved, and start() returns the
    // holder by value.
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QString folder;
    QStringList places;  // with "--places": a preview folder, a decoder's workspace, a conversion file

    static TempFolderHolder start(const QString& tmp, const QStringList& arguments = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), tmp);
        TempFolderHolder holder;
        holder.process->setProcessEnvironment(env);
        // Standard output is kept for the lines nextLine() reads, so the child's messages go to
        // the test's own error output.
        holder.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.process->start(QStringLiteral(KAVRO_BUILD_DIR "/kavro_uploader/kavro_temp_folder_holder"), arguments);
        holder.folder = holder.nextLine();
        if (arguments.contains(QStringLiteral("--places")))
            for (int i = 0; i < 3; ++i) holder.places << holder.nextLine();
        return holder;
    }
    QString nextLine() {
        // Gathers output until a whole line is there. It also ends when the child exits or is
        // silent for 10 seconds; the result is then empty or partial, and the tests' checks on the
        // folder fail.
        while (!process->canReadLine() && process->waitForReadyRead(10000)) {
        }
        return QString::fromLocal8Bit(process->readLine().trimmed());
    }
    bool end() {
        // End of input is the child's cue to finish normally.
        process->closeWriteChannel();
        return process->waitForFinished(10000) && process->exitCode() == 0;
    }
    bool kill() {
        // On Unix this is SIGKILL, which leaves the child no chance to clean up, as in a crash.
        process->kill();
        return process->waitForFinished(10000);
    }
};

// Another user made the per-user folder's name first (open to everyone).
QString takeNameAsAnotherUser(const QString& tmp) {
    // The name is really taken by the same user; what makes the folder unacceptable is that it is
    // open to everyone. chmod follows mkdir because the umask takes bits away from the mode: with
    // 022, 0777 becomes 0755.
    const QString taken = tmp + QStringLiteral("/kavro-temp-") + QString::number(::getuid());
    ::mkdir(QFile::encodeName(taken).constData(), 0777);
    ::chmod(QFile::encodeName(taken).constData(), 0777);
    return taken;
}

// When another user holds the per-user folder's name, each process gets a
// folder of its own, which goes when the process ends; one that was killed
// leaves its folder, and the next start removes it, never one in use.
TEST(MediaTempFolder, AFallbackFolderGoesWithItsProcessOrAtTheNextStart) {
    QTemporaryDir tmp;
    const QString taken = takeNameAsAnotherUser(tmp.path());
    // With user id 1000 the shared name is kavro-temp-1000 and a fallback is kavro-temp-1000- with
    // more behind it, so this prefix does not match the shared folder.
    const QString prefix = tmp.path() + QStringLiteral("/kavro-temp-%1-").arg(::getuid());

    TempFolderHolder ended = TempFolderHolder::start(tmp.path());
    ASSERT_TRUE(ended.folder.startsWith(prefix)) << ended.folder.toStdString();
    EXPECT_TRUE(QFileInfo(ended.folder).isDir());
    QFile(ended.folder + QStringLiteral("/kavro-preview-1.jpg")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(ended.end());
    EXPECT_FALSE(QFileInfo::exists(ended.folder));

    TempFolderHolder crashed = TempFolderHolder::start(tmp.path());
    ASSERT_TRUE(crashed.folder.startsWith(prefix));
    QDir().mkpath(crashed.folder + QStringLiteral("/raw_delivery"));
    ASSERT_TRUE(crashed.kill());
    // Shows that the kill left the folder behind; without this the check after the next start
    // would prove nothing.
    EXPECT_TRUE(QFileInfo(crashed.folder).isDir());

    TempFolderHolder next = TempFolderHolder::start(tmp.path());
    ASSERT_TRUE(next.folder.startsWith(prefix));
    EXPECT_FALSE(QFileInfo::exists(crashed.folder)) << "the killed process's folder is removed at the next start";
    // Starts while next still runs, so its cleaning up meets a folder in use.
    TempFolderHolder another = TempFolderHolder::start(tmp.path());
    ASSERT_TRUE(another.folder.startsWith(prefix));
    EXPECT_NE(another.folder, next.folder);
    EXPECT_TRUE(QFileInfo(next.folder).isDir()) << "a running process keeps its folder";
    EXPECT_TRUE(next.end());
    EXPECT_TRUE(another.end());
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QFileInfo(taken).fileName()});
}

// What a run keeps in the temporary folder (decrypted linked previews, a
// decoder's workspace, conversion files) lies in the process's own folder,
// never in the per-user one that outlives it: all of it goes when the process
// ends, even what was still in use, and what a killed run left goes at the
// next start. The per-user folder and its image cache stay; the decrypted
// downloads an older version left there go at the next start.
TEST(MediaTempFolder, WhatARunKeepsGoesWhenItEndsOrAtTheNextStart) {
    QTemporaryDir tmp;
    const QString prefix = tmp.path() + QStringLiteral("/kavro-temp-%1-").arg(::getuid());
    const QString shared = tmp.path() + QStringLiteral("/kavro-temp-%1").arg(::getuid());
    // Made beforehand and closed to others with mode 0700, the shared folder is accepted, unlike
    // the open one in the test above, so the child reports it and not a fallback.
    ASSERT_TRUE(QDir().mkpath(shared + QStringLiteral("/kavro_image_cache")));
    ASSERT_TRUE(QDir().mkpath(shared + QStringLiteral("/raw_delivery")));
    ::chmod(QFile::encodeName(shared).constData(), 0700);
    const QString cached = shared + QStringLiteral("/kavro_image_cache/a_thumbnail.jpg");
    const QString older = shared + QStringLiteral("/raw_delivery/h1_photo.jpg.Ab12Cd");
    ASSERT_TRUE(QFile(cached).open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile(older).open(QIODevice::WriteOnly));

    TempFolderHolder ended = TempFolderHolder::start(tmp.path(), {QStringLiteral("--places")});
    ASSERT_EQ(ended.folder, shared);
    ASSERT_EQ(ended.places.size(), 3);
    // The child now prints the shared folder, so the run's own folder is found as the parent of
    // the first place; the loop then checks that all three lie directly in it.
    const QString own = QFileInfo(ended.places[0]).path();
    EXPECT_TRUE(own.startsWith(prefix)) << own.toStdString();
    for (const QString& place : ended.places) {
        EXPECT_EQ(QFileInfo(place).path(), own) << place.toStdString();
        EXPECT_TRUE(QFileInfo::exists(place)) << place.toStdString();
    }
    EXPECT_TRUE(QFileInfo(ended.places[0]).fileName().startsWith(QStringLiteral("kavro-preview-")));
    EXPECT_TRUE(QFileInfo(ended.places[1]).fileName().startsWith(QStringLiteral("kavro-media-")));
    ASSERT_TRUE(ended.end());
    EXPECT_FALSE(QFileInfo::exists(own)) << "quitting removes everything of the run";
    EXPECT_TRUE(QFileInfo::exists(cached)) << "the image cache stays";

    TempFolderHolder crashed = TempFolderHolder::start(tmp.path(), {QStringLiteral("--places")});
    ASSERT_EQ(crashed.places.size(), 3);
    ASSERT_TRUE(crashed.kill());
    for (const QString& place : crashed.places) ASSERT_TRUE(QFileInfo::exists(place)) << place.toStdString();
    TempFolderHolder next = TempFolderHolder::start(tmp.path(), {QStringLiteral("--start")});
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(crashed.places[0]).path())) << "the next start removes a killed run's";
    EXPECT_FALSE(QFileInfo::exists(shared + QStringLiteral("/raw_delivery"))) << "and what older versions left";
    EXPECT_TRUE(QFileInfo::exists(cached));
    EXPECT_TRUE(next.end());
}

// A start that gets the per-user folder itself still removes the folders
// killed runs took in its place, and only those: never one a running
// process holds, another user's, one that is not of our making by its
// name, or anything a link inside them leads to.
TEST(MediaTempFolder, EveryStartRemovesTheFallbackFoldersOfKilledRuns) {
    QTemporaryDir tmp, elsewhere;
    const QString taken = takeNameAsAnotherUser(tmp.path());
    const QString prefix = tmp.path() + QStringLiteral("/kavro-temp-%1-").arg(::getuid());

    // One still running, then one killed after it started.
    TempFolderHolder running = TempFolderHolder::start(tmp.path());
    ASSERT_TRUE(running.folder.startsWith(prefix));
    TempFolderHolder killed = TempFolderHolder::start(tmp.path());
    ASSERT_TRUE(killed.folder.startsWith(prefix)) << killed.folder.toStdString();
    ASSERT_TRUE(QDir().mkpath(killed.folder + QStringLiteral("/raw_delivery/part")));
    QFile(killed.folder + QStringLiteral("/raw_delivery/part/a.jpg")).open(QIODevice::WriteOnly);
    // Links to a folder elsewhere: removed as links, the folder and its file stay.
    QFile(elsewhere.filePath(QStringLiteral("keep.jpg"))).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(elsewhere.path(), killed.folder + QStringLiteral("/kavro_image_cache")));
    ASSERT_TRUE(QFile::link(elsewhere.filePath(QStringLiteral("keep.jpg")), killed.folder + QStringLiteral("/raw_delivery/b.jpg")));
    ASSERT_TRUE(killed.kill());

    // Collects the name of every entry that must survive. The final check compares this list with
    // the folder's whole content, so it fails on something left too long just as on something
    // removed wrongly.
    QStringList staying{QFileInfo(running.folder).fileName()};
    const auto makeFolder = [&](const QString& name) {
        // Mode 0700 is what a folder made by mkdtemp has, so only the name, or for Nobody the
        // owner, can be what spares it.
        EXPECT_EQ(::mkdir(QFile::encodeName(tmp.filePath(name)).constData(), 0700), 0) << name.toStdString();
        staying << name;
    };
    const QString ours = QFileInfo(prefix).fileName();
    makeFolder(ours + QStringLiteral("notes"));        // not six characters
    makeFolder(ours + QStringLiteral("ab-def"));       // not what mkdtemp makes
    // Six letters and digits fit the pattern of a fallback name, so only being a link protects
    // this entry.
    ASSERT_TRUE(QFile::link(elsewhere.path(), tmp.filePath(ours + QStringLiteral("Lk0123"))));
    staying << ours + QStringLiteral("Lk0123");
    // Giving a folder to someone else takes root, so other users skip this case. Nobody has six
    // letters, so its name alone would not save it.
    if (::geteuid() == 0) {
        makeFolder(ours + QStringLiteral("Nobody"));
        ASSERT_EQ(::chown(QFile::encodeName(tmp.filePath(ours + QStringLiteral("Nobody"))).constData(), 65534, 65534), 0);
    }

    // The per-user folder is the user's own again: this start does not fall back.
    ASSERT_EQ(::rmdir(QFile::encodeName(taken).constData()), 0);
    TempFolderHolder next = TempFolderHolder::start(tmp.path(), {QStringLiteral("--start")});
    EXPECT_EQ(next.folder, taken) << "the start takes the per-user folder";
    staying << QFileInfo(taken).fileName();
    EXPECT_FALSE(QFileInfo::exists(killed.folder)) << "the killed run's folder goes at this start too";
    EXPECT_TRUE(QFileInfo(running.folder).isDir()) << "a running process keeps its folder";
    staying.sort();
    QStringList left = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left.join(QLatin1Char(' ')).toStdString(), staying.join(QLatin1Char(' ')).toStdString());
    EXPECT_TRUE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("keep.jpg")))) << "no link was followed";

    EXPECT_TRUE(running.end());
    EXPECT_TRUE(next.end());
    EXPECT_FALSE(QFileInfo::exists(running.folder));
}

TEST(MediaToolPaths, BundledToolsOnlyAndNamesFromTheLastComponent) {
    // The configuration is passed in and never made current, so nothing has to be restored; the
    // files need not exist because only the path is put together.
    KavroConfig config;
    config.contentsDir = QStringLiteral("/opt/Kavro Haven/Contents");
    EXPECT_EQ(macMediaToolPath(QStringLiteral("ffmpeg"), config),
              QStringLiteral("/opt/Kavro Haven/Contents/Resources/native_tools/ffmpeg"));
    EXPECT_EQ(macMediaToolPath(QStringLiteral("dcraw_emu"), config),
              QStringLiteral("/opt/Kavro Haven/Contents/Resources/native_tools/dcraw_emu"));
    try {
        // sips counts as protected, as seen below, but is not in the bundled set, so asking for
        // its bundled path is an error rather than a path to nothing.
        macMediaToolPath(QStringLiteral("sips"), config);
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_NE(std::string(e.what()).find("Unknown bundled media tool"), std::string::npos);
    }
    // Backslashes separate folders as well, the name is lowered and the extension stays.
    EXPECT_EQ(mediaToolName(QStringLiteral("C:\\tools\\FFmpeg.EXE")), QStringLiteral("ffmpeg.exe"));
    EXPECT_TRUE(isProtectedMediaTool(QStringLiteral("/usr/bin/sips")));
    EXPECT_TRUE(isProtectedMediaTool(QStringLiteral("Dcraw_Emu")));
    // The whole name must match; starting with a protected one is not enough.
    EXPECT_FALSE(isProtectedMediaTool(QStringLiteral("/usr/bin/sips2")));
}

}  // namespace
}  // namespace kavro
