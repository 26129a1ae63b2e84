#include "kavro_uploader/ui/open_panels.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>

#include "kavro_common/debug_print.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/navigator.h"

namespace kavro::ui {
namespace {

OpenPanelHandler& slot() {
    static OpenPanelHandler handler;
    return handler;
}

QString& lastChosenFolder() {
    static QString folder;
    return folder;
}

bool isFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

// Where a choice leaves the next panel: the folder of the chosen files, or
// the chosen folder itself.
void remember(OpenPanelRequest::Kind kind, const QStringList& chosen) {
    if (chosen.isEmpty()) return;
    const QFileInfo first(chosen.first());
    lastChosenFolder() = kind == OpenPanelRequest::Kind::Folder ? first.absoluteFilePath() : first.absolutePath();
}

QCoro::Task<QStringList> platformPanel(QWidget* parent, OpenPanelRequest request) {
    // The dialog is not deleted on close: its answer is read in `finished`,
    // while it is certainly alive, and it goes once the wait is over. It
    // still goes with its parent, which ends the wait as a cancel.
    QPointer<QFileDialog> dialog = new QFileDialog(parent, request.title, panelStartFolder());
    dialog->setObjectName(QStringLiteral("openPanel"));
    dialog->setWindowModality(Qt::WindowModal);
    switch (request.kind) {
    case OpenPanelRequest::Kind::Files: dialog->setFileMode(QFileDialog::ExistingFiles); break;
    case OpenPanelRequest::Kind::File: {
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (!request.extensions.isEmpty()) {
            QStringList patterns;
            for (const QString& e : request.extensions) patterns << QStringLiteral("*.") + e << QStringLiteral("*.") + e.toUpper();
            dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
        }
        break;
    }
    case OpenPanelRequest::Kind::Folder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        break;
    }

    // The answer outlives the dialog, so the awaiting side always resumes:
    // a wait on the dialog's own signal is dropped when the dialog goes first.
    auto answer = std::make_shared<detail::RouteCompletion>();
    detail::RouteCompletion* answered = answer.get();
    QFileDialog* panel = dialog.data();
    QObject::connect(panel, &QDialog::finished, answered, [answered, panel](int result) {
        answered->complete(result == QDialog::Accepted ? QVariant(panel->selectedFiles()) : QVariant());
    });
    QObject::connect(panel, &QObject::destroyed, answered, [answered] { answered->complete({}); });
    // A screen that nothing may cover (the required update) closes it as a cancel.
    if (Navigator* navigator = Navigator::around(parent)) {
        QObject::connect(navigator, &Navigator::refusingRoutesChanged, panel, [panel](bool refusing) {
            if (refusing) panel->reject();
        });
    }
    panel->open();
    const QVariant chosen = co_await detail::awaitCompletion(answer);
    if (dialog) dialog->deleteLater();
    co_return chosen.toStringList();
}

// The chosen paths; empty when the user cancelled or the panel failed, so
// that every caller returns to where it was.
QCoro::Task<QStringList> ask(QWidget* parent, OpenPanelRequest request) {
    const OpenPanelRequest::Kind kind = request.kind;
    // A panel opens once the key that asked for it is up: a panel of the
    // desktop's own is beyond the application's filter of held keys, and
    // the repeats would press its buttons.
    QPointer<QWidget> from(parent);
    co_await HeldKeys::instance()->actionKeysUp();
    if (!from) co_return QStringList{};
    // Nothing opens over a screen that refuses routes, whatever work below
    // it asks.
    if (const Navigator* navigator = Navigator::around(parent); navigator && navigator->isRefusingRoutes())
        co_return QStringList{};
    QStringList chosen;
    try {
        if (slot()) {
            QCoro::Task<QStringList> answering = slot()(parent, std::move(request));
            chosen = co_await std::move(answering);
        } else {
            QCoro::Task<QStringList> answering = platformPanel(parent, std::move(request));
            chosen = co_await std::move(answering);
        }
    } catch (...) {
        debugPrint(QStringLiteral("The open panel failed: ") + _cleanError(std::current_exception()));
        co_return QStringList{};
    }
    chosen.removeAll(QString());
    remember(kind, chosen);
    co_return chosen;
}

}  // namespace

QString panelStartFolder() {
    if (isFolder(lastChosenFolder())) return lastChosenFolder();
    const QString home = QDir::homePath();
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures != home && isFolder(pictures)) return pictures;
    return home;
}

void forgetChosenFolder() { lastChosenFolder().clear(); }

QCoro::Task<QStringList> chooseFiles(QWidget* parent, QString title) {
    OpenPanelRequest request{OpenPanelRequest::Kind::Files, std::move(title), {}};
    co_return co_await ask(parent, std::move(request));
}

QCoro::Task<std::optional<QString>> chooseFile(QWidget* parent, QString title, QStringList extensions) {
    OpenPanelRequest request{OpenPanelRequest::Kind::File, std::move(title), std::move(extensions)};
    const QStringList chosen = co_await ask(parent, std::move(request));
    if (chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) {
    OpenPanelRequest request{OpenPanelRequest::Kind::Folder, std::move(title), {}};
    const QStringList chosen = co_await ask(parent, std::move(request));
    if (chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

void setOpenPanelHandler(OpenPanelHandler handler) { slot() = std::move(handler); }

}  // namespace kavro::ui
