// The main window's size rule and its centring.
#include <gtest/gtest.h>

#include "host/window_size.h"

using namespace kavro::host;

TEST(WindowSize, TheVisibleAreaAtMost1600By1200) {
    const std::vector<std::pair<std::optional<QRect>, QSize>> cases = {
        {QRect(0, 0, 1440, 875), QSize(1440, 875)},
        {QRect(0, 0, 2560, 1415), QSize(1600, 1200)},
        {std::nullopt, QSize(1600, 1200)},  // no screen at all
        {QRect(0, 0, 1600, 1200), QSize(1600, 1200)},
        {QRect(0, 0, 1200, 1920), QSize(1200, 1200)},  // each side on its own
        {QRect(1920, 30, 1920, 1050), QSize(1600, 1050)},
    };
    for (const auto& [area, size] : cases) EXPECT_EQ(contentSizeFor(area), size);
}

TEST(WindowSize, CentredInTheVisibleArea) {
    EXPECT_EQ(centredOrigin(QRect(0, 0, 1440, 875), QSize(1440, 875)), QPoint(0, 0));
    EXPECT_EQ(centredOrigin(QRect(0, 0, 2560, 1415), QSize(1600, 1200)), QPoint(480, 107));
    // A second screen, below a top panel.
    EXPECT_EQ(centredOrigin(QRect(1920, 30, 1920, 1050), QSize(1600, 1050)), QPoint(2080, 30));
}
