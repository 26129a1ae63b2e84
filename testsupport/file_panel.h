#pragma once
// The real open panel (Qt's file dialog), driven as a user drives it: found
// among the application's windows once it shows, a path typed into its name
// field, its accept or cancel button pressed.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <chrono>

#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"

namespace kavro::test {

// The open panel on screen, once it shows; none when it never does.
inline QFileDialog* waitForFilePanel(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QFileDialog* found = nullptr;
    waitUntil(
        [&found] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* panel = qobject_cast<QFileDialog*>(w); panel && panel->isVisible()) {
                    found = panel;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// Whether an open panel is on screen right now.
inline bool filePanelShown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<QFileDialog*>(w); panel && panel->isVisible()) return true;
    return false;
}

namespace detail {

// A user's click arrives while the event loop runs, never between two of its
// runs: what the click causes (a dialog deleting itself later, a queued
// answer) is ordered as it is for a user.
inline bool clickFromTheEventLoop(QAbstractButton* button) {
    if (!button) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!waitUntil([button] { return !button->rect().isEmpty(); })) return false;
    bool clicked = false;
    QTimer::singleShot(0, button, [button, &clicked] {
        QTest::mouseClick(button, Qt::LeftButton);
        clicked = true;
    });
    return waitUntil([&clicked] { return clicked; });
}

inline QAbstractButton* panelButton(QFileDialog* panel, QDialogButtonBox::ButtonRole role) {
    auto* box = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    if (!box) return nullptr;
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == role) return button;
    return nullptr;
}

// Types `text` into the name field and presses the accept button.
inline bool typeAndAccept(QFileDialog* panel, const QString& text) {
    auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QAbstractButton* accept = panelButton(panel, QDialogButtonBox::AcceptRole);
    if (!name || !accept) return false;
    name->setText(text);
    if (!waitUntil([accept] { return accept->isEnabled(); })) return false;
    return clickFromTheEventLoop(accept);
}

}  // namespace detail

// Chooses `paths` (files, or one folder) by typing them, quoted when there
// are several.
inline bool chooseInFilePanel(QFileDialog* panel, const QStringList& paths) {
    if (!panel || paths.isEmpty()) return false;
    if (paths.size() == 1) return detail::typeAndAccept(panel, paths.first());
    QStringList quoted;
    for (const QString& path : paths) quoted << QLatin1Char('"') + path + QLatin1Char('"');
    return detail::typeAndAccept(panel, quoted.join(QLatin1Char(' ')));
}

// Goes into `folder` in a panel for files: the folder typed and accepted.
inline bool goToFolderInFilePanel(QFileDialog* panel, const QString& folder) {
    if (!panel || !detail::typeAndAccept(panel, folder)) return false;
    return waitUntil([&] { return QFileInfo(panel->directory().absolutePath()) == QFileInfo(folder); });
}

// Presses the panel's cancel button.
inline bool cancelFilePanel(QFileDialog* panel) {
    QAbstractButton* cancel = panel ? detail::panelButton(panel, QDialogButtonBox::RejectRole) : nullptr;
    return cancel && detail::clickFromTheEventLoop(cancel);
}

// The same from the keyboard: `path` typed into the name field and Return
// there, or Escape.
inline bool chooseInFilePanelByKeys(QFileDialog* panel, const QString& path) {
    auto* name = panel ? panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
    if (!name || !waitUntil([&] { return QApplication::activeWindow() == panel; })) return false;
    name->setFocus(Qt::TabFocusReason);
    name->setText(path);
    QTest::keyClick(name, Qt::Key_Return);
    return true;
}
inline bool escapeFilePanel(QFileDialog* panel) {
    if (!panel || !waitUntil([&] { return QApplication::activeWindow() == panel; })) return false;
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel, Qt::Key_Escape);
    return true;
}

}  // namespace kavro::test
