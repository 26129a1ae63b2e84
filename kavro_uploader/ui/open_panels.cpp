#include "kavro_uploader/ui/open_panels.h"

#include <QFileDialog>
#include <QPointer>
#include <QCoroSignal>

namespace kavro::ui {
namespace {

OpenPanelHandler& slot() {
    static OpenPanelHandler handler;
    return handler;
}

QCoro::Task<QStringList> platformPanel(QWidget* parent, OpenPanelRequest request) {
    QPointer<QFileDialog> dialog = new QFileDialog(parent, request.title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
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
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog || result != QDialog::Accepted) co_return QStringList{};
    co_return dialog->selectedFiles();
}

QCoro::Task<QStringList> ask(QWidget* parent, OpenPanelRequest request) {
    if (slot()) co_return co_await slot()(parent, std::move(request));
    co_return co_await platformPanel(parent, std::move(request));
}

}  // namespace

QCoro::Task<QStringList> chooseFiles(QWidget* parent, QString title) {
    OpenPanelRequest request{OpenPanelRequest::Kind::Files, std::move(title), {}};
    co_return co_await ask(parent, std::move(request));
}

QCoro::Task<std::optional<QString>> chooseFile(QWidget* parent, QString title, QStringList extensions) {
    OpenPanelRequest request{OpenPanelRequest::Kind::File, std::move(title), std::move(extensions)};
    const QStringList chosen = co_await ask(parent, std::move(request));
    if (chosen.isEmpty() || chosen.first().isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) {
    OpenPanelRequest request{OpenPanelRequest::Kind::Folder, std::move(title), {}};
    const QStringList chosen = co_await ask(parent, std::move(request));
    if (chosen.isEmpty() || chosen.first().isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

void setOpenPanelHandler(OpenPanelHandler handler) { slot() = std::move(handler); }

}  // namespace kavro::ui
