// A multipart upload through CreatorBackend to the stand-in, against two
// peers on the same stand-in in the same run:
//   curl -T     the whole file in one PUT (what the link and the store carry);
//   curl parts  the same parts, strictly in order, over one kept-alive
//               connection, every address fetched beforehand (the fair peer
//               for uploads whose parts go one after another).
// Each figure is the median of the rounds, printed with the client's CPU
// seconds and page faults; ours also with its peak RSS growth.
//
//   kavro_upload_bench [--size-mib N] [--rounds N] [--part-mib N] [--store-dir DIR]
//
// The store defaults to /dev/shm, so the figures measure the transfer rather
// than the disk under the stand-in; it is emptied after every upload.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/workspace_models.h"
#include "standin/names.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "bench/process_usage.h"

using namespace kavro;
using kavro::test::runTask;

using kavro::bench::statusKib;
using kavro::bench::resetPeakRss;

namespace {

using Standin = kavro::test::StandinProcess;

struct Usage {
    double cpuSeconds = 0;
    long faults = 0;
};

Usage usage(int who) {
    rusage u {};
    ::getrusage(who, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_minflt + u.ru_majflt};
}

struct Figure {
    double seconds = 0;
    double cpuSeconds = 0;
    long faults = 0;
    double rssGrowthMib = 0;
};

// Runs `work` and measures it: `who` is RUSAGE_SELF for our upload and
// RUSAGE_CHILDREN for curl (reaped before the measurement ends).
template <typename Work>
Figure measure(int who, Work&& work) {
    const Usage before = usage(who);
    QElapsedTimer clock;
    clock.start();
    work();
    Figure f;
    f.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const Usage after = usage(who);
    f.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    f.faults = after.faults - before.faults;
    return f;
}

void makeFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write the test file");
    // Small buffers only: a freed block of megabytes would raise glibc's
    // allocation thresholds for the rest of the run and hide what our
    // upload path does to memory.
    QByteArray block(64 << 10, '\0');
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

// Runs curl with `config` on its standard input (signed addresses never go
// on a command line); true when every transfer answered 200.
bool curl(const Standin& standin, const QString& config, int transfers) {
    QProcess p;
    p.start(QStringLiteral("curl"), {QStringLiteral("--config"), QStringLiteral("-")});
    p.write(config.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const QList<QByteArray> codes = p.readAllStandardOutput().split('\n');
    int ok = 0;
    for (const QByteArray& code : codes) ok += code.trimmed() == "200";
    if (ok != transfers) std::fprintf(stderr, "curl: %s\n", p.readAllStandardError().constData());
    (void)standin;
    return ok == transfers && p.exitCode() == 0;
}

QString curlCommon(const Standin& standin) {
    const QString host = QString::fromStdString(standin::objectStoreHost());
    return QStringLiteral("silent\nshow-error\ncacert = \"%1\"\nconnect-to = \"%2:443:127.0.0.1:%3\"\n"
                          "header = \"Content-Type: video/quicktime\"\nwrite-out = \"%{http_code}\\n\"\n")
        .arg(standin.caFile(), host)
        .arg(standin.httpsPort());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figure medianOf(const std::vector<Figure>& runs) {
    auto pick = [&](auto field) {
        std::vector<double> v;
        for (const Figure& f : runs) v.push_back(static_cast<double>(f.*field));
        return median(v);
    };
    Figure m;
    m.seconds = pick(&Figure::seconds);
    m.cpuSeconds = pick(&Figure::cpuSeconds);
    m.faults = static_cast<long>(pick(&Figure::faults));
    m.rssGrowthMib = pick(&Figure::rssGrowthMib);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 1024;
    int rounds = 3;
    qint64 partMib = 0;  // 0: the stand-in's default
    QString storeDir = QFileInfo(QStringLiteral("/dev/shm")).isDir() ? QStringLiteral("/dev/shm") : QString();
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--size-mib")) sizeMib = args[i + 1].toLongLong();
        else if (args[i] == QStringLiteral("--rounds")) rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == QStringLiteral("--part-mib")) partMib = args[i + 1].toLongLong();
        else if (args[i] == QStringLiteral("--store-dir")) storeDir = args[i + 1];
    }
    const qint64 size = sizeMib * 1048576;

    QStringList standinArgs;
    if (!storeDir.isEmpty()) standinArgs << QStringLiteral("--store-dir") << storeDir;
    Standin standin(standinArgs);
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
    auto call = [&](const char* name, const Json& data) { return runTask(backend->_call(std::string(name), data)); };
    const Json reservation = {{"projectId", project.id.toStdString()}, {"fileName", "bench.mov"},
                              {"contentType", "video/quicktime"}, {"size", size}, {"category", "raw_videos"}};

    // The parts as files of their own, for curl (made once, outside the timing).
    std::vector<QString> partFiles;
    qint64 partSize = 0;
    {
        const Json created = call("createR2MultipartUpload", reservation);
        partSize = created["partSize"].get<qint64>();
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        for (int n = 1; n <= created["partCount"].get<int>(); ++n) {
            const QString part = work.path() + QStringLiteral("/part-%1").arg(n);
            QFile out(part);
            out.open(QIODevice::WriteOnly);
            char buffer[64 << 10];
            for (qint64 left = partSize; left > 0;) {
                const qint64 n = in.read(buffer, std::min<qint64>(left, sizeof buffer));
                if (n <= 0) break;
                out.write(buffer, n);
                left -= n;
            }
            partFiles.push_back(part);
        }
    }

    std::vector<Figure> oursRuns, wholeRuns, partsRuns;
    const long rssBefore = statusKib("VmRSS");
    for (int round = 0; round < rounds; ++round) {
        // curl -T: the whole file to a signed whole-object address.
        const Json single = call("createR2UploadUrl", reservation);
        const QString wholeConfig = curlCommon(standin) + QStringLiteral("upload-file = \"%1\"\nurl = \"%2\"\noutput = \"/dev/null\"\n")
                                                             .arg(file, QString::fromStdString(single["uploadUrl"].get<std::string>()));
        bool ok = true;
        wholeRuns.push_back(measure(RUSAGE_CHILDREN, [&] { ok = curl(standin, wholeConfig, 1) && ok; }));
        standin.control(QStringLiteral("objectstore/clear"), Json::object());

        // curl parts: every address first, then the parts in order over one connection.
        const Json multi = call("createR2MultipartUpload", reservation);
        QString partsConfig = curlCommon(standin);
        for (std::size_t first = 0; first < partFiles.size(); first += 5) {
            std::vector<int> group;
            for (std::size_t n = first; n < std::min(first + 5, partFiles.size()); ++n) group.push_back(static_cast<int>(n) + 1);
            const Json urls = call("getR2MultipartUploadPartUrls", {{"fileId", multi["fileId"]}, {"partNumbers", group}});
            for (const Json& u : urls["urls"])
                partsConfig += QStringLiteral("upload-file = \"%1\"\nurl = \"%2\"\noutput = \"/dev/null\"\n")
                                   .arg(partFiles[u["partNumber"].get<std::size_t>() - 1],
                                        QString::fromStdString(u["url"].get<std::string>()));
        }
        partsRuns.push_back(measure(RUSAGE_CHILDREN, [&] { ok = curl(standin, partsConfig, static_cast<int>(partFiles.size())) && ok; }));
        standin.control(QStringLiteral("objectstore/clear"), Json::object());

        // Ours: the whole multipart upload, address requests included.
        resetPeakRss();
        const long rssStart = statusKib("VmRSS");
        Figure ours = measure(RUSAGE_SELF, [&] {
            runTask(backend->uploadFile(std::nullopt, UploadCategory::rawVideos, file, {}, project),
                    std::chrono::minutes(30));
        });
        ours.rssGrowthMib = static_cast<double>(statusKib("VmHWM") - rssStart) / 1024.0;
        oursRuns.push_back(ours);
        standin.control(QStringLiteral("objectstore/clear"), Json::object());
        if (!ok) {
            std::fprintf(stderr, "a curl upload failed\n");
            return 1;
        }
        std::printf("round %d: ours %.2f s, curl -T %.2f s, curl parts %.2f s\n", round + 1, ours.seconds,
                    wholeRuns.back().seconds, partsRuns.back().seconds);
    }
    const Figure ours = medianOf(oursRuns), whole = medianOf(wholeRuns), parts = medianOf(partsRuns);
    auto rate = [&](const Figure& f) { return static_cast<double>(sizeMib) / f.seconds; };
    std::printf("upload of %lld MiB in %lld MiB parts, median of %d, store in %s\n", static_cast<long long>(sizeMib),
                static_cast<long long>(partSize / 1048576), rounds,
                storeDir.isEmpty() ? "$TMPDIR" : storeDir.toUtf8().constData());
    std::printf("  %-11s %8s %9s %9s %11s\n", "", "MiB/s", "seconds", "CPU s", "faults");
    for (const auto& [name, f] : {std::pair<const char*, Figure>{"ours", ours}, {"curl -T", whole}, {"curl parts", parts}})
        std::printf("  %-11s %8.1f %9.2f %9.2f %11ld\n", name, rate(f), f.seconds, f.cpuSeconds, f.faults);
    std::printf("  ours / curl parts %5.2f (target >= 1.1)\n", parts.seconds / ours.seconds);
    std::printf("  ours / curl -T    %5.2f (target >= 0.8)\n", whole.seconds / ours.seconds);
    std::printf("  our RSS growth    %5.1f MiB (target < 64; %.1f MiB above the RSS before the rounds)\n",
                ours.rssGrowthMib, static_cast<double>(statusKib("VmHWM") - rssBefore) / 1024.0);
    return 0;
}
