// The upload panel's preparation of a large drop: every file's header
// admission and protected probe, run by the workspace screen itself against
// a stand-in, from the start of the preparation until its rows are shown.
// Its peer is the same preparation checking one file at a time, measured in
// the same run on the same files:
//  - 3,000 small JPEGs (640 × 480, about 30 KB);
//  - 300 full-size JPEGs (6,000 × 4,000, a few MB each, which the helper
//    copies into its private workspace);
// with files per second, the speed-up, and the longest stall of the UI
// thread's event loop while the checks run (budget 50 ms).
// The stand-in refuses to begin the upload batch, so nothing is sent.
// Usage: kavro_upload_checks_bench [--small N] [--large N] [--workers N]
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "image_limits/jpeg_encoder.h"
#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/upload/upload_checks.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"
#include "testsupport/event_loop_stall.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

namespace {

using namespace kavro;
using Json = nlohmann::json;
using kavro::test::runTask;

// A photo-like picture: smooth gradients with fine grain, so that it
// compresses as a photo does rather than to almost nothing.
QByteArray photoJpeg(int width, int height, int quality) {
    Image image;
    image.frames.push_back(Frame::make(width, height, 3));
    Frame& frame = image.frame();
    std::uint32_t grain = 2463534242u;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = frame.row(y);
        for (int x = 0; x < width; ++x) {
            grain ^= grain << 13;
            grain ^= grain >> 17;
            grain ^= grain << 5;
            const int noise = int(grain & 15) - 8;
            row[x * 3] = std::uint8_t(std::clamp(x * 255 / width + noise, 0, 255));
            row[x * 3 + 1] = std::uint8_t(std::clamp(y * 255 / height + noise, 0, 255));
            row[x * 3 + 2] = std::uint8_t(std::clamp((x + y) * 128 / (width + height) + 60 + noise, 0, 255));
        }
    }
    const std::vector<std::uint8_t> bytes = encodeJpeg(image, quality);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// `count` distinct files of the same picture (a comment segment numbers them).
QStringList writeFiles(const QString& folder, const QString& prefix, int count, const QByteArray& jpeg) {
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/%1_%2.jpg").arg(prefix).arg(i, 5, 10, QLatin1Char('0'));
        QByteArray comment("\xFF\xFE\x00\x0C", 4);
        comment += QByteArray::number(i).rightJustified(8, '0');
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
        f.write(jpeg.left(2) + comment + jpeg.mid(2));
        files << path;
    }
    // Written back before anything is measured: a disk busy writing them
    // stalls every file-system call of the run that follows (the folders the
    // checks make and remove on the UI thread among them).
    ::sync();
    return files;
}

struct Measured {
    double seconds = 0;
    double stallMs = 0;
    int rows = 0;
};

// One preparation of `files` by the screen, with `workers` checks at once.
Measured prepare(ui::UploaderWorkspaceScreen& screen, const QStringList& files, int workers) {
    screen.uploadRunState().checkWorkers = workers;
    const int before = screen.uploadRunState().runsEnded;
    Measured m;
    QElapsedTimer clock;
    m.stallMs = kavro::test::longestStall([&] {
        clock.start();
        startDetached(screen._prepareAndUpload(files), QStringLiteral("bench preparation"));
        kavro::test::waitUntil([&] { return !screen.state()._preparing; }, std::chrono::minutes(30),
                               std::chrono::milliseconds(1));
        m.seconds = double(clock.nsecsElapsed()) / 1e9;
    });
    m.rows = int(screen.state()._uploadRows.size());
    // The run then fails to begin its batch and ends.
    kavro::test::waitUntil([&] { return screen.uploadRunState().runsEnded > before; }, std::chrono::minutes(1));
    return m;
}

// 3000 → "3,000".
std::string grouped(int n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void compare(ui::UploaderWorkspaceScreen& screen, const std::string& label, const QStringList& files, int workers) {
    const Measured serial = prepare(screen, files, 1);
    const Measured side = prepare(screen, files, workers);
    if (serial.rows != files.size() || side.rows != files.size())
        std::printf("  (only %d and %d of %lld files were accepted)\n", serial.rows, side.rows,
                    static_cast<long long>(files.size()));
    // The machine's own noise: an idle event loop for as long as the checks ran side by side.
    const double idle = kavro::test::longestStall(
        [&side] { kavro::test::spinFor(std::chrono::milliseconds(qint64(side.seconds * 1000))); });
    const double ours = files.size() / side.seconds, peer = files.size() / serial.seconds;
    std::printf("%s: %.0f files/s, %.1f\u00D7 one at a time (%.0f files/s); %d checks at once; longest UI-thread "
                "stall %.1f ms (one at a time %.1f ms, an idle event loop as long %.1f ms; budget 50 ms)\n",
                label.c_str(), ours, ours / peer, peer, workers, side.stallMs, serial.stallMs, idle);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int small = 3000, large = 300, workers = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0) small = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--large") == 0) large = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--workers") == 0) workers = std::atoi(argv[++i]);
    }
    if (workers < 1) workers = ui::mediaCheckWorkers();
    QApplication app(argc, argv);

    kavro::test::StandinProcess standin({QStringLiteral("--demo")});
    KavroConfig config = KavroConfig::compiledIn();
    config.standinBuild = true;
    standin.pointAt(config);
    config.standinHttpsPort = standin.httpsPort();
    config.standinCaFile = standin.caFile();
    config.contentsDir = QStringLiteral(KAVRO_BUILD_DIR "/Kavro Haven/Contents");
    KavroConfig::setCurrent(config);
    IdentityClient identity(IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
                            std::make_shared<MemoryTokenStore>());
    const std::string uid = "demo-professional";
    const Json token = standin.control("identity/custom-token", {{"uid", uid}, {"claims", {{"desktopUploader", true}}}});
    runTask(identity.signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
    auto backend = CreatorBackend::create(&identity, config);
    // The terms are accepted, and no batch may begin: only the checks run.
    const Json terms = runTask(backend->_call(std::string("getAcceptableUseStatus"), Json::object()));
    runTask(backend->_call(std::string("acknowledgeAcceptableUse"), Json{{"accepted", true}, {"version", terms["version"]}}));
    standin.control("faults", {{"path", "/functions/beginCreatorProjectUpload"}, {"status", 500}, {"count", 100000}});

    auto workspace = std::make_shared<UploaderWorkspace>(runTask(backend->loadWorkspace()));
    DesktopAccount account;
    account.uid = QString::fromStdString(uid);
    ui::UploaderWorkspaceScreen screen(account, backend);
    screen.state()._workspace = workspace;
    screen.state()._loading = false;
    screen._setProject(workspace->projects.front());
    screen._selectCategory(UploadCategory::fullQuality);
    std::unique_ptr<QWidget> zone(screen._uploadDestinationControls(QColor(0xC8, 0xF5, 0x6A)));
    zone->resize(720, 560);
    zone->show();
    QApplication::processEvents();

    QTemporaryDir folder;
    const QStringList warm = writeFiles(folder.path(), QStringLiteral("warm"), 40, photoJpeg(640, 480, 88));
    prepare(screen, warm, workers);
    prepare(screen, warm, 1);
    if (small > 0) {
        const QStringList files = writeFiles(folder.path(), QStringLiteral("small"), small, photoJpeg(640, 480, 88));
        compare(screen, grouped(small) + " files", files, workers);
        for (const QString& f : files) QFile::remove(f);
    }
    if (large > 0) {
        const QByteArray full = photoJpeg(6000, 4000, 92);
        std::printf("  (full-size JPEG: %.1f MB)\n", full.size() / 1e6);
        const QStringList files = writeFiles(folder.path(), QStringLiteral("full"), large, full);
        compare(screen, grouped(large) + " full-size files", files, workers);
    }
    zone.reset();
    return 0;
}
