// A 1 GiB linked-folder download through the MEGA reader from the stand-in
// (HTTPS, AES-CTR decryption, file MAC check, written to its own file),
// against `curl` of the same blob address piped through
// `openssl enc -d -aes-128-ctr` into a file, in one run. Prints both times
// (the best of the rounds) with their CPU seconds, the speed ratio, our peak
// RSS growth and the largest peer process.
//
//   kavro_linked_download_bench [--size-mib N] [--rounds N]
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

#include "kavro_common/config.h"
#include "kavro_media/mega_service.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "bench/process_usage.h"

using namespace kavro;
using kavro::test::runTask;

using kavro::bench::statusKib;
using kavro::bench::resetPeakRss;
using kavro::bench::cpuSeconds;

namespace {

using Standin = kavro::test::StandinProcess;

// One run's wall time and CPU time. `main` keeps the whole Figure of the fastest round, so the CPU
// seconds printed belong to the same run as the time beside them.
struct Figure {
    // Starts far above a real run, so the first round measured replaces it in the `<` comparison.
    double seconds = 1e9;
    double cpuSeconds = 0;
};

// Hashes the file as a stream, so a file of 1 GiB is not loaded into memory. A file that cannot be
// opened or read gives an empty array instead of 64 hex digits.
QByteArray sha256Of(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return {};
    return hash.result().toHex();
}

// The peer: curl of the blob's address (given on standard input), through
// openssl's AES-128-CTR with the file's key and nonce, into a file.
Figure peerRun(const Standin& standin, const QString& url, const RawPhoto& photo, const QString& out) {
    // The AES-128 key is the first 16 bytes of the 32-byte file key XORed with the last 16, so
    // `photo.key` must hold 32 bytes.
    const QByteArray key = [&photo] {
        QByteArray k(16, '\0');
        for (int i = 0; i < 16; ++i) k[i] = static_cast<char>(photo.key[i] ^ photo.key[i + 16]);
        return k.toHex();
    }();
    // Bytes 16 to 23 of the file key are the nonce; the other eight bytes of the counter block are
    // zero because decryption starts at the file's first block.
    const QByteArray iv = (photo.key.mid(16, 8) + QByteArray(8, '\0')).toHex();
    QProcess shell;
    // `pipefail` lets a failed curl show in the exit code even when openssl succeeds. "bench"
    // fills `$0`, so the CA file is `$1`. `--connect-to` sends the connection to the local port
    // while TLS still checks the URL's own host name.
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("set -o pipefail; curl -sS --fail --cacert \"$1\" --connect-to \"$2:443:127.0.0.1:$3\" "
                                "--config - | openssl enc -d -aes-128-ctr -K \"$4\" -iv \"$5\" -out \"$6\""),
                 QStringLiteral("bench"), standin.caFile(), QUrl(url).host(), QString::number(standin.httpsPort()),
                 QString::fromLatin1(key), QString::fromLatin1(iv), out});
    shell.write(QStringLiteral("url = \"%1\"\n").arg(url).toUtf8());
    // curl reads its configuration to the end of input, so the transfer cannot start until this
    // channel closes.
    shell.closeWriteChannel();
    // RUSAGE_CHILDREN counts children that have ended and been waited for, so the difference must
    // be taken after `waitForFinished`. It then includes curl and openssl, which bash has waited
    // for.
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    shell.waitForFinished(600000);
    const Figure figure{static_cast<double>(timer.nsecsElapsed()) / 1e9, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
    if (shell.exitCode() != 0) throw std::runtime_error("curl | openssl failed: " + shell.readAllStandardError().toStdString());
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 1024;
    int rounds = 3;
    const QStringList args = app.arguments();
    // Options are read in pairs: an unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--size-mib")) sizeMib = args[i + 1].toLongLong();
        else if (args[i] == QStringLiteral("--rounds")) rounds = args[i + 1].toInt();
    }
    const qint64 size = sizeMib << 20;

    // The folder lies on disk, not in memory: the blob alone is the file's size.
    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/kavro-linked-bench-XXXXXX"));
    const QString plain = work.path() + QStringLiteral("/plain.bin");
    {
        QFile out(plain);
        out.open(QIODevice::WriteOnly);
        QByteArray chunk(8 << 20, Qt::Uninitialized);
        // A fixed pattern, the same in each run: the byte is bits 24 to 31 of the product, so
        // index 1 gives 158 and index 2 gives 60.
        for (qsizetype i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 24);
        for (qint64 done = 0; done < size; done += chunk.size()) {
            // Marks the chunk with its number, so 8 MiB chunks written in the wrong order change
            // the hash: at 24 MiB, `done >> 23` is 3. The mark repeats after 256 chunks (2 GiB).
            chunk[0] = static_cast<char>(done >> 23);
            // The last chunk is cut to what remains: 20 MiB is written as 8, 8 and 4.
            out.write(chunk.constData(), std::min<qint64>(chunk.size(), size - done));
        }
    }
    // The reference for both sides' output, taken while the plain file still exists.
    const QByteArray expected = sha256Of(plain);
    kavro::test::MegaFolderWriter writer(work.path() + QStringLiteral("/folder"), QStringLiteral("Bench"));
    const QString handle = writer.addFileFrom(writer.rootHandle(), QStringLiteral("big.mov"), plain);
    writer.finish();
    QFile::remove(plain);
    const RawPhoto photo = writer.photo(handle);

    Standin standin({QStringLiteral("--linked-folder"), work.path() + QStringLiteral("/folder")});
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = static_cast<quint16>(standin.httpsPort());
    config.standinCaFile = standin.caFile();
    MegaServiceOptions options;
    options.config = config;
    options.deliveryRoot = options.cacheRoot = work.path() + QStringLiteral("/ours");
    auto service = MegaPublicFolderService::create(std::make_shared<OwnedMegaHttpClient>(), options);

    Figure ours, peer;
    double rssGrowthMib = 0;
    for (int round = 0; round < rounds; ++round) {
        // The peak must be reset before the run, or VmHWM would still hold an earlier, higher
        // mark, such as one from the previous round.
        resetPeakRss();
        const long rssStart = statusKib("VmRSS");
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer timer;
        timer.start();
        const QString saved = runTask(service->downloadFile(photo, nullptr), std::chrono::minutes(10));
        const Figure run{static_cast<double>(timer.nsecsElapsed()) / 1e9, cpuSeconds(RUSAGE_SELF) - cpuBefore};
        if (run.seconds < ours.seconds) ours = run;
        // Both values are in KiB. The largest growth of the rounds is kept, while the times keep
        // the smallest.
        rssGrowthMib = std::max(rssGrowthMib, static_cast<double>(statusKib("VmHWM") - rssStart) / 1024.0);
        // Checked in the first round, after the clock has been read, so hashing is not counted in
        // the time or the CPU seconds.
        if (round == 0 && sha256Of(saved) != expected) {
            std::fprintf(stderr, "our file differs\n");
            return 1;
        }
        // Removed before the peer writes its copy, so the two outputs do not take up disk space
        // together.
        QFile::remove(saved);

        // Asks for the blob's address before `peerRun` starts its clock, so the peer's time leaves
        // this request out, while ours covers the whole of `downloadFile`.
        const Json result = runTask(service->_apiRequest(mega::downloadCommand(photo.id), photo.folderHandle));
        // The range's end is inclusive, hence the minus one: 1 GiB is asked for as
        // `/0-1073741823`.
        const QString url = QString::fromStdString(result["g"].get<std::string>()) + QStringLiteral("/0-") +
                            QString::number(size - 1);
        const QString out = work.path() + QStringLiteral("/peer.bin");
        const Figure peerFigure = peerRun(standin, url, photo, out);
        if (peerFigure.seconds < peer.seconds) peer = peerFigure;
        if (round == 0 && sha256Of(out) != expected) {
            std::fprintf(stderr, "the peer's file differs\n");
            return 1;
        }
        QFile::remove(out);
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    // For children, `ru_maxrss` is the largest single process, not a sum, so curl and openssl are
    // not added together. Linux gives it in KiB.
    rusage children {};
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf("linked download %lld MiB (best of %d)\n", static_cast<long long>(sizeMib), rounds);
    std::printf("  kavro (decrypt + MAC + save):          %.2f s  %.0f MiB/s  %.2f CPU s\n", ours.seconds,
                mib / ours.seconds, ours.cpuSeconds);
    std::printf("  curl | openssl enc -d -aes-128-ctr > f: %.2f s  %.0f MiB/s  %.2f CPU s\n", peer.seconds,
                mib / peer.seconds, peer.cpuSeconds);
    // Above 1 means ours is faster: 3.6 s for the peer against 2.0 s gives 1.80. The target is
    // only printed; the exit code does not depend on it.
    std::printf("  speed ratio kavro/peer: %.2f (target >= 1.8)\n", peer.seconds / ours.seconds);
    std::printf("  our peak RSS growth %.1f MiB; largest peer process %.1f MiB\n", rssGrowthMib,
                static_cast<double>(children.ru_maxrss) / 1024.0);
    return 0;
}
