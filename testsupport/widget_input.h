#pragma once
// Input the way a user gives it: a button is pressed only once it can be hit.

#include <QAbstractButton>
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

}  // namespace kavro::test
