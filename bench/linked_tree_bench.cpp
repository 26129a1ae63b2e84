// The collection tree of a linked folder from its listing reply, on two
// listings whose shape the folder's owner decides: a chain of nested folders
// with a file at each level, and a wide folder of sub-folders with a file
// each. Ours is what the reader and the workspace load do with the reply
// (decode it, decrypt every node, build the tree, list the collections and
// their downloads); the peer parses the same reply with nlohmann alone.
// Prints the median time of both, the peak memory each adds (each measured
// in a child process of its own), and the ratios. Then the workspace load of
// an account that links the wide folder, through the stand-in: the longest
// stall of the UI thread's event loop over the load, against an idle event
// loop for as long.
//
//   kavro_linked_tree_bench [--depth N] [--folders N] [--runs N]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_media/mega_nodes.h"
#include "kavro_media/mega_service.h"
#include "kavro_uploader/backend.h"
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

void addWideFolders(test::MegaFolderWriter& writer, int folders) {
    for (int i = 0; i < folders; ++i)
        writer.addListedFile(writer.addFolder(writer.rootHandle(), QStringLiteral("Shoot %1").arg(i)),
                             QStringLiteral("p%1.nef").arg(i), i);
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
    const PhotoCollection tree = mega::collectionTreeOfReply(listing.reply, listing.link);
    std::size_t files = 0;
    for (const PhotoCollection& collection : collectionsInFolder(tree, false))
        files += collection.downloadablePhotos().size();
    return files;
}

std::size_t peer(const Listing& listing) {
    const Json parsed = Json::parse(listing.reply.constData(), listing.reply.constData() + listing.reply.size());
    return parsed.at(0).at("f").size();
}

void report(const char* name, const Listing& listing, int runs) {
    std::size_t files = 0, nodes = 0;
    const Figure mine = measure(runs, [&listing] { return ours(listing); }, files);
    const Figure theirs = measure(runs, [&listing] { return peer(listing); }, nodes);
    std::printf("%s: %zu nodes, %.1f MB reply, %zu files in the collections\n", name, nodes,
                double(listing.reply.size()) / 1e6, files);
    std::printf("  tree     %9.1f ms  peak +%7.1f MiB\n", mine.ms, mine.peakMib);
    std::printf("  nlohmann %9.1f ms  peak +%7.1f MiB\n", theirs.ms, theirs.peakMib);
    std::printf("  ratio    %9.2f x   memory %.2f x\n", mine.ms / theirs.ms,
                theirs.peakMib > 0 ? mine.peakMib / theirs.peakMib : 0.0);
}

double msSince(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1e6; }

// Loads the workspace of an account that links the wide folder `runs` times
// after a first load (a reload replaces what the load before it kept).
void workspaceLoad(int folders, int runs) {
    QTemporaryDir dir, temp;
    qputenv("TMPDIR", temp.path().toLocal8Bit());  // the reader's cache and download folders
    test::MegaFolderWriter writer(dir.path(), QStringLiteral("Wide"));
    addWideFolders(writer, folders);
    writer.finish();

    test::StandinProcess standin;
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = standin.httpsPort();
    config.standinCaFile = standin.caFile();
    const std::string uid = "wide-reader";
    standin.control("identity/users", {{"uid", uid}, {"email", "wide@example.test"}, {"displayName", "Wide"}});
    standin.control("workspace/account", {{"uid", uid}, {"profileType", "photographer"}});
    const Json served = standin.control("mega/folder", {{"dir", dir.path().toStdString()}}, 120000);
    standin.control("mega/link", {{"uid", uid}, {"link", served["link"]}, {"id", "wide"}});
    IdentityClient identity(IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    const Json token = standin.control("identity/custom-token", {{"uid", uid}});
    runTask(identity.signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    const auto backend = CreatorBackend::create(&identity, config);

    double worst = 0, whole = 0, first = 0;
    std::size_t collections = 0;
    for (int run = 0; run <= runs; ++run) {
        QElapsedTimer clock;
        double took = 0;
        std::optional<UploaderWorkspace> workspace;  // goes after the measure: the screen's, not the load's
        const double stall = longestStall([&] {
            clock.start();
            workspace = runTask(backend->loadWorkspace(), std::chrono::minutes(5));
            took = msSince(clock);
        });
        collections = workspace->sharedProjects.size();
        if (!workspace->linkedWarnings.isEmpty()) std::fprintf(stderr, "the linked folder did not load\n");
        if (run == 0) first = stall;
        if (stall >= worst) {
            worst = stall;
            whole = took;
        }
    }
    const double idle = longestStall([whole] { test::spinFor(std::chrono::milliseconds(qint64(whole))); });
    std::printf("workspace load with the wide folder linked: %zu collections\n", collections);
    std::printf("  longest UI-thread stall %.1f ms (first load %.1f ms; budget 50 ms; the whole load %.0f ms)\n", worst,
                first, whole);
    std::printf("  an idle event loop as long: %.1f ms; ratio %.2f x\n", idle, worst / idle);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int depth = 20000, folders = 100000, runs = 5;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--depth")) depth = args[i + 1].toInt();
        else if (args[i] == QStringLiteral("--folders")) folders = args[i + 1].toInt();
        else if (args[i] == QStringLiteral("--runs")) runs = std::max(1, args[i + 1].toInt());
    }
    report("chain", chain(depth), runs);
    report("wide", wide(folders), runs);
    // After the measurements in child processes: this one starts threads.
    workspaceLoad(folders, std::min(runs, 3));
    return 0;
}
