// The upload panel's own costs, each beside a peer measured in the same run:
//  - gathering a dropped folder of 2,000 small JPEGs (no links followed,
//    system files skipped, de-duplicated, sorted) beside a plain recursive
//    listing of the same folder with QDirIterator (budget: under 1 s);
//  - preparing files as a run does (header admission, then the protected
//    probe) beside the bare protected probe of the same files (budget: within
//    1.2x), with the longest stall of the UI thread's event loop while it
//    runs (budget: 50 ms);
//  - the list of 5,000 stored files and 2,000 rows: row widgets created and
//    the time to scroll from top to bottom, beside a QListView over a string
//    model of the same 7,000 entries scrolled the same way;
//  - a real drop of a 50,000-file folder tree on the drop zone: the longest
//    stall of the UI thread's event loop from the drop until the run ends
//    (budget: 50 ms), beside a plain recursive listing of the same tree with
//    QDirIterator, which is what listing it on the UI thread would stall.
// Usage: kavro_upload_panel_bench [files-to-prepare, default 40]
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "kavro_common/config.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/media_validation.h"
#include "kavro_uploader/ui/upload/file_gathering.h"
#include "kavro_uploader/ui/upload/upload_file_list.h"
#include "kavro_uploader/ui/upload/upload_drop_zone.h"
#include "kavro_uploader/ui/upload/upload_list_row.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "testsupport/event_loop_stall.h"
#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"

using kavro::test::longestStall;

namespace {

using kavro::test::runTask;

double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }


void gathering(const QString& root) {
    const QByteArray jpeg = [] {
        QImage image(32, 32, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG");
        return bytes;
    }();
    for (int i = 0; i < 2000; ++i) {
        const QString folder = root + QStringLiteral("/drop/day%1/set%2").arg(i % 10).arg(i % 7);
        QDir().mkpath(folder);
        QFile f(folder + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0')));
        f.open(QIODevice::WriteOnly);
        f.write(jpeg);
    }
    const QString drop = root + QStringLiteral("/drop");
    double ours = 1e9, peer = 1e9;
    qsizetype found = 0, listed = 0;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer t;
        t.start();
        found = kavro::ui::gatherLocalFiles({drop}).size();
        ours = std::min(ours, ms(t));
        t.restart();
        QStringList plain;
        QDirIterator it(drop, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) plain << it.next();
        listed = plain.size();
        peer = std::min(peer, ms(t));
    }
    std::printf("gathering %lld files: %.1f ms; plain recursive listing (%lld): %.1f ms; ratio %.2fx (budget 1000 ms)\n",
                static_cast<long long>(found), ours, static_cast<long long>(listed), peer, ours / peer);
}

void preparation(const QString& root, int count) {
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString path = root + QStringLiteral("/prep_%1.jpg").arg(i);
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(QColor(i * 5 % 255, 120, 80));
        image.save(path, "JPG", 85);
        files << path;
    }
    const auto category = kavro::UploadCategory::instagram;
    auto prepareAll = [&] {
        for (const QString& file : files) {
            const kavro::MediaValidationResult admitted = runTask(kavro::validateMediaHeader(file, category));
            if (admitted.accepted) runTask(kavro::CreatorBackend::verifyMediaCanBeDecoded(file, category));
        }
    };
    auto probeAll = [&] {
        for (const QString& file : files) runTask(kavro::CreatorBackend::verifyMediaCanBeDecoded(file, category));
    };
    probeAll();  // warm caches
    QElapsedTimer t;
    t.start();
    const double stall = longestStall(prepareAll);
    const double ours = ms(t) / count;
    t.restart();
    probeAll();
    const double peer = ms(t) / count;
    std::printf("preparation per file: %.1f ms; bare protected probe: %.1f ms; ratio %.2fx (budget 1.2x)\n", ours, peer,
                ours / peer);
    std::printf("longest event-loop stall during preparation: %.1f ms (budget 50 ms)\n", stall);
}

void listing() {
    constexpr int kEntries = 7000;  // 5,000 stored files and 2,000 rows
    kavro::ui::UploadFileList list;
    list.resize(720, 300);
    list.show();
    list.setEntries(kEntries, [](kavro::ui::UploadListRow* row, int index) {
        row->setTitle(QStringLiteral("IMG_%1.CR3").arg(index, 5, 10, QLatin1Char('0')));
        row->setSubtitle(index < 2000 ? QStringLiteral("Uploading") : QStringLiteral("Ready for share · 24.1 MB"));
        row->setProgress(index < 2000 ? std::optional<double>(0.4) : std::nullopt);
    });
    QApplication::processEvents();
    const int steps = 400;
    const int range = kEntries * kavro::ui::UploadFileList::kRowHeight - 300;
    QElapsedTimer t;
    t.start();
    double worstOurs = 0;
    for (int i = 0; i <= steps; ++i) {
        QElapsedTimer step;
        step.start();
        list.setScrollPosition(range * i / steps);
        list.repaint();
        worstOurs = std::max(worstOurs, ms(step));
    }
    const double ours = ms(t);

    QStringList names;
    for (int i = 0; i < kEntries; ++i) names << QStringLiteral("IMG_%1.CR3").arg(i, 5, 10, QLatin1Char('0'));
    QStringListModel model(names);
    QListView view;
    view.setModel(&model);
    view.setUniformItemSizes(true);
    view.resize(720, 300);
    view.show();
    QApplication::processEvents();
    QScrollBar* bar = view.verticalScrollBar();
    t.restart();
    double worstPeer = 0;
    for (int i = 0; i <= steps; ++i) {
        QElapsedTimer step;
        step.start();
        bar->setValue(bar->maximum() * i / steps);
        view.viewport()->repaint();
        worstPeer = std::max(worstPeer, ms(step));
    }
    const double peer = ms(t);
    std::printf("list of %d entries: %d row widgets; scroll top to bottom in %d steps: %.1f ms (slowest step %.2f ms); "
                "QListView: %.1f ms (slowest %.2f ms); ratio %.2fx\n",
                kEntries, list.createdRowCount(), steps, ours, worstOurs, peer, worstPeer, ours / peer);
}

// The screen has no backend: once the tree is gathered, the consent check
// fails at once and the run ends, so the drop measures the gathering and
// everything the UI thread does around it.
void dropping(const QString& root) {
    constexpr int kDays = 50, kSets = 20, kPerSet = 50;  // 50,000 files
    const QString tree = root + QStringLiteral("/library");
    for (int d = 0; d < kDays; ++d)
        for (int s = 0; s < kSets; ++s) {
            const QString folder = tree + QStringLiteral("/Day %1/Set %2").arg(d).arg(s);
            QDir().mkpath(folder);
            for (int i = 0; i < kPerSet; ++i) {
                QFile f(folder + QStringLiteral("/IMG_%1.CR3").arg((d * kSets + s) * kPerSet + i, 6, 10, QLatin1Char('0')));
                f.open(QIODevice::WriteOnly);
            }
        }
    auto workspace = std::make_shared<kavro::UploaderWorkspace>();
    workspace->profileType = QStringLiteral("photographer");
    kavro::UploaderProject project;
    project.id = QStringLiteral("bench-collection");
    project.name = QStringLiteral("Bench");
    workspace->projects.push_back(project);
    kavro::DesktopAccount account;
    account.uid = QStringLiteral("bench");

    double worst = 0, whole = 0, peer = 1e9, idle = 0;  // the worst measured round's stall
    qsizetype listed = 0;
    // Round 0 warms the screen's first build up and is not counted.
    for (int round = 0; round < 4; ++round) {
        kavro::ui::UploaderWorkspaceScreen screen(account, nullptr);
        screen.state()._workspace = workspace;
        screen.state()._loading = false;
        screen._setProject(project);
        std::unique_ptr<QWidget> zone(screen._uploadDestinationControls(QColor(0xC8, 0xF5, 0x6A)));
        zone->resize(720, 560);
        zone->show();
        QApplication::processEvents();
        const int before = screen.uploadRunState().runsEnded;
        QElapsedTimer t;
        const double stall = longestStall([&] {
            t.start();
            kavro::test::dropFiles(zone.get(), {tree}, QPoint(360, 40));
            kavro::test::waitUntil([&] { return screen.uploadRunState().runsEnded > before; },
                                   std::chrono::minutes(5), std::chrono::milliseconds(1));
        });
        const double took = ms(t);
        if (round == 0) continue;
        if (stall >= worst) {
            worst = stall;
            whole = took;
        }
        // The machine's own noise: an idle event loop for as long.
        idle = std::max(idle, longestStall([took] { kavro::test::spinFor(std::chrono::milliseconds(qint64(took))); }));
        t.restart();
        QStringList plain;
        QDirIterator it(tree, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) plain << it.next();
        listed = plain.size();
        peer = std::min(peer, ms(t));
    }
    std::printf("drop of a %lld-file folder tree: longest UI-thread stall %.1f ms (budget 50 ms; the whole run %.1f ms; "
                "an idle event loop as long: %.1f ms); plain recursive listing on the UI thread: %.1f ms; ratio %.2fx\n",
                static_cast<long long>(listed), worst, whole, idle, peer, worst / peer);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    kavro::KavroConfig config = kavro::KavroConfig::compiledIn();
    config.contentsDir = QStringLiteral(KAVRO_BUILD_DIR "/Kavro Haven/Contents");
    kavro::KavroConfig::setCurrent(config);
    QTemporaryDir root;
    gathering(root.path());
    preparation(root.path(), count);
    listing();
    dropping(root.path());
    return 0;
}
