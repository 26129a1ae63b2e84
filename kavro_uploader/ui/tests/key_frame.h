#pragma once
// Keys on dialogs and pages a test builds itself: a navigator in a window of
// its own, active, as the user sees it, named controls added to them, and
// keys delivered to a window as the platform delivers them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "kavro_uploader/ui/navigator.h"
#include "testsupport/run_task.h"

namespace kavro::test {

struct KeyFrame {
    QWidget window;
    ui::Navigator* navigator = new ui::Navigator;
    KeyFrame() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(navigator);
        navigator->setFirst(new QWidget);
        window.resize(800, 600);
        window.show();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    ~KeyFrame() {
        navigator->popToFirst();
        spinFor(std::chrono::milliseconds(5));
    }
};

// A key event as the platform's server sends it: its time stamp, and
// whether Qt marked it as a repeat.
struct Key {
    QEvent::Type type;
    quint64 at;
    bool marked;
};

// To the window, as the platform delivers a key; each key its own key code.
inline void deliver(QWindow* window, Qt::Key key, const Key& k) {
    const QString text = key == Qt::Key_Space    ? QStringLiteral(" ")
                         : key == Qt::Key_Return ? QStringLiteral("\r")
                         : key == Qt::Key_A      ? QStringLiteral("a")
                                                 : QString();
    QKeyEvent event(k.type, key, Qt::NoModifier, quint32(key & 0xff) + 8, 0, 0, text, k.marked);
    event.setTimestamp(k.at);
    QApplication::sendEvent(window, &event);
}

// `w`, named `name`, at the end of `parent`'s layout.
template <typename T>
T* add(QWidget* parent, T* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    parent->layout()->addWidget(w);
    return w;
}

}  // namespace kavro::test
