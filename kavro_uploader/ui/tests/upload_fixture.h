#pragma once
// The workspace against a demo stand-in with the real protected media
// checks, for tests of the upload panel and pipeline: the panel is built by
// the screen and shown in a window of its own; files are dropped on it with
// real drop events. Scan states move only when the test moves the stand-in's
// clock; retry waits take no time; temporary files and the upload
// checkpoints live in the test's own folders.
#include <QTemporaryDir>

#include "kavro_uploader/tests/media_test_support.h"
#include "kavro_uploader/ui/tests/workspace_fixture.h"
#include "kavro_uploader/ui/upload/upload_drop_zone.h"
#include "kavro_uploader/ui/upload/upload_file_list.h"
#include "kavro_uploader/ui/upload/upload_list_row.h"
#include "kavro_uploader/ui/upload/upload_panel.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"

// Readable failures: texts print as text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace kavro::test {

inline QCoro::Task<void> noRetryWait() { co_return; }

class UploadFixture : public WorkspaceFixture {
protected:
    UploadFixture() {
        savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp.path().toUtf8());
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        config.contentsDir = builtContents();
        routeMediaToStandin();
        timings.workspace.scanInterval = std::chrono::minutes(10);  // refreshed by the tests
        standin.control("uploads/scan-clock", {{"hold", true}});
    }
    ~UploadFixture() override {
        panel.reset();
        app.reset();
        spinFor(std::chrono::milliseconds(20));
        qputenv("TMPDIR", savedTmp);
        KavroConfig::setCurrent(KavroConfig::compiledIn());
    }

    // Signs in, selects the named collection and shows its upload panel.
    ui::UploaderWorkspaceScreen* open(const std::string& uid, const QString& collection, bool dropZoneOnly = false) {
        screen = signIn(uid);
        if (!screen) return nullptr;
        screen->backend()->retryWait = [](std::chrono::milliseconds) { return noRetryWait(); };
        screen->showProjects();
        const auto& workspace = *screen->state()._workspace;
        const auto& projects = workspace.isCreator() ? workspace.projects : workspace.personalProjects;
        for (const UploaderProject& project : projects)
            if (project.name == collection) screen->_setProject(project);
        EXPECT_TRUE(screen->state()._selectedProject && screen->state()._selectedProject->name == collection);
        screen->changed();
        if (dropZoneOnly) {
            panel.reset(screen->_uploadDestinationControls(QColor(0xC8, 0xF5, 0x6A)));
            zone = qobject_cast<ui::UploadDropZone*>(panel.get());
        } else {
            panel.reset(screen->_projectAreaWorkspace());
            zone = static_cast<ui::UploadPanel*>(panel.get())->dropZone();
        }
        panel->resize(900, 560);
        panel->show();
        const bool loaded = runTask(screen->_loadStoredFiles());
        EXPECT_TRUE(loaded);
        return screen;
    }

    QString write(const QString& relative, const QByteArray& bytes) {
        const QString path = files.path() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
    QString path(const QString& relative) const { return files.path() + QLatin1Char('/') + relative; }

    // A real drag over the zone and a drop of `paths`.
    void drop(const QStringList& paths) {
        runsBefore = screen->uploadRunState().runsEnded;
        kavro::test::dropFiles(zone, paths, QPoint(zone->width() / 2, 40));
    }

    bool idle() const { return !screen->state()._preparing && !screen->state()._uploading; }
    // Until the run of the last drop has ended.
    bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitUntil(
            [this] { return screen->uploadRunState().runsEnded > runsBefore && idle() && !screen->state()._scanToken; },
            limit);
    }
    // The terms are asked for once per account: the first drop of a test.
    void agreeToTerms() {
        if (agreed) return;
        agreed = true;
        click(QStringLiteral("acceptableUseAgreeButton"));
    }
    // The open skipped-files dialog's title and text; "Continue" closes it.
    std::pair<QString, QString> continuePastSkipped() {
        std::pair<QString, QString> shown{text(QStringLiteral("skippedFilesDialogTitle")),
                                          text(QStringLiteral("skippedFilesText"))};
        click(QStringLiteral("skippedFilesContinueButton"));
        return shown;
    }

    // The data of every call of a callable function, in order.
    std::vector<nlohmann::json> calls(const std::string& function) {
        std::vector<nlohmann::json> out;
        for (const auto& r : standin.control(QString::fromStdString("requests?prefix=/functions/" + function)))
            out.push_back(nlohmann::json::parse(r["body"].get<std::string>())["data"]);
        return out;
    }
    void advanceScanClock(int ms) { standin.control("uploads/scan-clock", {{"advanceMs", ms}}); }
    void refreshScans() {
        runTask(screen->_refreshScans());
        waitUntil([this] { return !screen->state()._scanToken; });
    }

    // The titles and subtitles of the list's rows in view.
    std::vector<std::pair<QString, QString>> listed() {
        std::vector<std::pair<QString, QString>> out;
        for (ui::UploadListRow* row : zone->list()->visibleRows()) out.emplace_back(row->title(), row->subtitle());
        return out;
    }
    // Files left behind in the temporary folder (previews, scratch folders).
    QStringList leftovers() const {
        QStringList left;
        for (const QFileInfo& entry : QDir(tmp.path()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (!entry.fileName().startsWith(QLatin1String("kavro-"))) continue;
            if (entry.isDir()) {
                for (const QString& f : QDir(entry.filePath()).entryList(QDir::Files)) left << entry.fileName() + "/" + f;
            } else {
                left << entry.fileName();
            }
        }
        return left;
    }

    QTemporaryDir tmp;
    QTemporaryDir dataHome;
    QTemporaryDir files;
    QByteArray savedTmp;
    bool agreed = false;
    int runsBefore = 0;
    ui::UploaderWorkspaceScreen* screen = nullptr;
    std::unique_ptr<QWidget> panel;
    ui::UploadDropZone* zone = nullptr;
};

}  // namespace kavro::test
