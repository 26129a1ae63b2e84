// The collection tree of a linked folder from its listing reply, on two
// listings whose shape the folder's owner decides: a chain of nested folders
// with a file at each level, and a wide folder of sub-folders with a file
// each. Ours is what the reader and the workspace load do with the reply
// (decode it, decrypt every node, build the tree, list the collections and
// their downloads); the peer parses the same reply with nlohmann alone.
// Prints the median time of both, the peak memory each adds (each measured
// in a child process of its own), and the ratios. Then the path a recipient
// takes whose account links the wide folder, through the stand-in, in a
// window (offscreen): the workspace load, Refreshes one after another, one
// Refresh and five pressed at once (the listing requests the stand-in saw,
// the peak memory, the time to the list painted), the view painted, the list
// scrolled to its end, a download's progress ticks, the last collection
// opened in the browser and the browser closed again, a private collection
// created. The app's own work of a load is printed against the stand-in's
// serving time and as a ratio of nlohmann's parse above; the memory after the
// first load, after the Refreshes and after signing out once the app has
// given back what it keeps between loads. For each step one line "<step>:
// longest UI-thread stall N ms", against an idle event loop for as long.
// Giving memory back ("give-back: longest UI-thread stall N ms") is measured
// while the UI thread allocates as painting does: after the first load, and
// on a fragmented heap against the same heap given back with the arenas
// shared as they were before (a child process).
//
// kavro_linked_tree_bench --help lists the options.
#include <QAbstractButton>
#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_common/memory_release.h"
#include "kavro_media/mega_nodes.h"
#include "kavro_media/mega_service.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/recipient/project_card.h"
#include "kavro_uploader/ui/recipient/recipient_card_list.h"
#include "kavro_uploader/ui/recipient/recipient_view.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/event_loop_stall.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "bench/process_usage.h"

using namespace kavro;
using kavro::bench::resetPeakRss;
using kavro::bench::statusKib;
using kavro::test::longestStall;
using kavro::test::runTask;

namespace {

struct Listing {
    QByteArray reply;  // [{"f": [...]}] as the API answers
    mega::FolderLink link;
};

QByteArray replyOf(const test::MegaFolderWriter& writer) {
    Json result = Json::array();
    result.push_back(Json{{"f", writer.nodes()}});
    return QByteArray::fromStdString(result.dump());
}

Listing chain(int depth) {
    QTemporaryDir dir;
    test::MegaFolderWriter writer(dir.path(), QStringLiteral("Level 0"));
    QString parent = writer.rootHandle();
    for (int i = 1; i <= depth; ++i) {
        writer.addListedFile(parent, QStringLiteral("f%1.jpg").arg(i), i);
        parent = writer.addFolder(parent, QStringLiteral("Level %1").arg(i));
    }
    return {replyOf(writer), {writer.publicHandle(), writer.folderKey()}};
}

// Dated as MEGA dates every node: a shoot every ten minutes or so, over two
// years, each with its photo taken a little before.
void addWideFolders(test::MegaFolderWriter& writer, int folders) {
    constexpr std::int64_t kStart = 1'650'000'000;
    for (int i = 0; i < folders; ++i) {
        const std::int64_t ts = kStart + std::int64_t(i) * 613;
        writer.addListedFile(writer.addFolder(writer.rootHandle(), QStringLiteral("Shoot %1").arg(i), ts),
                             QStringLiteral("p%1.nef").arg(i), i, ts - 120);
    }
}

Listing wide(int folders) {
    QTemporaryDir dir;
    test::MegaFolderWriter writer(dir.path(), QStringLiteral("Wide"));
    addWideFolders(writer, folders);
    return {replyOf(writer), {writer.publicHandle(), writer.folderKey()}};
}

struct Figure {
    double ms = 0;
    double peakMib = 0;
};

// Median time of `runs` runs and the peak memory above the start of a run,
// measured in a child process of its own so that one side's freed memory
// does not hide the other's; `shape` is what the work counted.
Figure measure(int runs, const std::function<std::size_t()>& work, std::size_t& shape) {
    struct Result {
        Figure figure;
        std::size_t shape = 0;
    } result;
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            ::malloc_trim(0);  // what earlier work freed is no longer resident
            resetPeakRss();
            const long base = statusKib("VmRSS");
            QElapsedTimer clock;
            clock.start();
            result.shape = work();
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
            result.figure.peakMib = std::max(result.figure.peakMib, double(statusKib("VmHWM") - base) / 1024.0);
        }
        std::sort(times.begin(), times.end());
        result.figure.ms = times[times.size() / 2];
        const bool sent = ::write(fds[1], &result, sizeof result) == sizeof result;
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    const bool received = child > 0 && ::read(fds[0], &result, sizeof result) == sizeof result;
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (!received) std::fprintf(stderr, "a measurement failed\n");
    shape = result.shape;
    return result.figure;
}

// The reader's and the workspace load's work on one reply.
std::size_t ours(const Listing& listing) {
    PhotoCollection tree = mega::collectionTreeOfReply(listing.reply, listing.link);
    std::size_t files = 0;
    for (const PhotoCollection& collection : collectionsInFolder(std::move(tree), false))
        files += collection.downloadablePhotos().size();
    return files;
}

std::size_t peer(const Listing& listing) {
    const Json parsed = Json::parse(listing.reply.constData(), listing.reply.constData() + listing.reply.size());
    return parsed.at(0).at("f").size();
}

// Prints both sides' figures; the peer's.
Figure report(const char* name, const Listing& listing, int runs) {
    std::size_t files = 0, nodes = 0;
    const Figure mine = measure(runs, [&listing] { return ours(listing); }, files);
    const Figure theirs = measure(runs, [&listing] { return peer(listing); }, nodes);
    std::printf("%s: %zu nodes, %.1f MB reply, %zu files in the collections\n", name, nodes,
                double(listing.reply.size()) / 1e6, files);
    std::printf("  tree     %9.1f ms  peak +%7.1f MiB\n", mine.ms, mine.peakMib);
    std::printf("  nlohmann %9.1f ms  peak +%7.1f MiB\n", theirs.ms, theirs.peakMib);
    std::printf("  ratio    %9.2f x   memory %.2f x\n", mine.ms / theirs.ms,
                theirs.peakMib > 0 ? mine.peakMib / theirs.peakMib : 0.0);
    return theirs;
}

double msSince(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1e6; }

// One step of the recipient's path: the longest stall of the UI thread's
// event loop while it runs, and how long it ran.
struct Step {
    double stallMs = 0;
    double tookMs = 0;
};

template <typename Work>
Step step(Work work) {
    Step measured;
    QElapsedTimer clock;
    measured.stallMs = longestStall([&] {
        clock.start();
        work();
        measured.tookMs = msSince(clock);
    });
    return measured;
}

// Each step of the path must leave the UI thread stalled for less than this.
constexpr double kStepBudgetMs = 100;
double worstStepMs = 0;

// Prints a step's line and its peer: an idle event loop for as long.
void print(const char* name, const Step& measured, const char* note = "") {
    worstStepMs = std::max(worstStepMs, measured.stallMs);
    const double idle = longestStall([&] { test::spinFor(std::chrono::milliseconds(qint64(measured.tookMs) + 1)); });
    std::printf("%s: longest UI-thread stall %.0f ms\n", name, measured.stallMs);
    std::printf("  the step took %.0f ms%s; an idle event loop as long: %.0f ms; ratio %.2f x\n", measured.tookMs, note,
                idle, measured.stallMs / std::max(idle, 0.1));
}

// A step that cannot be reached ends the path; the stand-in still stops.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// Runs the event loop until `condition` holds; a bench that waits for ever
// is a failed one.
void until(const std::function<bool()>& condition, const char* what) {
    if (!test::waitUntil(condition, std::chrono::minutes(5), std::chrono::milliseconds(1))) fail(what);
}

// The stand-in's own time for a set of requests: `curl` sends them one
// after another (each with --next) and reports each transfer's time; their
// sum, the median of `runs` rounds, in milliseconds.
double servingMs(const QStringList& requests, int runs) {
    std::vector<double> rounds;
    for (int run = 0; run < runs; ++run) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), requests);
        if (!curl.waitForFinished(300000) || curl.exitCode() != 0) fail("curl could not send the requests");
        double total = 0;
        for (const QByteArray& line : curl.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty()) total += line.toDouble() * 1000;
        rounds.push_back(total);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

// A JSON POST as `curl` arguments that print its time; the address and
// what else it needs follow.
QStringList timedPost(const QString& data) {
    return {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
            QStringLiteral("%{time_total}\n"), QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
            QStringLiteral("Content-Type: application/json"), QStringLiteral("--data"), data};
}

// A callable function of the stand-in, signed in with `idToken`.
QStringList functionCall(const KavroConfig& config, const QString& idToken, const QString& name,
                         const QString& data) {
    return timedPost(data) << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer ") + idToken
                           << config.functionsBaseUrl + QLatin1Char('/') + name;
}

// Commands on a linked folder, through the stand-in's HTTPS port under the
// MEGA API's own name.
QStringList megaCall(const KavroConfig& config, const test::StandinProcess& standin, const QString& folderHandle,
                     const QString& commands, int id) {
    const QUrl api(config.megaApiUrl);
    return timedPost(commands) << QStringLiteral("--cacert") << standin.caFile() << QStringLiteral("--connect-to")
                               << QStringLiteral("%1:443:127.0.0.1:%2").arg(api.host()).arg(standin.httpsPort())
                               << api.toString() + QStringLiteral("?id=%1&n=").arg(id) + folderHandle;
}

// The requests of a workspace load: the workspace call and the linked
// folder's listing, each after `--next`. `before`: requests sent ahead of them.
QStringList loadRequests(const KavroConfig& config, const test::StandinProcess& standin, const QString& idToken,
                         const QString& folderHandle, const QStringList& before = {}) {
    QStringList args = before;
    if (!args.isEmpty()) args << QStringLiteral("--next");
    args << functionCall(config, idToken, QStringLiteral("getDesktopWorkspace"), QStringLiteral("{\"data\":{}}"))
         << QStringLiteral("--next")
         << megaCall(config, standin, folderHandle, QStringLiteral("[{\"a\":\"f\",\"c\":1,\"ca\":1,\"r\":1}]"), 1);
    return args;
}

double rssMib() { return double(statusKib("VmRSS")) / 1024.0; }

// The memory once the app has given back what it keeps between loads: after
// the idle give-back that follows `since` (timesGivenBack() read at the end
// of the last step).
double settledRssMib(std::uint64_t since) {
    until([since] { return timesGivenBack() > since; }, "memory was never given back");
    waitForReleases();
    return rssMib();
}

// Until every worker of the global pool has finished (what was let go on
// them is freed), with the event loop running.
void drainWorkers() {
    until([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, "the workers never finished");
    QCoreApplication::processEvents();
    waitForReleases();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// ---- Giving memory back ------------------------------------------------------------

// Giving memory back must leave the UI thread stalled for less than this.
constexpr double kGiveBackBudgetMs = 50;
double worstGiveBackMs = 0;

// The UI thread's event loop while `start` sets work going elsewhere, until
// `done` holds: a 1 ms timer whose every tick makes and drops what a frame's
// painting does, texts and buffers, the buffers too large for the
// allocator's per-thread cache (each takes the lock of the UI thread's arena,
// where a give-back holding it shows). The longest gap between ticks, in ms.
double uiStallWhile(const std::function<void()>& start, const std::function<bool()>& done) {
    std::uint32_t seed = 1;
    const auto painting = [&seed] {
        std::vector<QByteArray> buffers;
        QStringList texts;
        for (int i = 0; i < 16; ++i) {
            seed = seed * 1103515245u + 12345u;
            buffers.emplace_back(qsizetype(1100 + (seed >> 8) % 131072), Qt::Uninitialized);
            texts << QString(qsizetype(8 + (seed >> 4) % 120), QLatin1Char('x'));
        }
    };
    return longestStall(
        [&] {
            start();
            until(done, "the give-back never finished");
        },
        1, painting);
}

struct GiveBack {
    double stallMs = 0;  // the UI thread's longest stall meanwhile
    double tookMs = 0;
};

// The app's give-back (what it runs once idle), from its start to its end.
GiveBack givingBack() {
    const std::uint64_t before = timesGivenBack();
    QElapsedTimer clock;
    GiveBack measured;
    measured.stallMs = uiStallWhile(
        [&clock] {
            clock.start();
            giveBackSoon();
        },
        [&] {
            if (timesGivenBack() == before) return false;
            measured.tookMs = msSince(clock);
            return true;
        });
    return measured;
}

// The peer: glibc's malloc_trim alone, on a thread of its own.
GiveBack trimmingPlainly() {
    std::atomic<bool> finished{false};
    GiveBack measured;
    std::thread trimming;
    measured.stallMs = uiStallWhile(
        [&] {
            trimming = std::thread([&] {
                QElapsedTimer clock;
                clock.start();
                ::malloc_trim(0);
                measured.tookMs = msSince(clock);
                finished = true;
            });
        },
        [&finished] { return finished.load(); });
    trimming.join();
    return measured;
}

// Prints a give-back's line, `what` it followed and its peer: an idle event
// loop for as long.
void printGiveBack(const GiveBack& measured, const std::string& what) {
    worstGiveBackMs = std::max(worstGiveBackMs, measured.stallMs);
    QElapsedTimer clock;
    clock.start();
    const double idle = uiStallWhile([] {}, [&] { return msSince(clock) >= measured.tookMs; });
    std::printf("give-back: longest UI-thread stall %.0f ms\n", measured.stallMs);
    std::printf("  %s; it took %.0f ms; an idle event loop as long (the UI thread allocating as above): %.0f ms\n",
                what.c_str(), measured.tookMs, idle);
}

// What stays alive of a fragmented heap.
using Fragments = std::vector<std::vector<char*>>;

// A heap of `mib` MiB made as a load's threads make theirs, small records on
// the pool's threads (driven from a thread other than the UI thread, as a
// load is); once all are made, every other run of 1 to 200 records is freed:
// holes of every size, up to tens of KiB, between what is kept.
Fragments fragmentedHeap(std::size_t mib) {
    const std::size_t pieces = std::size_t(std::max(1, QThread::idealThreadCount())) * 4;
    Fragments made(pieces), kept(pieces);
    std::vector<std::size_t> indices(pieces);
    for (std::size_t i = 0; i < pieces; ++i) indices[i] = i;
    const auto random = [](std::uint32_t& seed) { return (seed = seed * 1103515245u + 12345u) >> 8; };
    std::thread([&] {
        QtConcurrent::blockingMap(indices, [&](std::size_t piece) {
            std::uint32_t seed = std::uint32_t(piece) + 1;
            for (std::size_t bytes = 0; bytes < (mib << 20) / pieces;) {
                const std::size_t size = 16 + random(seed) % 600;
                char* record = static_cast<char*>(std::malloc(size));
                std::memset(record, 1, size);
                made[piece].push_back(record);
                bytes += size;
            }
        });
        QtConcurrent::blockingMap(indices, [&](std::size_t piece) {
            std::uint32_t seed = std::uint32_t(piece) + 7;
            const std::vector<char*>& records = made[piece];
            bool freeing = false;
            for (std::size_t at = 0; at < records.size(); freeing = !freeing) {
                const std::size_t end = std::min(records.size(), at + 1 + random(seed) % 200);
                for (; at < end; ++at) {
                    if (freeing) std::free(records[at]);
                    else kept[piece].push_back(records[at]);
                }
            }
        });
    }).join();
    return kept;
}

void freeAll(Fragments& kept) {
    for (std::vector<char*>& piece : kept)
        for (char* record : piece) std::free(record);
    kept.clear();
}

// The arenas as they were before each thread kept its own: a few, shared by
// every thread, the UI thread's among them.
void shareArenasAsBefore() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ::mallopt(M_ARENA_MAX, int(std::clamp(cores / 2, 2u, 4u)));
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

// The peer's side, in a child process started with --heap-peer: the same
// fragmented heap given back by malloc_trim with the arenas shared as before.
// Prints the stall and the time.
int heapPeer(int argc, char** argv, std::size_t mib) {
    QCoreApplication app(argc, argv);
    Fragments kept = fragmentedHeap(mib);
    const GiveBack measured = trimmingPlainly();
    freeAll(kept);
    std::printf("%.3f %.3f\n", measured.stallMs, measured.tookMs);
    return 0;
}

// A fragmented heap given back by the app, against the same heap given back
// by malloc_trim with the arenas shared as before (in a child process).
void fragmentedGiveBack(std::size_t mib) {
    Fragments kept = fragmentedHeap(mib);
    const double held = rssMib();
    const GiveBack ours = givingBack();
    const double after = rssMib();
    freeAll(kept);
    giveBackSoon();
    waitForReleases();

    QProcess peer;
    peer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--heap-peer"), QString::number(mib)});
    GiveBack before;
    const QList<QByteArray> figures =
        peer.waitForFinished(300000) ? peer.readAllStandardOutput().trimmed().split(' ') : QList<QByteArray>();
    if (figures.size() != 2) fail("the peer's give-back failed");
    before.stallMs = figures[0].toDouble();
    before.tookMs = figures[1].toDouble();

    std::printf("a heap of %zu MiB fragmented on the pool's threads: RSS %.0f MiB, after the give-back %.0f MiB\n", mib,
                held, after);
    printGiveBack(ours, "the fragmented heap");
    std::printf("  the same heap given back by malloc_trim with the arenas shared as before (a child process): "
                "longest UI-thread stall %.0f ms, it took %.0f ms\n", before.stallMs, before.tookMs);
}

// The whole path of a recipient whose account links the wide folder, through
// the stand-in, in a window of the app's default size: the workspace load
// and `refreshes` Refreshes, each timed to the list painted against what the
// stand-in takes to serve the same requests; the memory after the first
// load, after the Refreshes and after signing out; the view painted, the list
// scrolled to its end by dragging the scroll bar, a download's progress
// ticks, the last collection opened in the browser and closed again (which
// reloads the workspace), and a private collection created (which reloads it
// too).
// `parseMs`: nlohmann's plain parse of a reply of the same shape, measured
// in this run (the app's own work is printed as a ratio of it).
void recipientPath(const QString& folderDir, int refreshes, double parseMs) {
    QTemporaryDir temp;
    qputenv("TMPDIR", temp.path().toLocal8Bit());  // the reader's cache and download folders

    test::StandinProcess standin;
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = standin.httpsPort();
    config.standinCaFile = standin.caFile();
    KavroConfig::setCurrent(config);
    const std::string uid = "wide-reader";
    standin.control("identity/users", {{"uid", uid}, {"email", "wide@example.test"}, {"displayName", "Wide"}});
    // With a storage plan, so that a private collection can be created.
    const Json plan = {{"active", true}, {"storageLimitBytes", std::int64_t(100'000'000'000)},
                       {"storageLabel", "100 GB"}, {"provider", "app_store"}};
    standin.control("workspace/account",
                    {{"uid", uid}, {"profileType", "client"}, {"displayName", "Wide"}, {"subscription", plan}});
    const Json served = standin.control("mega/folder", {{"dir", folderDir.toStdString()}}, 120000);
    // "https://<domain>/folder/<handle>#<key>"
    const QString folderHandle =
        QString::fromStdString(served["link"].get<std::string>()).section(QLatin1Char('/'), 4).section(QLatin1Char('#'), 0, 0);
    standin.control("mega/link", {{"uid", uid}, {"link", served["link"]}, {"id", "wide"}});
    IdentityClient identity(IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    const Json token = standin.control("identity/custom-token", {{"uid", uid}});
    runTask(identity.signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    const QString idToken = runTask(identity.getIdToken(false));
    const QStringList requests = loadRequests(config, standin, idToken, folderHandle);
    const double fresh = rssMib();
    auto backend = CreatorBackend::create(&identity, config);

    DesktopAccount account;
    account.uid = QString::fromStdString(uid);
    account.displayName = QStringLiteral("Wide");
    auto window = std::make_unique<QWidget>();
    auto* navigator = new ui::Navigator(window.get());
    auto* screen = new ui::UploaderWorkspaceScreen(account, backend);
    navigator->setFirst(screen);
    window->resize(1280, 860);
    navigator->resize(window->size());
    const auto view = [&] { return window->findChild<ui::RecipientView*>(QStringLiteral("recipientView")); };
    const auto loaded = [&] { return !screen->state()._loading && !screen->state()._loadToken && view(); };
    const auto paint = [&] {
        if (window->grab().isNull()) fail("the window did not paint");
    };

    // The workspace load, from the window's showing (or Refresh) to the list
    // painted.
    Step load = step([&] {
        window->show();
        until(loaded, "the workspace never loaded");
        paint();
    });
    const std::size_t collections = screen->state()._workspace->sharedProjects.size();
    if (!screen->state()._workspace->linkedWarnings.isEmpty()) fail("the linked folder did not load");
    // Settled: what the load let go of is freed, and given back once idle.
    drainWorkers();
    // What the load let go of, given back while the UI thread paints (as the
    // app does once idle).
    const GiveBack afterFirstLoad = givingBack();
    const double afterLoad = settledRssMib(timesGivenBack());
    std::vector<double> refreshMs;
    Step refresh;
    for (int run = 0; run < refreshes; ++run) {
        QAbstractButton* button = window->findChild<QAbstractButton*>(QStringLiteral("refreshButton"));
        if (!button) fail("no Refresh button");
        const std::uint64_t before = screen->state()._workspace.generation();
        const Step again = step([&] {
            QTest::mouseClick(button, Qt::LeftButton);
            until([&] { return loaded() && screen->state()._workspace.generation() != before; },
                  "the workspace never reloaded");
            paint();
        });
        refreshMs.push_back(again.tookMs);
        if (again.stallMs >= refresh.stallMs) refresh = again;
    }
    const std::uint64_t refreshed = timesGivenBack();
    drainWorkers();
    const double heldAfterRefreshes = rssMib();
    const GiveBack afterTheRefreshes = givingBack();
    const double afterRefreshes = settledRssMib(refreshed);

    // Five Refreshes pressed at once, against one: the listing requests the
    // stand-in saw, the peak memory and the time to the list painted.
    QAbstractButton* refreshButton = window->findChild<QAbstractButton*>(QStringLiteral("refreshButton"));
    const auto listings = [&standin] { return standin.control(QStringLiteral("requests?prefix=/cs")).size(); };
    const auto refreshing = [&](int clicks) {
        const std::uint64_t before = screen->state()._workspace.generation();
        for (int click = 0; click < clicks; ++click) {
            QTest::mouseClick(refreshButton, Qt::LeftButton);
            QCoreApplication::processEvents();
        }
        until([&] { return loaded() && screen->state()._workspace.generation() != before; },
              "the workspace never reloaded");
        paint();
    };
    // Each from the memory the app holds once idle, as after a while away.
    resetPeakRss();
    refreshing(1);
    const double oneRefreshPeak = double(statusKib("VmHWM")) / 1024.0;
    const std::uint64_t beforeFive = timesGivenBack();
    drainWorkers();
    settledRssMib(beforeFive);
    const std::size_t listedBefore = listings();
    resetPeakRss();
    const Step five = step([&] { refreshing(5); });
    const double fivePeak = double(statusKib("VmHWM")) / 1024.0;
    const std::size_t fiveListings = listings() - listedBefore;
    const double serving = servingMs(requests, 5);
    // A small command on the folder of 100,000 sub-folders ("g", a file's
    // download address), against the workspace call of the same stand-in.
    const QString fileHandle = backend->linkedPhotos.cbegin()->photos().front().id;
    const double command = servingMs(
        megaCall(config, standin, folderHandle, QStringLiteral("[{\"a\":\"g\",\"g\":1,\"ssl\":2,\"n\":\"%1\"}]").arg(fileHandle), 2),
        5);
    const double workspaceCall = servingMs(requests.mid(0, requests.indexOf(QStringLiteral("--next"))), 5);

    std::printf("the recipient's path with the wide folder linked: %zu collections, window 1280x860\n", collections);
    const auto ofParse = [parseMs](double ms) { return parseMs > 0 ? ms / parseMs : 0.0; };
    std::printf("nlohmann's plain parse of the folder's reply: %.0f ms (the wide folder above)\n", parseMs);
    std::printf("load: app's own work %.0f ms, %.2f x the parse; serving %.0f ms\n", load.tookMs - serving,
                ofParse(load.tookMs - serving), serving);
    std::printf("  the load took %.0f ms to the list painted; serving: the stand-in's time for the same requests "
                "(curl, the median of 5)\n", load.tookMs);
    std::printf("  a small linked-folder command (\"g\") on the same folder: %.1f ms; the workspace call: %.1f ms\n",
                command, workspaceCall);
    std::printf("Refresh: app's own work %.0f ms, %.2f x the parse; serving %.0f ms\n", median(refreshMs) - serving,
                ofParse(median(refreshMs) - serving), serving);
    std::printf("  the median of %d Refreshes, %.0f ms to the list painted; the slowest %.0f ms\n", refreshes,
                median(refreshMs), *std::max_element(refreshMs.begin(), refreshMs.end()));
    print("workspace load", load);
    char note[64];
    std::snprintf(note, sizeof note, " (the worst of %d Refreshes)", refreshes);
    print("Refresh", refresh, note);
    std::printf("five Refreshes at once: %zu listing requests, RSS peak %.0f MiB against %.0f MiB for one Refresh, "
                "%.0f ms to the list painted\n", fiveListings, fivePeak, oneRefreshPeak, five.tookMs);
    print("five Refreshes at once", five);

    ui::RecipientCardList* list = view()->list();
    const Step painted = step(paint);
    print("recipient view painted", painted);

    // Dragging the scroll bar from the top to the end, a frame at each stop.
    QScrollBar* bar = list->verticalScrollBar();
    const int stops = 60;
    const Step scrolled = step([&] {
        for (int stop = 1; stop <= stops; ++stop) {
            bar->setValue(int(qint64(bar->maximum()) * stop / stops));
            list->viewport()->repaint();
            QCoreApplication::processEvents();
        }
    });
    // The last card of the shared collections: the last one not private.
    UploaderProject last;
    for (const UploaderProject& collection : screen->state()._workspace.sorted())
        if (!collection.privateCollection) last = collection;
    ui::ProjectCard* lastCard = view()->card(last.id);
    if (!lastCard || !lastCard->isVisible()) fail("the end of the list does not show the last collection");
    char stopsNote[64];
    std::snprintf(stopsNote, sizeof stopsNote, " (%d stops, %zu cards made)", stops, list->cards().size());
    print("scrolled to the end", scrolled, stopsNote);

    // A running download of the last collection reports its progress: each
    // tick is a state change of the screen and a repaint.
    auto download = std::make_shared<ui::_ProjectDownload>();
    download->started = true;
    screen->state()._downloads[last.id] = download;
    const int ticks = 40;
    const Step ticking = step([&] {
        for (int tick = 1; tick <= ticks; ++tick) {
            download->status = QStringLiteral("Downloading %1 of %2 files").arg(tick).arg(ticks);
            download->progress = double(tick) / ticks;
            screen->changed(ui::UploaderWorkspaceScreen::Body);
            list->viewport()->repaint();
            QCoreApplication::processEvents();
        }
    });
    screen->state()._downloads.clear();
    screen->changed(ui::UploaderWorkspaceScreen::Body);
    print("download progress ticks", ticking, " (40 ticks)");

    // The last collection in the browser, from the click to its files shown.
    QAbstractButton* browse = window->findChild<QAbstractButton*>(QStringLiteral("browse-project-") + last.id);
    if (!browse) fail("no Browse files button on the last card");
    ui::ClientProjectBrowserScreen* browser = nullptr;
    const Step opened = step([&] {
        QTest::mouseClick(browse, Qt::LeftButton);
        until([&] {
            browser = window->findChild<ui::ClientProjectBrowserScreen*>(QStringLiteral("clientProjectBrowser"));
            return browser && browser->isVisible() && !browser->isLoading();
        }, "the browser never showed the collection");
        paint();
    });
    print("collection opened in the browser", opened);

    // Closed again: back to the list, which reloads the workspace quietly;
    // measured until that reload has landed and the list is painted.
    QAbstractButton* back = browser->findChild<QAbstractButton*>(QStringLiteral("browserCrumbRoot"));
    if (!back) fail("no way back from the browser");
    const std::uint64_t shown = screen->state()._workspace.generation();
    const Step closed = step([&] {
        QTest::mouseClick(back, Qt::LeftButton);
        until([&] {
            return navigator->depth() == 0 && loaded() && screen->state()._workspace.generation() != shown;
        }, "the workspace never reloaded after the browser closed");
        paint();
    });
    print("browser closed again", closed, " (to its quiet reload painted)");

    // A private collection created: from the click on Create to its page
    // shown after the reload; the stand-in's part is the creation and the
    // same load requests.
    QAbstractButton* create = window->findChild<QAbstractButton*>(QStringLiteral("createPrivateCollectionButton"));
    if (!create) fail("no Create private collection button");
    QTest::mouseClick(create, Qt::LeftButton);
    QLineEdit* name = nullptr;
    until([&] { return (name = window->findChild<QLineEdit*>(QStringLiteral("createCollectionName"))); },
          "the create dialog never opened");
    QTest::keyClicks(name, QStringLiteral("Wide private"));
    QAbstractButton* confirm = window->findChild<QAbstractButton*>(QStringLiteral("createCollectionCreate"));
    const Step created = step([&] {
        QTest::mouseClick(confirm, Qt::LeftButton);
        until([&] {
            const auto& state = screen->state();
            return !state._savingProject && state._selectedProject && state._selectedProject->privateCollection;
        }, "the created collection never opened");
        paint();
    });
    const QStringList createArgs =
        functionCall(config, idToken, QStringLiteral("createCreatorProject"),
                     QStringLiteral("{\"data\":{\"name\":\"Serving peer\",\"privateCollection\":true}}"));
    const double createServing = servingMs(loadRequests(config, standin, idToken, folderHandle, createArgs), 1);
    std::printf("collection created: app's own work %.0f ms, %.2f x the parse; serving %.0f ms\n",
                created.tookMs - createServing, ofParse(created.tookMs - createServing),
                createServing);
    print("private collection created", created, " (to its page painted after the reload)");

    // Signing out: the backend lets go of the linked files, the screen and
    // its workspace go.
    const std::uint64_t signingOut = timesGivenBack();
    runTask(backend->signOut());
    window.reset();
    backend.reset();
    drainWorkers();
    const double afterSignOut = settledRssMib(signingOut);
    std::printf("RSS: after the first load %.0f MiB, after %d Refreshes %.0f MiB, after sign-out %.0f MiB\n", afterLoad,
                refreshes, afterRefreshes, afterSignOut);
    std::printf("  each once the app was idle and gave back what it keeps between loads; right after the last "
                "Refresh %.0f MiB\n", heldAfterRefreshes);
    std::printf("  a fresh start (signed in, nothing loaded) %.0f MiB; after %d Refreshes %.2f x the first load, "
                "after sign-out %+.0f MiB against the fresh start\n", fresh, refreshes, afterRefreshes / afterLoad,
                afterSignOut - fresh);
    printGiveBack(afterFirstLoad, "after the first load of " + std::to_string(collections) + " collections");
    printGiveBack(afterTheRefreshes, "after " + std::to_string(refreshes) + " Refreshes, " +
                                         std::to_string(int(heldAfterRefreshes)) + " MiB held");
}

const char* const kUsage = R"(usage: kavro_linked_tree_bench [options]

The collection tree of a linked folder from its listing reply against
nlohmann's parse of it (a chain of nested folders and a wide folder), the
recipient's path with the wide folder linked (through the stand-in, in an
offscreen window), and giving memory back on a fragmented heap. Without
options everything runs at the sizes below.

  --depth N       levels of the chain of nested folders (20000; 0: no chain)
  --folders N     sub-folders of the wide folder (100000; 0: no wide folder
                  and no recipient's path)
  --runs N        runs of each tree measurement, the median printed (5)
  --refreshes N   Refreshes one after another on the recipient's path (10)
  --no-path       the wide folder's tree only, not the recipient's path
  --heap MIB      the fragmented heap given back (400; 0: none)
  --help          this text
)";

struct Options {
    int depth = 20000;
    int folders = 100000;
    int runs = 5;
    int refreshes = 10;
    bool path = true;
    std::size_t heapMib = 400;
    std::size_t heapPeerMib = 0;  // set in the peer's child process
};

// The options, or none after printing why (or the usage text when asked).
std::optional<Options> optionsOf(int argc, char** argv, int& status) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            status = 0;
            return std::nullopt;
        }
        if (name == "--no-path") {
            options.path = false;
            continue;
        }
        const auto number = [&](long least) -> std::optional<long> {
            if (i + 1 >= argc) return std::nullopt;
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || value < least || value > 100'000'000) return std::nullopt;
            return value;
        };
        const struct {
            const char* name;
            long least;
            std::function<void(long)> set;
        } sized[] = {
            {"--depth", 0, [&](long v) { options.depth = int(v); }},
            {"--folders", 0, [&](long v) { options.folders = int(v); }},
            {"--runs", 1, [&](long v) { options.runs = int(v); }},
            {"--refreshes", 1, [&](long v) { options.refreshes = int(v); }},
            {"--heap", 0, [&](long v) { options.heapMib = std::size_t(v); }},
            {"--heap-peer", 1, [&](long v) { options.heapPeerMib = std::size_t(v); }},
        };
        const auto known = std::find_if(std::begin(sized), std::end(sized), [&](const auto& o) { return name == o.name; });
        const std::optional<long> value = known == std::end(sized) ? std::nullopt : number(known->least);
        if (!value) {
            std::fprintf(stderr, "kavro_linked_tree_bench: %s %s\n\n%s",
                         known == std::end(sized) ? "unknown option" : "a count is missing or out of range after",
                         name.c_str(), kUsage);
            status = 2;
            return std::nullopt;
        }
        known->set(*value);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    const std::optional<Options> options = optionsOf(argc, argv, status);
    if (!options) return status;
    if (options->heapPeerMib > 0) {
        shareArenasAsBefore();
        return heapPeer(argc, argv, options->heapPeerMib);
    }
    // As the app's host does.
    configureAllocator();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (options->depth > 0) report("chain", chain(options->depth), options->runs);
    const bool path = options->folders > 0 && options->path;
    Figure parse;
    if (options->folders > 0) parse = report("wide", wide(options->folders), options->runs);
    // The recipient's folder, written by a child process, so that what making
    // it takes is not counted as the app's memory.
    QTemporaryDir folderDir;
    if (path) {
        const pid_t writing = ::fork();
        if (writing == 0) {
            test::MegaFolderWriter writer(folderDir.path(), QStringLiteral("Wide"));
            addWideFolders(writer, options->folders);
            writer.finish();
            ::_exit(0);
        }
        int written = 1;
        if (writing < 0 || ::waitpid(writing, &written, 0) != writing || written != 0) {
            std::fprintf(stderr, "the wide folder could not be written\n");
            return 1;
        }
    }
    // What the listings above took is the benchmark's, not the app's.
    ::malloc_trim(0);
    // After the measurements in child processes: the application starts threads.
    QApplication app(argc, argv);
    ui::theme::applyTheme(app);
    try {
        if (path) recipientPath(folderDir.path(), options->refreshes, parse.ms);
        if (options->heapMib > 0) fragmentedGiveBack(options->heapMib);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the benchmark failed: %s\n", error.what());
        return 1;
    }
    bool within = true;
    if (path) {
        std::printf("every step %s %.0f ms\n", worstStepMs < kStepBudgetMs ? "under" : "NOT under", kStepBudgetMs);
        within = worstStepMs < kStepBudgetMs;
    }
    if (path || options->heapMib > 0) {
        std::printf("every give-back %s %.0f ms\n", worstGiveBackMs < kGiveBackBudgetMs ? "under" : "NOT under",
                    kGiveBackBudgetMs);
        within = within && worstGiveBackMs < kGiveBackBudgetMs;
    }
    return within ? 0 : 1;
}
