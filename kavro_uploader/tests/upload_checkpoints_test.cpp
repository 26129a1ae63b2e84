/*
 * Checks how an upload checkpoint gets its key, which folder holds the checkpoint file, and how
 * that file survives a save that is cut short. The folder is worked out from an environment passed
 * in as a value, and the tests use real files inside temporary directories, so they don't depend
 * on the user's own settings. A checkpoint file has a main path, a tmp path and a backup path. The
 * later tests put these into chosen states by hand, then look at what a read returns and what a
 * write leaves behind.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "kavro_common/errors.h"
#include "kavro_uploader/upload_checkpoints.h"

using namespace kavro;

namespace {

// A failed ASSERT leaves only this helper, not the test that called it. The file is closed when f
// goes out of scope, so the text is on disk before the caller reads it. Truncating matters where
// one path is written again and again with shorter text.
void writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// The order of these assignments is part of the expected result: OrderedJson keeps insertion
// order, and one test compares the saved file as raw text.
OrderedJson singleEntry(const std::string& fileId, bool transferred) {
    OrderedJson e = OrderedJson::object();
    e["fileId"] = fileId;
    e["transport"] = "single";
    e["transferred"] = transferred;
    e["projectId"] = "p1";
    e["category"] = "raw_photos";
    return e;
}

}  // namespace

// The fixed digest pins the order of the values and the separator. Keys are stored in the
// checkpoint file, so changing either would leave entries saved earlier unfound.
TEST(UploadCheckpointKey, HashesTheSixValuesJoinedWithBars) {
    // sha256("u1|p1|signature_fb|/tmp/a.jpg|12|1700000000123")
    EXPECT_EQ(uploadCheckpointKey("u1", "p1", "signature_fb", "/tmp/a.jpg", 12, 1700000000123),
              "fc1ee5b2fcbcbc684a449c939541af051f7b088162441911bc88837f85119fd6");
    // The comparisons below change one value of this base at a time: user, category, last number,
    // then path. Two uploads that differ in just one of these must not share an entry.
    const auto base = uploadCheckpointKey("u1", "p1", "signature_fb", "/tmp/a.jpg", 12, 1);
    EXPECT_NE(base, uploadCheckpointKey("u2", "p1", "signature_fb", "/tmp/a.jpg", 12, 1));
    EXPECT_NE(base, uploadCheckpointKey("u1", "p1", "signature_insta", "/tmp/a.jpg", 12, 1));
    EXPECT_NE(base, uploadCheckpointKey("u1", "p1", "signature_fb", "/tmp/a.jpg", 12, 2));
    EXPECT_NE(base, uploadCheckpointKey("u1", "p1", "signature_fb", "/tmp/b.jpg", 12, 1));
}

// An absolute XDG path wins, a relative one is ignored, and an empty home counts as unset, which
// leads to the temporary folder.
TEST(AppDataFolder, FollowsXdgThenHomeThenTemp) {
    QTemporaryDir dir;
    const QString root = dir.path();
    struct Case {
        // nullopt stands for a variable that is not set, while QString() is one that is set but
        // empty.
        std::optional<QString> home, xdg;
        QString expected;
    } cases[] = {
        {root + "/home", std::nullopt, root + "/home/.local/share/Kavro Haven"},
        {root + "/home", root + "/xdg", root + "/xdg/Kavro Haven"},
        {root + "/home", QStringLiteral("relative/xdg"), root + "/home/.local/share/Kavro Haven"},
        {std::nullopt, std::nullopt, root + "/tmp/.local/share/Kavro Haven"},
        {QString(), std::nullopt, root + "/tmp/.local/share/Kavro Haven"},
    };
    for (const auto& c : cases) {
        AppDataEnvironment env{c.home, c.xdg, root + "/tmp"};
        // The call also creates the folder, as the stat below needs it to exist. Some rows expect
        // the same path as an earlier one, so a folder that is already there must be accepted too.
        EXPECT_EQ(appDataFolder(env), c.expected);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(c.expected).constData(), &st), 0);
        // The mask drops the file type bits and leaves the permissions, which must give access to
        // the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.expected.toStdString();
    }
    EXPECT_EQ(UploadCheckpointFile::locate({std::nullopt, std::nullopt, root + "/tmp"}).path(),
              root + "/tmp/.local/share/Kavro Haven/resumable_uploads.json");
}

// Locating the file is what triggers the move. The old folder must be gone afterwards and its
// saved entries readable at the new path, so unfinished uploads can still be resumed.
TEST(AppDataFolder, MovesTheOlderFolderIntoPlace) {
    QTemporaryDir dir;
    const QString base = dir.path() + "/home/.local/share";
    ASSERT_TRUE(QDir().mkpath(base + "/Kavro Haven Uploader"));
    writeText(base + "/Kavro Haven Uploader/resumable_uploads.json", R"({"k":{"fileId":"f"}})");
    AppDataEnvironment env{dir.path() + "/home", std::nullopt, dir.path()};
    const auto file = UploadCheckpointFile::locate(env);
    EXPECT_EQ(file.path(), base + "/Kavro Haven/resumable_uploads.json");
    EXPECT_FALSE(QFileInfo::exists(base + "/Kavro Haven Uploader"));
    EXPECT_EQ(file.read()["k"]["fileId"], "f");
}

// The link points to a real directory, so a plain existence check would accept it and the app's
// data would end up elsewhere.
TEST(AppDataFolder, RefusesAFolderThatIsALink) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/elsewhere"));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/tmp/.local/share"));
    ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere", dir.path() + "/tmp/.local/share/Kavro Haven"));
    EXPECT_THROW(appDataFolder({std::nullopt, std::nullopt, dir.path() + "/tmp"}), FileSystemError);
}

TEST(UploadCheckpointFile, WritesInOrderAndReadsBack) {
    QTemporaryDir dir;
    UploadCheckpointFile file(dir.path() + "/resumable_uploads.json");
    // A file that does not exist yet is an empty map, not an error.
    EXPECT_TRUE(file.read().empty());
    OrderedJson map = OrderedJson::object();
    map["b"] = singleEntry("f1", false);
    map["a"] = singleEntry("f2", true);
    file.write(map);
    // Changing a value keeps its place in the order. The second save replaces an existing file,
    // and must still leave no tmp or backup behind.
    map["a"]["transferred"] = false;
    file.write(map);
    EXPECT_FALSE(QFileInfo::exists(file.tmpPath()));
    EXPECT_FALSE(QFileInfo::exists(file.bakPath()));
    EXPECT_EQ(file.read(), map);
    QFile raw(file.path());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_EQ(raw.readAll().toStdString(),
              R"({"b":{"fileId":"f1","transport":"single","transferred":false,"projectId":"p1","category":"raw_photos"},)"
              R"("a":{"fileId":"f2","transport":"single","transferred":false,"projectId":"p1","category":"raw_photos"}})");
}

TEST(UploadCheckpointFile, MalformedContentReadsAsEmpty) {
    QTemporaryDir dir;
    UploadCheckpointFile file(dir.path() + "/resumable_uploads.json");
    // One bad entry spoils the whole map: in the second text "a" is a proper object, but "b" is a
    // number, so nothing is returned.
    for (const char* text : {"[1,2]", R"({"a":{"fileId":"x"},"b":3})", "{not json", "", "null"}) {
        writeText(file.path(), text);
        EXPECT_TRUE(file.read().empty()) << text;
    }
}

TEST(UploadCheckpointFile, BackupStandsInOnlyWhenTheMainFileIsMissing) {
    QTemporaryDir dir;
    UploadCheckpointFile file(dir.path() + "/resumable_uploads.json");
    // A crash between the two renames leaves only the backup.
    writeText(file.bakPath(), R"({"k":{"fileId":"from-bak"}})");
    EXPECT_EQ(file.read()["k"]["fileId"], "from-bak");
    // A corrupt main file is not replaced by the backup.
    writeText(file.path(), "{broken");
    EXPECT_TRUE(file.read().empty());
}

// The state of a crash is built first: a backup and no main file. The failed save must leave "old"
// readable from that backup, and only the successful one may remove it.
TEST(UploadCheckpointFile, WriteAfterACrashKeepsTheBackupUntilTheNewFileIsInPlace) {
    QTemporaryDir dir;
    UploadCheckpointFile file(dir.path() + "/resumable_uploads.json");
    writeText(file.bakPath(), R"({"old":{"fileId":"o"}})");
    // A tmp that cannot be written fails the save and must not touch the backup.
    ASSERT_TRUE(QDir().mkpath(file.tmpPath()));
    // This read comes from the backup, so the map to be saved holds "old" as well as "new".
    OrderedJson map = file.read();
    map["new"] = singleEntry("n", false);
    EXPECT_THROW(file.write(map), FileSystemError);
    EXPECT_EQ(file.read()["old"]["fileId"], "o");
    // The folder blocking the tmp path has to go before the same map can be saved.
    ASSERT_TRUE(QDir(file.tmpPath()).removeRecursively());
    file.write(map);
    EXPECT_FALSE(QFileInfo::exists(file.bakPath()));
    EXPECT_EQ(file.read(), map);
}
