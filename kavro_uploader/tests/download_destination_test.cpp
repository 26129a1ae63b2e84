/*
 * Runs downloads against a real temporary folder: prepare reports whether the file is already in
 * place, the test writes the partial itself instead of fetching it, and commit verifies the bytes
 * and moves them to the target. Around that cycle the tests check resuming, refusals, rollback,
 * and recovery after a kill at each disk change. What one run leaves on disk is all the next one
 * has, so many tests build a second destination with the same identity. The beforeDiskChange hook
 * is static and shared by the whole process, so a test that sets it and carries on must clear it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <string>

#include "kavro_common/errors.h"
#include "kavro_common/lenient_json.h"
#include "kavro_uploader/download_destination.h"
#include "testsupport/run_task.h"
#include "testsupport/exit_check.h"
#include "testsupport/files.h"

using kavro::DownloadDestination;
using kavro::test::runTask;

using kavro::test::fileBytes;
using kavro::test::sha256Hex;

namespace {

// Truncating matters because tests write the same partial repeatedly, and a shorter text must not
// keep the tail of a longer one. ASSERT_TRUE needs a void function and leaves just this helper, so
// the caller carries on after a failed open.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Gives the message of a KavroError as text to compare. Other exception types pass through and
// fail the test. The "(no error)" result doubles as the success mark in the kill test below.
std::string errorOf(QCoro::Task<void> task) {
    try {
        runTask(std::move(task));
    } catch (const kavro::KavroError& e) {
        return e.message();
    }
    return "(no error)";
}

// Lets a task with a result, such as prepare, be handed to errorOf, which takes Task<void>. The
// result is dropped, while an exception still travels through the co_await.
template <typename T>
QCoro::Task<void> discard(QCoro::Task<T> task) {
    co_await std::move(task);
}

// Each test gets a fresh fixture, hence its own empty folder, which is removed when the fixture
// goes.
class DownloadDestinationTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    // The size is part of the identity: the default content gives uid:p1:f1:12000:x. Two calls
    // with the same content and name therefore describe the same download, and content of another
    // length a different one.
    DownloadDestination destination(const QByteArray& content, bool withDigest = true, bool overwrite = false,
                                    const QString& name = QStringLiteral("photo.jpg")) const {
        return DownloadDestination(path(name), QStringLiteral("uid:p1:f1:%1:x").arg(content.size()), content.size(),
                                   withDigest ? sha256Hex(content) : QString(), overwrite);
    }
    // prepare, fill the partial, commit.
    void download(DownloadDestination& d, const QByteArray& content) {
        // False means there is still something to download; true would mean the file is already in
        // place.
        ASSERT_FALSE(runTask(d.prepare()));
        writeFile(d.partial(), content);
        runTask(d.commit());
    }
    // The Hidden flag is needed to see names starting with a dot. A missing folder also gives an
    // empty list, so check separately that it exists.
    QStringList staged() const {
        return QDir(path(QStringLiteral(".kavro-downloads"))).entryList(QDir::Files | QDir::Hidden);
    }

    QTemporaryDir dir;
    QByteArray content = QByteArray("kavro bytes ").repeated(1000);
};

TEST_F(DownloadDestinationTest, CommitPlacesVerifiedFileAndSecondPrepareFindsIt) {
    for (bool withDigest : {true, false}) {
        SCOPED_TRACE(withDigest ? "manifest digest" : "receipt digest");
        // Separate names keep the second round from meeting the file that the first one placed.
        const QString name = withDigest ? QStringLiteral("a.jpg") : QStringLiteral("b.jpg");
        DownloadDestination d = destination(content, withDigest, false, name);
        download(d, content);
        EXPECT_EQ(fileBytes(path(name)), content);
        EXPECT_FALSE(QFile::exists(d.partial()));

        // Compared byte for byte, so the key order counts and OrderedJson is needed. The sha256 is
        // expected even when the destination was given no digest, so commit has to record the one
        // it computed.
        EXPECT_EQ(fileBytes(d.receiptPath()).toStdString(), kavro::OrderedJson({{"identity", d.identity().toStdString()},
                                                      {"size", content.size()},
                                                      {"complete", true},
                                                      {"sha256", sha256Hex(content).toStdString()}})
                                      .dump());
        // No hidden commit copy is left in the user's folder.
        EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral(".kavro-saving-*")}, QDir::Files | QDir::Hidden).isEmpty());

        // A new object knows nothing of the first commit, so its answer has to come from the disk.
        DownloadDestination again = destination(content, withDigest, false, name);
        EXPECT_TRUE(runTask(again.prepare()));
        EXPECT_TRUE(again.prepared());
    }
}

TEST_F(DownloadDestinationTest, DifferentFileWithoutOverwriteIsRefusedAndStagingUntouched) {
    writeFile(path(QStringLiteral("photo.jpg")), "somebody else's photo");
    DownloadDestination d = destination(content);
    EXPECT_EQ(errorOf(discard(d.prepare())),
              "A different file already exists at " + path(QStringLiteral("photo.jpg")).toStdString() +
                  ". Choose another folder or open this photo and confirm Replace.");
    // The refusal comes after the staging folder is made but before any file is put in it.
    EXPECT_TRUE(QDir(path(QStringLiteral(".kavro-downloads"))).exists());
    EXPECT_TRUE(staged().isEmpty());
    EXPECT_EQ(fileBytes(path(QStringLiteral("photo.jpg"))), "somebody else's photo");
}

TEST_F(DownloadDestinationTest, PrepareKeepsOnlyAnUnfinishedPartialOfTheSameDownload) {
    {
        DownloadDestination d = destination(content);
        ASSERT_FALSE(runTask(d.prepare()));
        // Leaves 100 of 12000 bytes, as an interrupted transfer would. The partial outlives the
        // destination object when the scope ends.
        writeFile(d.partial(), content.left(100));
    }
    {
        DownloadDestination d = destination(content);  // same identity: resume
        ASSERT_FALSE(runTask(d.prepare()));
        EXPECT_EQ(fileBytes(d.partial()), content.left(100));
        // 12000 + 8 = 12008 bytes is more than the download can have, so the next prepare must
        // discard it rather than resume.
        writeFile(d.partial(), content + "overlong");  // stale and too long
    }
    {
        DownloadDestination d = destination(content);
        ASSERT_FALSE(runTask(d.prepare()));
        EXPECT_FALSE(QFile::exists(d.partial()));
        // Puts a resumable partial back, so that the other identity below has something it could
        // wrongly pick up.
        writeFile(d.partial(), content.left(100));
    }
    // Same target and size but another identity: a different download.
    DownloadDestination other(path(QStringLiteral("photo.jpg")), QStringLiteral("uid:p1:f2"), content.size(), QString());
    const QString otherPartial = other.partial();
    ASSERT_FALSE(runTask(other.prepare()));
    // Holds whether the other identity leads to a different partial name or prepare removes the
    // old bytes. Either way, bytes of f1 must not begin f2.
    EXPECT_FALSE(QFile::exists(otherPartial));
}

TEST_F(DownloadDestinationTest, CommitRefusals) {
    // Without prepare there is no record of what stood at the target, so commit refuses before
    // looking at the partial.
    DownloadDestination unchecked = destination(content);
    EXPECT_EQ(errorOf(unchecked.commit()), "Download destination was not checked.");

    DownloadDestination short_ = destination(content);
    ASSERT_FALSE(runTask(short_.prepare()));
    writeFile(short_.partial(), content.left(10));
    EXPECT_EQ(errorOf(short_.commit()), "The download is incomplete.");
    // A short partial is kept because its bytes can still be resumed.
    EXPECT_TRUE(QFile::exists(short_.partial()));

    QByteArray flipped = content;
    // Flipping one bit keeps the length at 12000, so the size check passes and the digest alone
    // can catch the change.
    flipped[5] = static_cast<char>(flipped[5] ^ 1);
    DownloadDestination corrupt = destination(content);
    ASSERT_FALSE(runTask(corrupt.prepare()));
    writeFile(corrupt.partial(), flipped);
    EXPECT_EQ(errorOf(corrupt.commit()), "Downloaded file failed its integrity check. Please retry.");
    // Unlike a short partial, this one is deleted: at full length, there is nothing left to
    // resume, and a retry must start over.
    EXPECT_FALSE(QFile::exists(corrupt.partial()));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("photo.jpg"))));
    // Hidden is included so that a leftover saving copy beside the target would show up too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

TEST_F(DownloadDestinationTest, ZeroByteDownloadCommitsAnEmptyFile) {
    DownloadDestination d = destination(QByteArray());
    // An empty download still has to be committed: prepare returns false although there are no
    // bytes to fetch.
    ASSERT_FALSE(runTask(d.prepare()));
    runTask(d.commit());  // nothing was ever written to the partial
    QFileInfo info(path(QStringLiteral("photo.jpg")));
    EXPECT_TRUE(info.isFile());
    EXPECT_EQ(info.size(), 0);
    DownloadDestination again = destination(QByteArray());
    // Size 0 must count as a finished file here, not as a missing one.
    EXPECT_TRUE(runTask(again.prepare()));
}

TEST_F(DownloadDestinationTest, OverwriteReplacesOnlyTheFileSeenAtPrepare) {
    const QString target = path(QStringLiteral("photo.jpg"));
    writeFile(target, "old version");
    // The last argument is the user's consent to replace. It covers the file that prepare finds,
    // not whatever stands there later.
    DownloadDestination d = destination(content, true, true);
    download(d, content);
    EXPECT_EQ(fileBytes(target), content);
    // The old file is set aside during the replacement and dropped once the new one is in place.
    EXPECT_FALSE(QFile::exists(d.backup()));

    // Edited by the user between prepare and commit: kept as it is.
    const QByteArray next = content + "v2";
    DownloadDestination edited = destination(next, true, true);
    ASSERT_FALSE(runTask(edited.prepare()));
    writeFile(edited.partial(), next);
    // Prepare saw the 12000 bytes committed above, and commit now finds this short text, so the
    // earlier consent no longer applies.
    writeFile(target, "edited meanwhile");
    EXPECT_EQ(errorOf(edited.commit()), "The destination changed during download. Your existing file was preserved.");
    EXPECT_EQ(fileBytes(target), "edited meanwhile");
    // The refused download keeps its bytes, so they need not be fetched again.
    EXPECT_TRUE(QFile::exists(edited.partial()));

    // A file that appears at the target after prepare is never replaced.
    const QString fresh = path(QStringLiteral("fresh.jpg"));
    // Here prepare finds no file at all, and that absence is also something commit must check
    // again.
    DownloadDestination appeared = destination(content, true, false, QStringLiteral("fresh.jpg"));
    ASSERT_FALSE(runTask(appeared.prepare()));
    writeFile(appeared.partial(), content);
    writeFile(fresh, "appeared");
    EXPECT_EQ(errorOf(appeared.commit()), "The destination changed during download. Your existing file was preserved.");
    EXPECT_EQ(fileBytes(fresh), "appeared");
}

TEST_F(DownloadDestinationTest, LeftoverBackupBlocksReplacement) {
    const QString target = path(QStringLiteral("photo.jpg"));
    writeFile(target, "old version");
    DownloadDestination d = destination(content, true, true);
    ASSERT_FALSE(runTask(d.prepare()));
    writeFile(d.partial(), content);
    // Written after prepare so that commit is the one to meet it. A backup may be the last copy of
    // a user's file, so commit must not write over it.
    writeFile(d.backup(), "interrupted replacement");
    EXPECT_EQ(errorOf(d.commit()), "A previous replacement backup exists. Choose another download folder.");
    EXPECT_EQ(fileBytes(target), "old version");
}

TEST_F(DownloadDestinationTest, CrashLeftoverCopyDoesNotBlockTheNextCommit) {
    DownloadDestination d = destination(content);
    ASSERT_FALSE(runTask(d.prepare()));
    writeFile(d.partial(), content);
    // A truncated copy that a crash left under this download's hidden saving name.
    const QString key = sha256Hex((d.identity() + QLatin1Char('\n') + d.target()).toUtf8());
    const QString leftover = path(QStringLiteral(".kavro-saving-") + key.left(24));
    writeFile(leftover, content.left(7));
    runTask(d.commit());
    EXPECT_EQ(fileBytes(path(QStringLiteral("photo.jpg"))), content);
    EXPECT_FALSE(QFile::exists(leftover));
}

// The verified partial itself becomes the target: no second copy of the bytes.
TEST_F(DownloadDestinationTest, CommitRenamesThePartialIntoPlace) {
    DownloadDestination d = destination(content);
    ASSERT_FALSE(runTask(d.prepare()));
    writeFile(d.partial(), content);
    struct stat before {};
    // A rename within one file system keeps the inode number, while a copy would get a new one.
    // That makes the number proof that the bytes were not written twice.
    ASSERT_EQ(::stat(QFile::encodeName(d.partial()).constData(), &before), 0);
    runTask(d.commit());
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(d.target()).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(QFile::exists(d.partial()));
    EXPECT_EQ(fileBytes(d.target()), content);
}

// The partial whose move into place makes the disk fail from then on.
QString failAfterMoving;

// A failure after the rename (here the receipt cannot be written) puts the
// partial back and the replaced file back where they were.
TEST_F(DownloadDestinationTest, FailureAfterTheRenameRollsBack) {
    const QString target = path(QStringLiteral("photo.jpg"));
    writeFile(target, "old version");
    DownloadDestination d(target, QStringLiteral("id"), content.size(), sha256Hex(content), true);
    ASSERT_FALSE(runTask(d.prepare()));
    writeFile(d.partial(), content);
    failAfterMoving = d.partial();
    DownloadDestination::beforeDiskChange = [] {
        // Quiet while the partial exists, so the steps up to its move succeed and the next one
        // throws. The hook stays set during the rollback, so putting the files back cannot depend
        // on it passing.
        if (!QFile::exists(failAfterMoving)) throw kavro::FileSystemError("Cannot write file: No space left on device", "");
    };
    EXPECT_EQ(errorOf(d.commit()), "Cannot write file: No space left on device");
    // Cleared before the retry below and for the tests that follow, since the hook outlives this
    // fixture.
    DownloadDestination::beforeDiskChange = nullptr;
    EXPECT_EQ(fileBytes(target), "old version");
    EXPECT_EQ(fileBytes(d.partial()), content);
    EXPECT_FALSE(QFile::exists(d.backup()));

    // After a rollback the disk again matches what prepare saw, so the same object can commit
    // without another prepare.
    runTask(d.commit());
    EXPECT_EQ(fileBytes(target), content);
    EXPECT_FALSE(QFile::exists(d.backup()));
}

// The disk change at which the child process dies, the folder it works in
// and the case it runs (set in the child's environment).
constexpr const char* kKillAt = "KAVRO_TEST_KILL_AT_DISK_CHANGE";
constexpr const char* kKillFolder = "KAVRO_TEST_KILL_FOLDER";
constexpr const char* kKillCase = "KAVRO_TEST_KILL_CASE";
// Counted down by the hook in the child; the kill comes when it reaches 0.
int killAt = 0;

// The test plays two roles. The parent reruns it in a child process that dies at disk change 1,
// then 2, then 3, each time in a new folder, and checks that a later run completes the download.
// It stops at the first child that survives.
TEST_F(DownloadDestinationTest, ADownloadKilledAtAnyDiskChangeIsFinishedByTheNextRun) {
    struct Case {
        const char* name;
        bool withDigest;
        bool replacing;  // the user confirmed Replace of an existing file
    };
    const std::vector<Case> cases = {
        {"a new file without the service's digest", false, false},
        {"a replacement without the service's digest", false, true},
        {"a replacement with the service's digest", true, true},
    };
    const QByteArray old = "the photo the user had";
    // Consent is a separate argument from c.replacing because the run after a kill is first tried
    // without it.
    const auto destinationIn = [this](const QString& folder, const Case& c, bool overwrite) {
        return DownloadDestination(folder + QStringLiteral("/photo.jpg"), QStringLiteral("uid:p1:f1:x"), content.size(),
                                   c.withDigest ? sha256Hex(content) : QString(), overwrite);
    };
    // The variable is set just for the child, so its presence decides the role.
    if (qEnvironmentVariableIsSet(kKillAt)) {
        // The child: one download, killed where the parent asked.
        killAt = qEnvironmentVariableIntValue(kKillAt);
        DownloadDestination::beforeDiskChange = [] {
            // With killAt 3 the first two calls leave 2 and 1, and the third reaches 0 and dies
            // before that change is made. SIGKILL cannot be caught, so no destructor or rollback
            // runs.
            if (--killAt == 0) ::kill(::getpid(), SIGKILL);
        };
        const Case& c = cases.at(static_cast<std::size_t>(qEnvironmentVariableIntValue(kKillCase)));
        // Works in the parent's folder, not in this fixture's own, so the parent can inspect what
        // the kill left.
        DownloadDestination d = destinationIn(qEnvironmentVariable(kKillFolder), c, c.replacing);
        download(d, content);
        return;
    }
    // A later run of the same download: true once the file is in place.
    // Without the user's consent an existing file stays: `refusal` says why.
    const auto nextRun = [&](const QString& folder, const Case& c, bool overwrite, std::string* refusal) {
        DownloadDestination d = destinationIn(folder, c, overwrite);
        *refusal = errorOf([](DownloadDestination* each, QByteArray bytes) -> QCoro::Task<void> {
            // True means an earlier run already placed the file, so there is nothing to commit.
            // The destination and bytes come in as parameters, which a coroutine keeps in its own
            // frame, unlike lambda captures.
            if (co_await each->prepare()) co_return;
            // A full-length partial is left alone, so commit has to work with the bytes the killed
            // run wrote. A missing or shorter one is written again in full.
            if (QFileInfo(each->partial()).size() != bytes.size()) writeFile(each->partial(), bytes);
            co_await each->commit();
        }(&d, content));
        return *refusal == "(no error)";
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        int step = 1;
        // Has no upper bound: it ends when a step number exceeds the changes one download makes.
        // If there were 8, the child for step 9 would finish normally.
        for (;; ++step) {
            SCOPED_TRACE(std::string(c.name) + ", killed at disk change " + std::to_string(step));
            QTemporaryDir run;
            const QString target = run.filePath(QStringLiteral("photo.jpg"));
            // Restored for each step, since the previous kill may have moved or replaced it.
            if (c.replacing) writeFile(target, old);
            const kavro::test::ChildExit child = kavro::test::rerunInChild(
                {{kKillAt, QString::number(step)}, {kKillFolder, run.path()}, {kKillCase, QString::number(i)}});
            if (child.normal) {
                // The download took fewer steps: each one has been a kill point.
                EXPECT_EQ(child.code, 0) << child.output;
                break;
            }
            // The user's file is never lost: at the target, or aside to be put back.
            const DownloadDestination killed = destinationIn(run.path(), c, c.replacing);
            // If the new bytes are not at the target yet, the old ones must still be whole in one
            // of the two places.
            if (c.replacing && fileBytes(target) != content) {
                EXPECT_TRUE(fileBytes(target) == old || fileBytes(killed.backup()) == old);
            }
            std::string refusal;
            // Tried without consent first. This succeeds for a new file, or when the kill came
            // after the replacement was in place; otherwise the old photo must be refused as a
            // different file.
            if (!nextRun(run.path(), c, false, &refusal)) {
                // Not yet replaced: the old file is back and refused without consent.
                EXPECT_TRUE(c.replacing) << refusal;
                EXPECT_TRUE(refusal.starts_with("A different file already exists at ")) << refusal;
                EXPECT_EQ(fileBytes(target), old);
                // The same folder again, now with consent: the refusal must not have left anything
                // that blocks the replacement.
                EXPECT_TRUE(nextRun(run.path(), c, true, &refusal)) << refusal;
            }
            EXPECT_EQ(fileBytes(target), content);
            EXPECT_FALSE(QFile::exists(killed.backup()));
            EXPECT_FALSE(QFile::exists(killed.partial()));
        }
        // The last step is the one that survived, so more than 5 means at least five kill points.
        // Were the hook not called, the first child would survive and the loop would prove
        // nothing.
        EXPECT_GT(step, 5) << c.name << ": the download changed the disk in too few steps to test";
    }
}

TEST_F(DownloadDestinationTest, SymbolicLinksAnywhereOnThePathAreRefused) {
    QDir(dir.path()).mkpath(QStringLiteral("real/inner"));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("linked"))));
    const std::string text = "Choose a download destination without symbolic links.";
    // Two paths wind through "..": real/inner/../../linked/photo.jpg comes down to
    // linked/photo.jpg. The link has to be found however the path is spelled.
    for (const QString& target : {path(QStringLiteral("linked/photo.jpg")), path(QStringLiteral("linked/inner/../photo.jpg")),
                                  path(QStringLiteral("real/inner/../../linked/photo.jpg"))}) {
        SCOPED_TRACE(target.toStdString());
        DownloadDestination d(target, QStringLiteral("id"), 3, QString());
        EXPECT_EQ(errorOf(discard(d.prepare())), text);
    }
    // A link planted as the target itself.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real/outside.jpg")), path(QStringLiteral("planted.jpg"))));
    // The link points to a file that does not exist, so an existence check that follows links
    // would report nothing there. The link itself has to be examined.
    DownloadDestination planted(path(QStringLiteral("planted.jpg")), QStringLiteral("id"), 3, QString());
    EXPECT_EQ(errorOf(discard(planted.prepare())), text);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("real/outside.jpg"))));
}

TEST_F(DownloadDestinationTest, BadSaveNameIsAFormatError) {
    // CON is reserved even with an extension, and the name is refused on this platform too, not
    // just on Windows.
    DownloadDestination d(path(QStringLiteral("CON.jpg")), QStringLiteral("id"), 3, QString());
    try {
        runTask(d.prepare());
        // Reached when prepare accepts the name. The exception is caught here rather than through
        // errorOf because its type matters as well as its text.
        FAIL() << "accepted a reserved name";
    } catch (const kavro::FormatError& e) {
        EXPECT_EQ(e.message(), "Rename this file: this name is reserved by Windows.");
    }
}

// Hashing and copying run in workers: the event loop keeps turning while a
// large commit is in progress.
TEST_F(DownloadDestinationTest, EventLoopRunsDuringALargeCommit) {
    // 32 MiB makes hashing last long enough for a 1 ms timer to fire several times.
    const QByteArray big(32 * 1024 * 1024, 'k');
    DownloadDestination d = destination(big);
    ASSERT_FALSE(runTask(d.prepare()));
    writeFile(d.partial(), big);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(1);
    runTask(d.commit());
    timer.stop();
    // The timer can fire only while the event loop runs, so a commit that blocked the loop would
    // leave the count near zero. The low limit allows for fast machines.
    EXPECT_GT(ticks, 2);
    EXPECT_EQ(QFileInfo(path(QStringLiteral("photo.jpg"))).size(), big.size());
}

}  // namespace
