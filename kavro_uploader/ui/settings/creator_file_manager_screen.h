#pragma once
// The file manager of one collection: its active files and its Trash. Files
// move to Trash (an original optionally with its matching Signature Edits),
// "Move all to Trash" sends every file under one notification group, and
// Trash entries are restored, deleted for good or emptied together.
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/navigator.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTabBar;

namespace kavro::ui {

class LazyRowList;
class PendingAddress;

struct _CreatorFileManagerScreenState {
    std::vector<DesktopDownloadFile> files;
    std::vector<CreatorTrashItem> trash;
    bool loading = true;
    // A file's id while it moves to Trash, an entry's id while it is restored
    // or deleted, "move-all" and "empty-trash" for the two whole-list actions.
    QSet<QString> busyKeys;
    std::optional<QString> error;
};

class _CreatorFileManagerScreen : public Route {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    _CreatorFileManagerScreen(std::shared_ptr<CreatorBackend> backend, UploaderProject project,
                              QWidget* parent = nullptr);

    const _CreatorFileManagerScreenState& state() const { return state_; }
    // Tests set a fixed time (days left, notification group ids).
    void setClock(Clock clock) { clock_ = std::move(clock); }

    QCoro::Task<void> _load();
    QCoro::Task<void> _moveToTrash(DesktopDownloadFile file);
    QCoro::Task<void> _moveAllToTrash();
    QCoro::Task<void> _restore(CreatorTrashItem item);
    QCoro::Task<void> _deletePermanently(CreatorTrashItem item);
    QCoro::Task<void> _emptyTrash();

    static QString _categoryLabel(const QString& category);
    // Whole days from `now` until `expiresAt`, truncated, kept within 0..30.
    static int _daysLeft(const QDateTime& expiresAt, const QDateTime& now);
    // The files "Move all to Trash" sends, in list order: every original and
    // every other file whose base name matches no original's.
    static std::vector<DesktopDownloadFile> _filesToMoveAll(const std::vector<DesktopDownloadFile>& files);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void renderFiles();
    void renderTrash();
    QWidget* makeFileRow(int index, QWidget* parent);
    QWidget* makeTrashRow(int index, QWidget* parent);
    void setBusy(const QString& key, bool busy);
    void setError(std::optional<QString> error);
    QDateTime now() const;
    void run(QCoro::Task<void> task, const char* label);

    std::shared_ptr<CreatorBackend> backend_;
    UploaderProject project_;
    _CreatorFileManagerScreenState state_;
    RunMarker loads_;
    Clock clock_;
    bool started_ = false;
    std::map<QString, std::shared_ptr<PendingAddress>> thumbnailUrls_;  // file id → its thumbnail's address

    QTabBar* tabs_ = nullptr;
    QLabel* errorBand_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* progress_ = nullptr;
    QStackedWidget* tabPages_ = nullptr;
    QLabel* filesEmpty_ = nullptr;
    QPushButton* moveAll_ = nullptr;
    LazyRowList* fileList_ = nullptr;
    QPushButton* emptyTrash_ = nullptr;
    QLabel* trashEmpty_ = nullptr;
    LazyRowList* trashList_ = nullptr;
};

// Pushes the file manager of `project` above `from` and completes when it
// has closed (the caller then reloads its workspace).
QCoro::Task<void> openCreatorFileManager(QWidget* from, std::shared_ptr<CreatorBackend> backend,
                                         UploaderProject project);

}  // namespace kavro::ui
