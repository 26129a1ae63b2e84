#pragma once
// The platform's open panels (several files, one file of given extensions,
// one folder), awaited without a nested event loop. Every wait ends: with
// the choice, or empty as a cancel (also when the panel's parent goes away,
// the panel fails, or the window's navigator starts refusing routes, which
// also keeps any panel from opening). Replaceable so that tests answer them
// without a real dialog.
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <functional>
#include <optional>

class QWidget;

namespace kavro::ui {

struct OpenPanelRequest {
    enum class Kind { Files, File, Folder };
    Kind kind = Kind::Files;
    QString title;
    QStringList extensions;  // File only: lower-case extensions without the dot; empty allows any
};

// The chosen paths; empty when the user cancelled. Files and File return
// files, Folder returns one folder.
using OpenPanelHandler = std::function<QCoro::Task<QStringList>(QWidget* parent, OpenPanelRequest request)>;

QCoro::Task<QStringList> chooseFiles(QWidget* parent, QString title);
QCoro::Task<std::optional<QString>> chooseFile(QWidget* parent, QString title, QStringList extensions);
QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title);

// Replaces the panels (an empty function restores the platform's).
void setOpenPanelHandler(OpenPanelHandler handler);

// Where the next panel opens: the last folder chosen in this run (the
// folder of chosen files, or a chosen folder) while it exists, else the
// user's Pictures folder where it exists, else the home folder.
QString panelStartFolder();
// Forgets the last chosen folder (tests).
void forgetChosenFolder();

}  // namespace kavro::ui
