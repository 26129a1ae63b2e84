#pragma once
// Keys on dialogs and pages a test builds itself: a navigator in a window of
// its own, active, as the user sees it, and named controls added to them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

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

// `w`, named `name`, at the end of `parent`'s layout.
template <typename T>
T* add(QWidget* parent, T* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    parent->layout()->addWidget(w);
    return w;
}

}  // namespace kavro::test
