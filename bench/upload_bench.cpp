// A 1 GiB multipart upload through CreatorBackend to the stand-in, against
// `curl -T` of the same file to a signed part address of the same stand-in,
// in one run. Prints both throughputs, their ratio and our peak RSS.
//
//   kavro_upload_bench [--size-mib N] [--rounds N] [--part-mib N]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <fstream>
#include <string>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/workspace_models.h"
#include "standin/names.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

using namespace kavro;
using kavro::test::runTask;

namespace {

// VmHWM / VmRSS of this process in KiB.
long statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

using Standin = kavro::test::StandinProcess;

void makeFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write the test file");
    QByteArray block(4 << 20, '\0');
    quint64 x = 0x9E3779B97F4A7C15ull;
    for (qint64 done = 0; done < size; done += block.size()) {
        for (int i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        f.write(block.constData(), std::min<qint64>(block.size(), size - done));
    }
}

double mibPerSecond(qint64 bytes, qint64 ms) { return ms > 0 ? (bytes / 1048576.0) / (ms / 1000.0) : 0; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 1024;
    int rounds = 2;
    qint64 partMib = 0;  // 0: the stand-in's default
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--size-mib")) sizeMib = args[i + 1].toLongLong();
        else if (args[i] == QStringLiteral("--rounds")) rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == QStringLiteral("--part-mib")) partMib = args[i + 1].toLongLong();
    }
    const qint64 size = sizeMib * 1048576;

    Standin standin;
    if (partMib > 0) standin.control(QStringLiteral("uploads/config"), {{"partSize", partMib * 1048576}});
    QTemporaryDir work;
    qputenv("XDG_DATA_HOME", work.path().toUtf8());
    const QString file = work.path() + QStringLiteral("/bench.mov");
    makeFile(file, size);

    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = static_cast<quint16>(standin.httpsPort());
    config.standinCaFile = standin.caFile();
    IdentityClient identity({config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    standin.control(QStringLiteral("identity/users"), {{"uid", "bench"}});
    standin.control(QStringLiteral("workspace/account"), {{"uid", "bench"}, {"profileType", "photographer"}});
    const Json token = standin.control(QStringLiteral("identity/custom-token"),
                                       {{"uid", "bench"}, {"claims", {{"desktopUploader", true}}}});
    runTask(identity.signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    auto backend = CreatorBackend::create(&identity, config);
    UploaderProject project;
    project.id = QString::fromStdString(
        runTask(backend->_call(std::string("createCreatorProject"), Json{{"name", "Bench"}}))["id"].get<std::string>());

    qint64 bestOurs = -1, bestCurl = -1;
    const long rssBefore = statusKib("VmRSS");
    for (int round = 0; round < rounds; ++round) {
        // Peer: curl sends the same file to a signed whole-object address of
        // a reservation of the same size (its part 1).
        const Json reserved = runTask(backend->_call(
            std::string("createR2UploadUrl"),
            Json{{"projectId", project.id.toStdString()}, {"fileName", "bench.mov"}, {"contentType", "video/quicktime"},
                 {"size", size}, {"category", "raw_videos"}}));
        const Json urls = runTask(backend->_call(std::string("getR2MultipartUploadPartUrls"),
                                                 Json{{"fileId", reserved["fileId"]}, {"partNumbers", {1}}}));
        const QString url = QString::fromStdString(urls["urls"][0]["url"].get<std::string>());
        const QString host = QString::fromStdString(standin::objectStoreHost());
        QProcess curl;
        QElapsedTimer clock;
        clock.start();
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("-T"), file, QStringLiteral("-H"),
                    QStringLiteral("Content-Type: video/quicktime"), QStringLiteral("--cacert"), standin.caFile(),
                    QStringLiteral("--connect-to"), QStringLiteral("%1:443:127.0.0.1:%2").arg(host).arg(standin.httpsPort()),
                    QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                    url});
        curl.waitForFinished(-1);
        const qint64 curlMs = clock.elapsed();
        if (curl.readAllStandardOutput().trimmed() != "200") {
            std::fprintf(stderr, "curl upload failed\n");
            return 1;
        }

        clock.restart();
        runTask(backend->uploadFile(std::nullopt, UploadCategory::rawVideos, file, {}, project),
                std::chrono::minutes(30));
        const qint64 oursMs = clock.elapsed();
        bestCurl = bestCurl < 0 ? curlMs : std::min(bestCurl, curlMs);
        bestOurs = bestOurs < 0 ? oursMs : std::min(bestOurs, oursMs);
        std::printf("round %d: ours %.1f MiB/s, curl -T %.1f MiB/s\n", round + 1, mibPerSecond(size, oursMs),
                    mibPerSecond(size, curlMs));
    }
    const double ours = mibPerSecond(size, bestOurs);
    const double peer = mibPerSecond(size, bestCurl);
    const long peak = statusKib("VmHWM");
    std::printf("upload of %lld MiB (multipart, best of %d)\n", static_cast<long long>(sizeMib), rounds);
    std::printf("  ours     %8.1f MiB/s\n", ours);
    std::printf("  curl -T  %8.1f MiB/s\n", peer);
    std::printf("  ratio    %8.2f (ours / curl; target >= 0.9)\n", peer > 0 ? ours / peer : 0.0);
    std::printf("  peak RSS %8.1f MiB (%.1f MiB above the RSS before uploading; target < 64)\n", peak / 1024.0,
                (peak - rssBefore) / 1024.0);
    return 0;
}
