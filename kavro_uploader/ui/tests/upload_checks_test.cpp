// The checks of a preparation run side by side, yet what the user sees
// follows the list: rows, the skipped count, the rename lines and the check
// errors in list order, one dialog, nothing uploaded before every check has
// ended, and a screen that goes away starts no further check.
#include <QDir>
#include <QFile>
#include <map>

#include "kavro_common/coro.h"
#include "kavro_common/errors.h"
#include "kavro_media/file_names.h"
#include "kavro_uploader/media_process.h"
#include "kavro_uploader/ui/tests/upload_fixture.h"
#include "kavro_uploader/ui/upload/upload_checks.h"

namespace kavro::test {
namespace {

// What the probes of one run saw.
struct ProbeLog {
    // The probes share ownership of the log and can outlive the screen. This pointer turns null
    // when the screen is deleted, which is what loggedProbe tests before it reads the state.
    QPointer<ui::UploaderWorkspaceScreen> screen;
    std::map<QString, int> delayMs;  // by file name; the later files answer first
    bool held = false;               // probes wait until this is cleared
    int started = 0;
    int running = 0;
    int peak = 0;
    QStringList ended;
    bool sawResults = false;  // rows, an upload or a dialog while checks were running
};

// The parameters are taken by value so that they live in the coroutine's own frame; a reference
// could dangle once the probe has suspended in its first wait.
QCoro::Task<std::optional<QString>> loggedProbe(std::shared_ptr<ProbeLog> log, QString file, UploadCategory) {
    const QString name = QFileInfo(file).fileName();
    ++log->started;
    // The count is raised inside the comparison, so the peak includes this probe: with two others
    // running it becomes at least 3.
    log->peak = std::max(log->peak, ++log->running);
    // Looking up a name without an entry inserts 0, so a test that sets no delays gets probes that
    // wait only while held.
    co_await sleepFor(std::chrono::milliseconds(log->delayMs[name]));
    while (log->held) co_await sleepFor(std::chrono::milliseconds(10));
    --log->running;
    log->ended << name;
    // Each probe looks at the screen just before it gives its answer. Even the last one therefore
    // still counts as an unfinished check, and any row, upload or dialog seen here came too early.
    if (log->screen) {
        const auto& state = log->screen->state();
        if (!state._uploadRows.empty() || state._uploading || ui::Navigator::of(log->screen)->depth() > 0)
            log->sawResults = true;
    }
    // The file's name picks the outcome: a timeout or a read failure is thrown, a refusal is
    // returned as text, and an empty optional lets the file pass.
    if (name.contains(QLatin1String("slow"))) throw MediaTimeoutError("too slow", std::chrono::milliseconds(45000));
    if (name.contains(QLatin1String("unreadable"))) throw FileSystemError("cannot read", file.toStdString());
    if (name.contains(QLatin1String("refused"))) co_return QStringLiteral("Blocked: the probe refused it.");
    co_return std::nullopt;
}

class UploadChecksTest : public UploadFixture {
protected:
    // Call this after open(), since it needs the screen, and before the drop, so that the run
    // finds the logging probe and the worker count in place.
    std::shared_ptr<ProbeLog> logProbes(int workers) {
        auto log = std::make_shared<ProbeLog>();
        log->screen = screen;
        screen->uploadRunState().checkWorkers = workers;
        screen->uploadRunState().probe = [log](QString file, UploadCategory category) {
            return loggedProbe(log, std::move(file), category);
        };
        return log;
    }
};

TEST(MediaCheckWorkers, OnePerCoreWhileMemoryHoldsEveryDecoderAtItsCap) {
    constexpr qint64 kGiB = 1024LL * 1024 * 1024;
    // Cores and memory each limit the result and the smaller limit wins: 8 cores with 8 GiB give
    // 4, while 2 cores with 64 GiB give 2. Zero cores or zero memory still leave one worker.
    const struct {
        int cores;
        qint64 memory;
        int workers;
    } cases[] = {
        {8, 32 * kGiB, 8}, {8, 8 * kGiB, 4}, {2, 64 * kGiB, 2}, {16, kGiB, 1}, {0, 16 * kGiB, 1}, {4, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::mediaCheckWorkers(c.cores, c.memory), c.workers) << c.cores << " cores, " << c.memory << " bytes";
}

TEST_F(UploadChecksTest, ChecksRunSideBySideWhileWhatShowsFollowsTheList) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    auto log = logProbes(3);
    const QByteArray jpeg = jpegOf(32, 32);
    const QStringList names = {QStringLiteral("a1-fine.jpg"),       QStringLiteral("a2-slow.jpg"),
                               QStringLiteral("a3:first.jpg"),      QStringLiteral("a4-refused.jpg"),
                               QStringLiteral("a5-unreadable.jpg"), QStringLiteral("a6-fine.jpg"),
                               QStringLiteral("a7:second.jpg")};
    for (const QString& name : names) write(QStringLiteral("set/") + name, jpeg);
    // Answers in nearly the opposite order: a4, a5, a6, then a2 and a1.
    log->delayMs = {{QStringLiteral("a1-fine.jpg"), 400},      {QStringLiteral("a2-slow.jpg"), 300},
                    {QStringLiteral("a4-refused.jpg"), 30},    {QStringLiteral("a5-unreadable.jpg"), 20},
                    {QStringLiteral("a6-fine.jpg"), 10}};

    drop({path(QStringLiteral("set"))});
    agreeToTerms();
    auto [title, body] = continuePastSkipped();
    EXPECT_EQ(title, QStringLiteral("Files could not be checked"));
    auto renameLine = [](const QString& name) {
        return visibleFilenameForError(name) + QStringLiteral(": ") + filenameProblem(name).value_or(QString());
    };
    // The three skipped files are a4, which the probe refused, and the two names with a colon. The
    // timeout of a2 stands before the read failure of a5 although a5 answers first.
    EXPECT_EQ(body, QStringLiteral("3 files were skipped and will not be listed or uploaded.\n\n"
                                   "2 files could not be checked and were not uploaded.\n\n"
                                   "Media checking took too long. Please try again.\n\n"
                                   "The protected media checker could not start or read the file. Check free disk "
                                   "space and file access, or reinstall Kavro Haven, then retry.\n\n") +
                        renameLine(QStringLiteral("a3:first.jpg")) + QStringLiteral("\n\n") +
                        renameLine(QStringLiteral("a7:second.jpg")));
    ASSERT_TRUE(waitIdle());

    EXPECT_GE(log->peak, 2) << "the checks overlapped";
    EXPECT_LE(log->peak, 3) << "never more than the workers";
    EXPECT_LT(log->ended.indexOf(QStringLiteral("a6-fine.jpg")), log->ended.indexOf(QStringLiteral("a1-fine.jpg")))
        << "a later file answered first";
    EXPECT_FALSE(log->sawResults) << "no row, upload or dialog before every check ended";
    std::vector<std::string> uploaded;
    for (const auto& r : calls("createR2UploadUrl")) uploaded.push_back(r.value("fileName", std::string()));
    EXPECT_EQ(uploaded, (std::vector<std::string>{"a1-fine.jpg", "a6-fine.jpg"}));
    EXPECT_EQ(calls("beginCreatorProjectUpload").size(), 1u);
    EXPECT_EQ(ui::Navigator::of(screen)->depth(), 0) << "one dialog only";
}

TEST_F(UploadChecksTest, AScreenThatGoesAwayStartsNoFurtherCheck) {
    ASSERT_TRUE(open("demo-professional", QStringLiteral("Hartley Wedding")));
    auto log = logProbes(2);
    log->held = true;
    QStringList files;
    for (int i = 1; i <= 6; ++i) files << write(QStringLiteral("held/IMG_%1.jpg").arg(i), jpegOf(32, 32));
    drop({path(QStringLiteral("held"))});
    agreeToTerms();
    // Both workers are stuck in held probes, so four of the six files are still unchecked when the
    // screen goes away.
    ASSERT_TRUE(waitUntil([&] { return log->started == 2; }));

    panel.reset();
    app.reset();  // as a failed session check or a sign-out does
    // The probes are released only after the screen is gone; their ending is the moment at which a
    // run still alive would take up the next file.
    log->held = false;
    ASSERT_TRUE(waitUntil([&] { return log->running == 0; }));
    // A check started by mistake would need the event loop to show itself, so the loop runs on for
    // a while before the count is compared.
    spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(log->started, 2);
    EXPECT_TRUE(calls("beginCreatorProjectUpload").empty());
    EXPECT_TRUE(calls("createR2UploadUrl").empty());
}

}  // namespace
}  // namespace kavro::test
