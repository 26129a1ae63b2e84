// A 1 GiB collection-file download through CreatorBackend from the stand-in
// (HTTPS, staged partial, verified SHA-256, committed by rename), against two
// peers on the same signed address in the same run:
//   curl | tee FILE | sha256sum   saved and hashed as it streams;
//   curl -o FILE; sha256sum FILE  saved, then hashed.
// and against `curl -o /dev/null`, what the stand-in serves at all (it
// neither saves nor hashes: the wire). Prints the medians with CPU seconds,
// our peak RSS growth and the largest peer process; then the same download
// and `curl -o /dev/null` once more, both through a local CONNECT proxy.
// `--linear` adds one download of four times the size (time linear, memory
// flat).
//
//   kavro_download_bench [--size-mib N] [--rounds N] [--linear] [--dir DIR]
//
// The files go to DIR, by default /dev/shm: a collection file is flushed to
// disk before it is committed, so on a disk the figure is the disk's.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_uploader/backend.h"
#include "standin/names.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "testsupport/test_peers.h"
#include "bench/process_usage.h"

using namespace kavro;
using kavro::test::runTask;

using kavro::bench::statusKib;
using kavro::bench::resetPeakRss;
using kavro::bench::cpuSeconds;

namespace {

using Standin = kavro::test::StandinProcess;

// The largest process any reaped child was, in MiB.
double largestChildMib() {
    rusage u {};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Figure {
    double seconds = 0;
    double cpuSeconds = 0;
};

// How curl reaches the stand-in: straight to its port, or through a proxy.
QString routeOf(const Standin& standin, const QString& url, quint16 proxyPort) {
    if (proxyPort) return QStringLiteral("--proxy http://127.0.0.1:%1").arg(proxyPort);
    return QStringLiteral("--connect-to %1:443:127.0.0.1:%2").arg(QUrl(url).host()).arg(standin.httpsPort());
}

// Runs `script` under bash, where `c` is curl of the signed address; the
// address goes to curl on its standard input (`--config -`), never on a
// command line. $1 is the output file. Returns what the script printed.
QString runPeer(const Standin& standin, const QString& url, const QString& script, const QString& out, Figure* figure,
                quint16 proxyPort = 0) {
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("set -o pipefail; ca=$2 route=$3; c() { curl -sS --fail --cacert \"$ca\" $route --config - \"$@\"; }; ") +
                     script,
                 QStringLiteral("bench"), out, standin.caFile(), routeOf(standin, url, proxyPort)});
    shell.write(QStringLiteral("url = \"%1\"\n").arg(url).toUtf8());
    shell.closeWriteChannel();
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    shell.waitForFinished(600000);
    figure->seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    figure->cpuSeconds = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    if (shell.exitCode() != 0) throw std::runtime_error("a peer failed: " + shell.readAllStandardError().toStdString());
    return QString::fromLatin1(shell.readAllStandardOutput());
}

struct Result {
    Figure ours, streamed, sequential, served;  // medians
    double rssGrowthMib = 0;  // our largest peak RSS growth over a download
    // The reference peer: the faster of the two that save and hash.
    const Figure& peer() const { return streamed.seconds <= sequential.seconds ? streamed : sequential; }
};

Figure medianOf(std::vector<Figure> runs) {
    auto pick = [&runs](double Figure::*field) {
        std::vector<double> v;
        for (const Figure& f : runs) v.push_back(f.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {pick(&Figure::seconds), pick(&Figure::cpuSeconds)};
}

// Seeds one file of `sizeMib` and downloads it `rounds` times with ours and
// each peer, one after another in every round. Through a proxy (its port
// given) only `curl -o /dev/null` runs beside ours.
Result measure(Standin& standin, const std::shared_ptr<CreatorBackend>& backend, const QString& folder,
               qint64 sizeMib, int rounds, quint16 proxyPort = 0) {
    const QString projectId = QStringLiteral("bench-%1").arg(sizeMib);
    const Json seeded = standin.control(
        QStringLiteral("downloads/project"),
        {{"projectId", projectId.toStdString()},
         {"uids", {"bench-user"}},
         {"files", {{{"id", "big"}, {"name", "big.mov"}, {"category", "raw_videos"}, {"size", sizeMib << 20}}}}},
        1800000);  // seeding writes the whole object
    if (!seeded.is_object() || !seeded.contains("files")) throw std::runtime_error("could not seed the stand-in");
    const QString expected = QString::fromStdString(seeded["files"][0]["sha256"].get<std::string>());
    const std::vector<DesktopDownloadFile> files = runTask(backend->projectFiles(projectId));

    std::vector<Figure> ours, streamed, sequential, served;
    Result result;
    for (int round = 0; round < rounds; ++round) {
        const QString target = folder + QStringLiteral("/ours-%1.mov").arg(round);
        resetPeakRss();
        const long rssStart = statusKib("VmRSS");
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer timer;
        timer.start();
        runTask(backend->downloadProjectFile(target, files[0], nullptr, false, projectId), std::chrono::minutes(30));
        ours.push_back({static_cast<double>(timer.nsecsElapsed()) / 1e9, cpuSeconds(RUSAGE_SELF) - cpuBefore});
        result.rssGrowthMib = std::max(result.rssGrowthMib, static_cast<double>(statusKib("VmHWM") - rssStart) / 1024.0);
        QDir(folder + QStringLiteral("/.kavro-downloads")).removeRecursively();
        QFile::remove(target);

        Json request = Json::object();
        request["projectId"] = projectId.toStdString();
        request["fileId"] = "big";
        const QString url = QString::fromStdString(runTask(backend->_call(std::string("getR2FileUrl"), request))["url"].get<std::string>());
        const QString out = folder + QStringLiteral("/curl.mov");
        Figure f;
        if (proxyPort) {
            runPeer(standin, url, QStringLiteral("c -o /dev/null"), out, &f, proxyPort);
            served.push_back(f);
            continue;
        }
        const QString streamedDigest = runPeer(standin, url, QStringLiteral("c | tee \"$1\" | sha256sum"), out, &f);
        streamed.push_back(f);
        QFile::remove(out);
        const QString sequentialDigest =
            runPeer(standin, url, QStringLiteral("c -o \"$1\" && sha256sum \"$1\""), out, &f);
        sequential.push_back(f);
        QFile::remove(out);
        runPeer(standin, url, QStringLiteral("c -o /dev/null"), out, &f);
        served.push_back(f);
        for (const QString& digest : {streamedDigest, sequentialDigest})
            if (digest.section(QLatin1Char(' '), 0, 0) != expected) throw std::runtime_error("a peer's digest differs");
    }
    result.ours = medianOf(ours);
    result.served = medianOf(served);
    if (proxyPort) return result;
    result.streamed = medianOf(streamed);
    result.sequential = medianOf(sequential);
    return result;
}

void print(const Result& r, qint64 sizeMib) {
    auto line = [sizeMib](const char* name, const Figure& f) {
        std::printf("  %-30s %6.2f s %6.0f MiB/s %6.2f CPU s\n", name, f.seconds, static_cast<double>(sizeMib) / f.seconds,
                    f.cpuSeconds);
    };
    line("ours", r.ours);
    line("curl | tee FILE | sha256sum", r.streamed);
    line("curl -o FILE; sha256sum FILE", r.sequential);
    line("(stand-in: curl -o /dev/null)", r.served);
    std::printf("  speed ours / curl -o /dev/null %6.2f (target >= 0.75)\n", r.served.seconds / r.ours.seconds);
    std::printf("  speed ours / faster peer       %6.2f (target > 1: ahead of both)\n", r.peer().seconds / r.ours.seconds);
    std::printf("  our peak RSS growth            %6.1f MiB (target < 64); largest peer process %.1f MiB\n",
                r.rssGrowthMib, largestChildMib());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 1024;
    int rounds = 3;
    bool linear = false;
    QString dir = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::currentPath();
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--linear")) linear = true;
        else if (i + 1 < args.size() && args[i] == QStringLiteral("--size-mib")) sizeMib = args[++i].toLongLong();
        else if (i + 1 < args.size() && args[i] == QStringLiteral("--rounds")) rounds = std::max(1, args[++i].toInt());
        else if (i + 1 < args.size() && args[i] == QStringLiteral("--dir")) dir = args[++i];
    }

    Standin standin;
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = static_cast<quint16>(standin.httpsPort());
    config.standinCaFile = standin.caFile();
    KavroConfig::setCurrent(config);
    IdentityClient identity({config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    const Json token =
        standin.control(QStringLiteral("identity/custom-token"), {{"uid", "bench-user"}, {"claims", {{"desktopUploader", true}}}});
    runTask(identity.signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    auto backend = CreatorBackend::create(&identity, config);

    QTemporaryDir work(dir + QStringLiteral("/kavro-download-bench-XXXXXX"));
    try {
        const Result r = measure(standin, backend, work.path(), sizeMib, rounds);
        std::printf("download of %lld MiB into %s, median of %d (verified, committed by rename)\n",
                    static_cast<long long>(sizeMib), qPrintable(dir), rounds);
        print(r, sizeMib);

        // The same through a local CONNECT proxy, as a release build reaches
        // a storage host behind one: the address itself, Qt's trust, https only.
        kavro::test::ConnectProxy proxy([&standin](const std::string&, std::uint16_t) { return standin.httpsPort(); });
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(standin.caFile()));
        QSslConfiguration::setDefaultConfiguration(tls);
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        KavroConfig release = config;
        release.standinBuild = false;
        release.functionsBaseUrl = QStringLiteral("https://127.0.0.1:%1/functions").arg(standin.httpsPort());
        KavroConfig::setCurrent(release);
        const auto proxied = measure(standin, CreatorBackend::create(&identity, release), work.path(), sizeMib, rounds,
                                     proxy.port());
        std::printf("through a local CONNECT proxy (%zu tunnels):\n", proxy.tunnels().size());
        std::printf("  %-30s %6.2f s %6.0f MiB/s\n", "ours", proxied.ours.seconds,
                    static_cast<double>(sizeMib) / proxied.ours.seconds);
        std::printf("  %-30s %6.2f s %6.0f MiB/s\n", "curl -o /dev/null", proxied.served.seconds,
                    static_cast<double>(sizeMib) / proxied.served.seconds);
        std::printf("  speed ours / curl -o /dev/null %6.2f\n", proxied.served.seconds / proxied.ours.seconds);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        KavroConfig::setCurrent(config);
        if (linear) {
            // Four times the bytes: time should grow four times, memory not at all.
            const Result big = measure(standin, backend, work.path(), sizeMib * 4, 1);
            std::printf("%lld MiB, one round (ours %.2f x the %lld MiB time):\n", static_cast<long long>(sizeMib * 4),
                        big.ours.seconds / r.ours.seconds, static_cast<long long>(sizeMib));
            print(big, sizeMib * 4);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
