#pragma once
// The sharing screens under test: a navigator frame over the stand-in with
// signed-in accounts, and helpers that wait for widgets and drive them.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

#include "kavro_uploader/tests/workspace_fixture.h"
#include "kavro_uploader/ui/navigator.h"
#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"

namespace kavro::test {

class SharingScreens : public WorkspaceOperations {
protected:
    SharingScreens() {
        first = new QWidget;
        navigator.setFirst(first);
        navigator.resize(1000, 860);
        navigator.show();
    }

    template <typename T = QWidget>
    T* waitFor(const QString& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limit.count()) {
            if (T* w = visible<T>(name)) return w;
            spinFor(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "never shown: " << name.toStdString();
        return nullptr;
    }

    // The visible widget named `name` inside the top route (or the frame), or none.
    template <typename T = QWidget>
    T* visible(const QString& name) {
        QWidget* scope = navigator.top() ? static_cast<QWidget*>(navigator.top()) : static_cast<QWidget*>(&navigator);
        for (T* w : scope->findChildren<T*>(name))
            if (w->isVisibleTo(&navigator)) return w;
        return nullptr;
    }

    // Every visible widget named `name` inside the top route, in creation order.
    template <typename T = QWidget>
    QList<T*> visibleAll(const QString& name) {
        QList<T*> out;
        QWidget* scope = navigator.top() ? static_cast<QWidget*>(navigator.top()) : static_cast<QWidget*>(&navigator);
        for (T* w : scope->findChildren<T*>(name))
            if (w->isVisibleTo(&navigator)) out << w;
        return out;
    }

    // Closes what a test left open while its results still exist.
    void TearDown() override {
        navigator.popToFirst();
        spinFor(std::chrono::milliseconds(20));
    }

    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return kavro::test::waitUntil(condition, limit, std::chrono::milliseconds(5));
    }

    // A label's text, or the text property of a widget that draws its own.
    QString text(const QString& name) {
        QWidget* shown = waitFor(name);
        if (auto* label = qobject_cast<QLabel*>(shown)) return label->text();
        return shown ? shown->property("text").toString() : QString();
    }

    void click(const QString& name) {
        QAbstractButton* b = waitFor<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        ASSERT_TRUE(waitUntil([b] { return b->isEnabled(); })) << name.toStdString() << " stays disabled";
        // Clicks go through the window like a user's: scroll into view, once laid out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (QWidget* w = b->parentWidget(); w; w = w->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
                scroll->ensureWidgetVisible(b);
                break;
            }
        }
        ASSERT_TRUE(kavro::test::clickWhenLaidOut(b)) << name.toStdString();
    }

    // Waits until the top route is the one named `name`.
    bool topIs(const QString& name) {
        return waitUntil([&] { return navigator.top() && navigator.top()->objectName() == name; });
    }

    // Answers the confirmation dialog on top.
    void confirm(bool yes) {
        ASSERT_TRUE(waitUntil([&] { return visible<QAbstractButton>(QStringLiteral("confirmButton")) != nullptr; }));
        click(yes ? QStringLiteral("confirmButton") : QStringLiteral("cancelButton"));
    }

    void faultOnce(const std::string& function, int status, const std::string& message) {
        standin.control("faults", {{"method", "POST"},
                                   {"path", "/functions/" + function},
                                   {"status", status},
                                   {"body", Json({{"error", {{"message", message}, {"status", "FAILED_PRECONDITION"}}}}).dump()}});
    }

    ui::Navigator navigator;
    QWidget* first = nullptr;
};

// Collects a pushed route's result without blocking the test.
template <typename T>
struct Awaited {
    bool done = false;
    T value{};
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, Awaited<T>* out) {
    out->value = co_await std::move(task);
    out->done = true;
}

}  // namespace kavro::test
