#pragma once
// A signed-in CreatorBackend against a fresh stand-in, with the checkpoint
// file in a private data folder and short retry waits.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <unistd.h>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/upload_checkpoints.h"
#include "kavro_uploader/workspace_models.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

namespace kavro::test {

inline constexpr qint64 kMiB = 1024 * 1024;

// A retry wait that is over at once (the schedule is recorded instead).
inline QCoro::Task<void> noWait() { co_return; }

// Members are destroyed in reverse order, so the fixture lets go of the backend before the
// identity client it was given as a raw pointer.
class UploadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataHome.isValid());
        // Set before the backend exists, so that its checkpoints land in the temporary folder and
        // not in the real user's data.
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        // Must come before the identity client is built, because that takes its addresses from
        // `config`.
        standin.pointAt(config);
        config.standinHttpsPort = standin.httpsPort();
        config.standinCaFile = standin.caFile();
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
            std::make_shared<MemoryTokenStore>());
        standin.control("identity/users", {{"uid", uid}});
        signIn();
        backend = makeBackend();
        standin.control(QStringLiteral("workspace/account"), {{"uid", uid}, {"profileType", "photographer"}});
        // Calls the backend function directly to get a project; uploads then need nothing but its
        // id.
        const Json created = runTask(backend->_call(std::string("createCreatorProject"), Json{{"name", "Wedding"}}));
        project.id = QString::fromStdString(created["id"].get<std::string>());
    }

    // Signs `uid` in as this computer's desktop session (again after a sign-out).
    void signIn() {
        const auto token = standin.control("identity/custom-token", {{"uid", uid}, {"claims", {{"desktopUploader", true}}}});
        runTask(identity->signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    }

    // Uses `config` as it is at the time of the call, so a test can change a setting and call this
    // again. The retry hook records the delay in `waits` and captures the fixture, which the
    // backend must therefore not outlive.
    std::shared_ptr<CreatorBackend> makeBackend() {
        auto b = CreatorBackend::create(identity.get(), config);
        b->retryWait = [this](std::chrono::milliseconds delay) {
            waits.push_back(delay);
            return noWait();
        };
        return b;
    }

    // A file of `size` bytes with varied content (sparse when `sparse`).
    QString makeFile(const QString& name, qint64 size, bool sparse = false) {
        const QString path = files.path() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Sets the length without writing data, which is enough for tests that stop before the
        // content matters.
        if (sparse) {
            EXPECT_TRUE(f.resize(size));
            return path;
        }
        QByteArray block(1 << 20, '\0');
        // The i / 4096 term shifts the pattern by one for each 4 KiB: byte 0 is 0 and byte 4096 is
        // 1. Swapped or repeated pieces therefore change the hash.
        for (int i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
        qint64 left = size;
        quint32 salt = 1;
        while (left > 0) {
            block[0] = static_cast<char>(salt++);  // no two MiB alike
            // The last round writes just what is left: a 1000-byte file takes one round and 1000
            // bytes of the block.
            const qint64 n = std::min<qint64>(left, block.size());
            f.write(block.constData(), n);
            left -= n;
        }
        return path;
    }

    static std::string sha256Of(const QString& path) {
        QFile f(path);
        // An unreadable file gives an empty string, which does not equal a real hash, so the
        // comparison fails.
        if (!f.open(QIODevice::ReadOnly)) return {};
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&f);
        return hash.result().toHex().toStdString();
    }

    UploadCheckpointFile checkpointFile() const {
        return UploadCheckpointFile(dataHome.path() + QStringLiteral("/Kavro Haven/resumable_uploads.json"));
    }
    // Reads the file anew on each call, so it also sees what another process or a running upload
    // has written.
    OrderedJson checkpoints() const { return checkpointFile().read(); }

    Json uploadRecord(const QString& fileId) {
        const Json list = standin.control(QStringLiteral("uploads?fileId=") + fileId);
        // Without a record this is a null Json, so a check on one of its fields fails as a
        // mismatch.
        return list.is_array() && !list.empty() ? list[0] : Json();
    }
    Json object(const std::string& key) { return standin.control(QString::fromStdString("objects?key=" + key)); }
    // Stored PUTs (whole objects and parts) so far.
    Json puts() { return standin.control(QStringLiteral("objectstore/puts")); }
    // Matches by prefix: a function whose name begins with `function` is counted too.
    size_t calls(const std::string& function) {
        return standin.control(QString::fromStdString("requests?prefix=/functions/" + function)).size();
    }
    size_t functionCalls() { return standin.control(QStringLiteral("requests?prefix=/functions/")).size(); }
    void fault(Json spec) { standin.control(QStringLiteral("faults"), spec); }

    // Uploads outside a batch. Running it again with the same path and category finds the
    // checkpoint of an earlier failed run, which is how the tests resume.
    QString upload(const QString& path, UploadCategory category = UploadCategory::rawPhotos,
                   std::vector<double>* progress = nullptr) {
        auto sink = [progress](double f) {
            if (progress) progress->push_back(f);
        };
        return runTask(backend->uploadFile(std::nullopt, category, path, sink, project), std::chrono::minutes(3));
    }
    // Returns what(), which carries a prefix such as "Bad state: "; message() on the same error
    // does not. An upload that succeeds gives "(no error)", so a comparison with an expected
    // failure fails.
    std::string failureOf(const QString& path) {
        try {
            upload(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    std::vector<std::chrono::milliseconds> waits;  // retry waits asked for, in order
    std::string uid = "pro-1";
    StandinProcess standin;
    QTemporaryDir dataHome;
    QTemporaryDir files;
    KavroConfig config;
    std::unique_ptr<IdentityClient> identity;
    std::shared_ptr<CreatorBackend> backend;
    UploaderProject project;
};

}  // namespace kavro::test
