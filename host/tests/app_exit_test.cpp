// The app ended every way a user or the desktop ends it, while a linked
// download is stalled half-way and a decrypted preview is open: by closing
// the window, by Ctrl+Q, by SIGTERM, SIGINT and SIGHUP, by signing out, and
// by SIGKILL followed by the next start. Afterwards nothing is left in the
// process's temporary folder but what lasts across runs (the per-user folder
// and its image cache).
//
// The app runs as its own process under Xvfb: the host's whole run with
// App's code linked in against a stand-in of the test's own
// (kavro_host_exit_probe), worked through its real widgets; the start after
// a kill is the real executable.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "host/tests/xvfb.h"
#include "image_limits/jpeg_encoder.h"
#include "standin/tests/mega_folder_writer.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

namespace {

using kavro::test::waitUntil;
using Json = nlohmann::json;

const QString kWindowTitle = QStringLiteral("Kavro Haven");
const std::string kReader = "reader";

// Noise compresses badly: a JPEG of well over the 1 MiB where the download
// stalls.
QByteArray noiseJpeg(int width, int height, std::uint32_t seed) {
    kavro::Image image;
    image.frames.push_back(kavro::Frame::make(width, height, 3));
    std::uint8_t* pixel = image.frame().pixels.data();
    for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height) * 3; ++i) {
        seed = seed * 1664525u + 1013904223u;
        pixel[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    const std::vector<std::uint8_t> bytes = kavro::encodeJpeg(image, 92);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Written once: two large photos with MEGA's stored thumbnails, so that only
// the download and the preview read their content.
struct HarbourWedding {
    QTemporaryDir dir;
    QString link;

    HarbourWedding() {
        kavro::test::MegaFolderWriter writer(dir.path(), QStringLiteral("Harbour Wedding"));
        const QByteArray thumbnail = noiseJpeg(64, 48, 7);
        const struct {
            const char* name;
            std::uint32_t seed;
        } photos[] = {{"DSC_0412.jpg", 1}, {"DSC_0418.jpg", 2}};
        for (const auto& photo : photos) {
            const QByteArray bytes = noiseJpeg(1200, 900, photo.seed);
            EXPECT_GT(bytes.size(), (1 << 20) + (1 << 19)) << "the download must stall inside the file";
            writer.addFile(writer.rootHandle(), QString::fromLatin1(photo.name), bytes,
                           kavro::test::MegaFileOptions::withThumbnail(thumbnail));
        }
        link = writer.finish();
    }
};

// One launch of the app: its own temporary folder, runtime folder and home.
class AppExitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder = new HarbourWedding; }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }

    AppExitTest()
        : standin({QStringLiteral("--linked-folder"), folder->dir.path()}), xvfb(1280, 900), view(xvfb.display()) {
        standin.control(QStringLiteral("workspace/account"), {{"uid", kReader}, {"profileType", "client"}});
        standin.control(QStringLiteral("mega/link"),
                        {{"uid", kReader}, {"link", folder->link.toStdString()}, {"creatorName", "Rio Vance"}});
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));  // no keyring: the sign-in lasts the run
        env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));      // Qt's own file panel
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), xvfb.display());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        return env;
    }

    std::unique_ptr<QProcess> launch(const QString& program, const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // As a desktop starts it: a test run in the background of a shell
        // inherits SIGINT ignored, which the app would keep.
        process->setChildProcessModifier([] {
            for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
        });
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // The app signed in as the recipient, with "Download to computer" of the
    // linked collection stalled half-way through its first photo and the
    // collection's first photo open in the preview.
    void startWithAStalledDownloadAndAnOpenPreview() {
        app = launch(QStringLiteral(KAVRO_BUILD_DIR "/host/kavro_host_exit_probe"),
                     {QStringLiteral("--service"), standin.httpBase(), QStringLiteral("--https-port"),
                      QString::number(standin.httpsPort()), QStringLiteral("--ca"), standin.caFile()});
        // The phone approves the QR code once the window shows one.
        ASSERT_TRUE(waitUntil(
            [&] { return standin.control(QStringLiteral("desktop/approve"), {{"uid", kReader}}).contains("sessionId"); },
            std::chrono::seconds(30), std::chrono::milliseconds(250)))
            << "no QR code was shown";

        standin.control(QStringLiteral("faults"), {{"kind", "mega-stall"},
                                                   {"path", "/dl/"},
                                                   {"params", {{"at", 1 << 20}, {"ms", 600000}}}});
        command(QStringLiteral("download ") + downloads.path());
        ASSERT_TRUE(waitUntil([&] { return !decrypted(QStringLiteral("/raw_delivery/")).isEmpty(); },
                              std::chrono::seconds(30)))
            << "the download never wrote its first bytes";
        command(QStringLiteral("preview"));
        ASSERT_FALSE(decrypted(QStringLiteral("/kavro-preview-")).isEmpty()) << "the preview is in the temporary folder";
        ASSERT_EQ(app->state(), QProcess::Running);
    }

    // Sends a driver command and waits for its answer.
    void command(const QString& line) {
        app->write((line + QLatin1Char('\n')).toUtf8());
        const QString verb = line.section(QLatin1Char(' '), 0, 0);
        QString answer;
        while (answer.isEmpty() && (app->canReadLine() || app->waitForReadyRead(60000)))
            if (app->canReadLine()) answer = QString::fromUtf8(app->readLine()).trimmed();
        ASSERT_EQ(answer, QStringLiteral("ok ") + verb);
    }

    // This run's own folder in the temporary folder (none before it made one).
    QString ownFolder() const {
        const QStringList own = QDir(tmp.path()).entryList(
            {QStringLiteral("kavro-temp-%1-*").arg(::geteuid())}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        return own.size() == 1 ? tmp.filePath(own.front()) : QString();
    }

    // Non-empty files under the temporary folder whose path holds `part`.
    QStringList decrypted(const QString& part) const {
        QStringList found;
        QDirIterator it(tmp.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo file(it.next());
            if (file.filePath().contains(part) && file.size() > 0) found << file.filePath();
        }
        return found;
    }

    // Everything under the temporary folder but the per-user folder and its
    // image cache, which last across runs.
    QStringList left() const {
        const QString shared = QStringLiteral("kavro-temp-%1").arg(::geteuid());
        const QString cache = shared + QStringLiteral("/kavro_image_cache");
        QStringList found;
        QDirIterator it(tmp.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir(tmp.path()).relativeFilePath(it.next());
            if (path != shared && path != cache && !path.startsWith(cache + QLatin1Char('/'))) found << path;
        }
        return found;
    }

    // Waits for the end: as closing the window ends it, with status 0.
    void expectEndedWell(QProcess& process) {
        ASSERT_TRUE(process.waitForFinished(30000)) << "the app did not end";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_TRUE(left().isEmpty()) << "left in the temporary folder: " << left().join(QLatin1Char(' ')).toStdString();
    }

    int calls(const char* function) {
        return int(standin.control(QStringLiteral("requests?prefix=/functions/") + QLatin1String(function)).size());
    }

    static inline HarbourWedding* folder = nullptr;
    kavro::test::StandinProcess standin;
    kavro::test::XvfbServer xvfb;
    kavro::test::XView view;
    QTemporaryDir tmp, runtime, home, downloads;
    std::unique_ptr<QProcess> app;
};

enum class Ending { CloseWindow, QuitKey, Terminate, Interrupt, HangUp };

class AppEndingTest : public AppExitTest, public ::testing::WithParamInterface<Ending> {};

// Ends as closing the window does: the download stops, its decrypted part
// and the previews go, and the kept sign-in stays (the service never hears
// that the session ended).
TEST_P(AppEndingTest, LeavesNothingDecryptedBehind) {
    ASSERT_NO_FATAL_FAILURE(startWithAStalledDownloadAndAnOpenPreview());
    switch (GetParam()) {
    case Ending::CloseWindow: {
        const auto window = view.waitForWindow(kWindowTitle);
        ASSERT_TRUE(window);
        view.requestClose(*window);
        break;
    }
    case Ending::QuitKey: command(QStringLiteral("quit-key filePreviewDialog")); break;  // from a dialog
    case Ending::Terminate: ::kill(pid_t(app->processId()), SIGTERM); break;
    case Ending::Interrupt: ::kill(pid_t(app->processId()), SIGINT); break;
    case Ending::HangUp: ::kill(pid_t(app->processId()), SIGHUP); break;
    }
    expectEndedWell(*app);
    EXPECT_EQ(calls("endDesktopSession"), 0) << "quitting is no sign-out";
}

std::string endingName(const ::testing::TestParamInfo<Ending>& info) {
    static const char* const names[] = {"CloseWindow", "QuitKey", "Terminate", "Interrupt", "HangUp"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, AppEndingTest,
                         ::testing::Values(Ending::CloseWindow, Ending::QuitKey, Ending::Terminate, Ending::Interrupt,
                                           Ending::HangUp),
                         endingName);

// Signing out cancels the download and removes the previews while the app
// runs on; what it made of the run's own folder goes when it then quits.
TEST_F(AppExitTest, SigningOutRemovesTheDecryptedFilesAndQuittingTheRest) {
    ASSERT_NO_FATAL_FAILURE(startWithAStalledDownloadAndAnOpenPreview());
    command(QStringLiteral("sign-out"));
    EXPECT_TRUE(waitUntil([&] { return decrypted(QStringLiteral("/kavro-temp-%1-").arg(::geteuid())).isEmpty(); },
                          std::chrono::seconds(15)))
        << decrypted(QStringLiteral("/kavro-temp-")).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(calls("endDesktopSession"), 1);
    ::kill(pid_t(app->processId()), SIGTERM);
    expectEndedWell(*app);
}

// A killed run cannot clean up: its decrypted part and previews stay until
// the next start, which removes them (the killed run no longer holds its
// folder's lock) before anything else.
TEST_F(AppExitTest, TheStartAfterAKillRemovesWhatTheKilledRunLeft) {
    ASSERT_NO_FATAL_FAILURE(startWithAStalledDownloadAndAnOpenPreview());
    const QString killed = ownFolder();
    ASSERT_FALSE(killed.isEmpty());
    app->kill();
    ASSERT_TRUE(app->waitForFinished(15000));
    EXPECT_FALSE(decrypted(killed + QStringLiteral("/raw_delivery/")).isEmpty());
    EXPECT_FALSE(decrypted(killed + QStringLiteral("/kavro-preview-")).isEmpty());

    auto next = launch(QStringLiteral(KAVRO_BUILD_DIR "/Kavro Haven/Contents/Linux/kavro-haven"), {});
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(killed); }, std::chrono::seconds(15)))
        << "the killed run's folder is still there";
    ASSERT_TRUE(view.waitForWindow(kWindowTitle));
    ::kill(pid_t(next->processId()), SIGTERM);
    expectEndedWell(*next);
}

}  // namespace
