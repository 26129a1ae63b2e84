/*
 * Test entry point: sets up crash tracing first, then defaults Qt to the offscreen platform before
 * QApplication reads that variable.
 */
#include <QApplication>
#include <gtest/gtest.h>

#include "testsupport/crash_trace.h"

int main(int argc, char** argv) {
    kavro::test::traceCrashes();
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                  : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
