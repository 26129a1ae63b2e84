// The collection browser on a collection of 10,000 files, offscreen against
// the stand-in:
//   - open after the contents reply: the loaded files shown and drawn,
//     beside the peer: parsing that same reply into the file list;
//   - showing the folder that holds all 10,000 files (listing, sort, model,
//     first paint), beside the same peer;
//   - widgets alive while 10,000 files are shown;
//   - thumbnails while jumping through the grid: address requests against
//     tiles that came into view, the most loads running at once, and the
//     image cache's bytes against its budget at every stop;
//   - peak RSS growth.
//
//   kavro_browser_bench [--files N] [--stops N]
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "image_limits/jpeg_encoder.h"
#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/theme.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"
#include "bench/process_usage.h"

using namespace kavro;
using namespace kavro::ui;
using kavro::test::runTask;
using kavro::test::spinFor;
using Json = nlohmann::json;

using kavro::bench::statusKib;

namespace {

// Reads nanoseconds and divides, so that times under a millisecond keep their fraction.
double msSince(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// A photo-like JPEG (a smooth gradient) of the size previews usually have.
QByteArray sampleJpeg() {
    Image image;
    image.frames.push_back(Frame::make(640, 427, 3));
    Frame& frame = image.frame();
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            // Three bytes per pixel. Red and green climb from 0 to 254 across and down (639 * 255
            // / 640 is 254), while blue wraps at 256 and forms diagonal bands.
            std::uint8_t* p = frame.row(y) + x * 3;
            p[0] = static_cast<std::uint8_t>(x * 255 / frame.width);
            p[1] = static_cast<std::uint8_t>(y * 255 / frame.height);
            p[2] = static_cast<std::uint8_t>((x + y) % 256);
        }
    const auto bytes = encodeJpeg(image, 80);
    // This QByteArray constructor copies, so the encoder's buffer may go away on return.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The task is started detached, so the navigator is held weakly and tested before the push.
QCoro::Task<void> pushPage(QPointer<Navigator> navigator, Route* route) {
    if (navigator) co_await navigator->push(route);
}

// Keeps the event loop turning while it polls, since the awaited work finishes through events on
// this thread. The condition is tested before any event is handled, so one that already holds
// returns at once, and once more after the limit.
bool waitUntil(const std::function<bool()>& condition, int limitMs = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return condition();
}

}  // namespace

int main(int argc, char** argv) {
    // Has to happen before QApplication is constructed, which is when Qt picks its platform
    // plugin. A platform set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int fileCount = 10000, stops = 40;
    // The bound leaves room for a value after each flag, so a flag in last place is ignored rather
    // than read past the end.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0) fileCount = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--stops") == 0) stops = std::atoi(argv[++i]);
    }
    QApplication app(argc, argv);
    theme::applyTheme(app);

    kavro::test::StandinProcess standin;
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = standin.httpsPort();
    config.standinCaFile = standin.caFile();
    // Installed only after the ports and the CA file are filled in; the same config is handed to
    // the backend below.
    KavroConfig::setCurrent(config);
    IdentityClient identity(IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    // The uid must be among those the project is seeded with further down, where "reader" appears
    // again.
    const Json token =
        standin.control("identity/custom-token", {{"uid", "reader"}, {"claims", {{"desktopUploader", true}}}});
    runTask(identity.signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    auto backend = CreatorBackend::create(&identity, config);

    standin.control("downloads/project", {{"projectId", "big"}, {"name", "Big"}, {"uids", {"pro", "reader"}}});
    standin.control("browser/files",
                    {{"projectId", "big"},
                     {"generate",
                      {{"count", fileCount}, {"prefix", "IMG_"}, {"category", "signature_full"}, {"distinct", true},
                       {"base64", sampleJpeg().toBase64().toStdString()}}}},
                    120000);
    // Filled in by hand rather than fetched. Its id has to equal the seeded project's, since the
    // file listing is asked for by that id.
    UploaderProject project;
    project.id = QStringLiteral("big");
    project.name = QStringLiteral("Big");
    project.creatorName = QStringLiteral("Rio Vance");
    project.spaceType = QStringLiteral("creator");
    project.sourceType = QStringLiteral("r2");

    QWidget window;
    auto* navigator = new Navigator(&window);
    // A blank first page gives popToFirst something to return to at the end.
    navigator->setFirst(new QWidget);
    window.resize(1280, 860);
    // No layout ties the navigator to the window, so it is sized by hand.
    navigator->resize(window.size());
    window.show();
    // Taken before the reply is fetched, so the later figures also hold the file list and the
    // manifest copies made for the peer.
    const long rssBefore = statusKib("VmRSS");

    // The contents reply alone, then the peer: parsing that reply.
    QElapsedTimer timer;
    timer.start();
    const auto files = runTask(backend->projectFiles(project.id));
    const double replyMs = msSince(timer);
    // Rebuilds a manifest from the loaded files. This and the dump stay outside both timings, so
    // the peer is charged for parsing alone.
    Json manifest = Json::object();
    manifest["files"] = Json::array();
    for (const auto& f : files)
        manifest["files"].push_back({{"id", f.id.toStdString()}, {"name", f.name.toStdString()}, {"size", f.size},
                                     {"category", f.category.toStdString()},
                                     {"contentType", f.contentType.toStdString()}, {"sha256", f.sha256.toStdString()}});
    const std::string manifestText = manifest.dump();
    timer.restart();
    const DesktopProjectContents parsed = DesktopProjectContents::fromManifest(Json::parse(manifestText));
    const double parseMs = msSince(timer);

    auto* screen = new ClientProjectBrowserScreen(backend, project, QStringLiteral("Shared collections"));
    // Detached, so that main goes on to turn the event loop itself in waitUntil.
    startDetached(pushPage(navigator, screen), QStringLiteral("bench"));
    // The page's own first load has to end here, or it would run into the timed part.
    waitUntil([&] { return !screen->isLoading(); });
    // Again, timed from the reply on: what the page adds to the load.
    timer.restart();
    screen->showLoadedFiles(files);
    // repaint() draws before it returns, whereas update() would only queue the paint and leave it
    // out of the time.
    screen->repaint();
    const double openMs = msSince(timer);

    timer.restart();
    screen->_openFolder(QStringLiteral("full"));
    screen->repaint();
    const double showMs = msSince(timer);
    const int shownRows = screen->shownView()->model()->rowCount();
    // Counts descendants at every depth, to be set against the row count: a widget per file would
    // show here at once.
    const int widgets = static_cast<int>(screen->findChildren<QWidget*>().size());

    // Jump through the grid; at each stop let the tiles in view load.
    QScrollBar* bar = screen->shownView()->verticalScrollBar();
    const qint64 budget = ImageCache::instance().byteBudget();
    qint64 mostBytes = 0;
    double stopMs = 0;
    for (int stop = 0; stop < stops; ++stop) {
        timer.restart();
        // Spreads the stops evenly from top to end: with 40 stops and a maximum of 3900, stop 1 is
        // at 100 and stop 39 at 3900. A single stop stays at 0, and the max keeps its divisor from
        // being zero.
        bar->setValue(bar->maximum() * stop / std::max(1, stops - 1));
        // Paint before waiting: the wait tests its condition first and would return at once while
        // no load is running yet.
        screen->shownView()->viewport()->repaint();
        waitUntil([&] { return screen->thumbnails()->running() == 0; });
        QCoreApplication::processEvents();
        stopMs += msSince(timer);
        // Sampled once per stop, after its loads have settled.
        mostBytes = std::max(mostBytes, ImageCache::instance().bytesUsed());
    }

    std::printf("browser of %d files (%zu parsed by the peer)\n", fileCount, parsed.files.size());
    std::printf("  contents reply            %8.1f ms\n", replyMs);
    // The floor of 0.001 ms keeps the ratio finite if the parse is too quick to register.
    std::printf("  open after the reply      %8.1f ms   peer (parse the reply) %7.1f ms   ratio %.2f\n", openMs,
                parseMs, openMs / std::max(parseMs, 0.001));
    std::printf("  show the folder of all    %8.1f ms   peer (parse the reply) %7.1f ms   ratio %.2f\n", showMs, parseMs,
                showMs / std::max(parseMs, 0.001));
    std::printf("  rows shown %d, widgets alive on the page %d\n", shownRows, widgets);
    // The time is a mean per stop, while the address requests are the total over the whole run.
    std::printf("  %d scroll stops: %.1f ms each until their thumbnails are in; address requests %d; at most %d "
                "loads at once\n",
                stops, stopMs / std::max(1, stops), screen->thumbnails()->addressRequests(),
                screen->thumbnails()->peakRunning());
    std::printf("  image cache: at most %.1f MiB of its %.1f MiB budget (%s), %d images kept\n",
                mostBytes / 1048576.0, budget / 1048576.0, mostBytes <= budget ? "within" : "OVER",
                ImageCache::instance().imageCount());
    // The readings are in KiB and the division is integral, so whole MiB are printed.
    std::printf("  RSS: %ld MiB before the page, %ld MiB after, peak %ld MiB\n", rssBefore / 1024,
                statusKib("VmRSS") / 1024, statusKib("VmHWM") / 1024);
    navigator->popToFirst();
    spinFor(std::chrono::milliseconds(20));
    // Only the cache budget decides the exit status; the times are reported and never fail the
    // run.
    return mostBytes <= budget ? 0 : 1;
}
