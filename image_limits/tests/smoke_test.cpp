/*
 * Checks that looking up a decoder for empty input yields null.
 */
#include <gtest/gtest.h>
#include "image_limits/decoder.h"
TEST(Smoke, Nothing) { EXPECT_EQ(kavro::findDecoderForData({}), nullptr); }
