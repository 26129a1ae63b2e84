// The main window's size rule and its centring.
#include <gtest/gtest.h>

#include "host/window_size.h"

using namespace kavro::host;

TEST(WindowSize, TheVisibleAreaAtMost1600By1200AndNeverBelowTheSmallest) {
    const QSize smallest(800, 600);
    const std::vector<std::pair<std::optional<QRect>, QSize>> cases = {
        {QRect(0, 0, 1440, 875), QSize(1440, 875)},
        {QRect(0, 0, 2560, 1415), QSize(1600, 1200)},
        {std::nullopt, QSize(1600, 1200)},  // no screen at all
        {QRect(0, 0, 1600, 1200), QSize(1600, 1200)},
        {QRect(0, 0, 1200, 1920), QSize(1200, 1200)},  // each side on its own
        {QRect(1920, 30, 1920, 1050), QSize(1600, 1050)},
        {QRect(0, 0, 800, 600), QSize(800, 600)},
        {QRect(0, 0, 640, 480), QSize(800, 600)},   // a smaller screen
        {QRect(0, 0, 1024, 552), QSize(1024, 600)},  // each side on its own
    };
    for (const auto& [area, size] : cases) EXPECT_EQ(contentSizeFor(area, smallest), size);
}

TEST(WindowSize, CentredInTheVisibleArea) {
    EXPECT_EQ(centredOrigin(QRect(0, 0, 1440, 875), QSize(1440, 875)), QPoint(0, 0));
    EXPECT_EQ(centredOrigin(QRect(0, 0, 2560, 1415), QSize(1600, 1200)), QPoint(480, 107));
    // A second screen, below a top panel.
    EXPECT_EQ(centredOrigin(QRect(1920, 30, 1920, 1050), QSize(1600, 1050)), QPoint(2080, 30));
    // Larger than the area: from its top left, the title bar on screen.
    EXPECT_EQ(centredOrigin(QRect(0, 24, 640, 456), QSize(800, 600)), QPoint(0, 24));
    EXPECT_EQ(centredOrigin(QRect(0, 0, 1024, 552), QSize(1024, 600)), QPoint(0, 0));
}
