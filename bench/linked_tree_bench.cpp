// The collection tree of a linked folder from its listing reply, on two
// listings whose shape the folder's owner decides: a chain of nested folders
// with a file at each level, and a wide folder of sub-folders with a file
// each. Ours is what the reader and the workspace load do with the reply
// (decode it, decrypt every node, build the tree, list the collections and
// their downloads); the peer parses the same reply with nlohmann alone.
// Prints the median time of both, the peak memory each adds (each measured
// in a child process of its own), and the ratios.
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
#include <string>
#include <vector>

#include "kavro_media/mega_nodes.h"
#include "kavro_media/mega_service.h"
#include "standin/tests/mega_folder_writer.h"
#include "bench/process_usage.h"

using namespace kavro;
using kavro::bench::resetPeakRss;
using kavro::bench::statusKib;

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

Listing wide(int folders) {
    QTemporaryDir dir;
    test::MegaFolderWriter writer(dir.path(), QStringLiteral("Wide"));
    for (int i = 0; i < folders; ++i)
        writer.addListedFile(writer.addFolder(writer.rootHandle(), QStringLiteral("Shoot %1").arg(i)),
                             QStringLiteral("p%1.nef").arg(i), i);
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
    return 0;
}
