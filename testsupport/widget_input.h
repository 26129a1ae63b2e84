#pragma once
// Input the way a user gives it: a button is pressed only once it can be hit,
// files arrive by a drag that enters before it drops.

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QStringList>
#include <QUrl>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTest>
#include <chrono>

#include "testsupport/run_task.h"

namespace kavro::test {

// A widget shown a moment ago keeps the size it had while hidden (often no
// height) until its parent's layout request is handled, and a click outside
// a button's area does nothing. A user cannot click before that frame; a
// test can, so it waits for the layout. Answers whether the click was given.
inline bool clickWhenLaidOut(QAbstractButton* button, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QPointer<QAbstractButton> target(button);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!waitUntil([&] { return target && !target->rect().isEmpty(); }, limit, std::chrono::milliseconds(5)))
        return false;
    QTest::mouseClick(target, Qt::LeftButton);
    return true;
}

// How a failed check names a widget: its object name, else its class.
inline QString widgetName(const QWidget* w) {
    if (!w) return QStringLiteral("(nothing)");
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

// The name of the control that has the keyboard, as widgetName gives it.
inline QString focusedName() { return widgetName(QApplication::focusWidget()); }

// Drops local `paths` on `target` at `at` as a file manager does: a drag
// entering first, then the drop.
inline void dropFiles(QWidget* target, const QStringList& paths, QPoint at) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
}

}  // namespace kavro::test
