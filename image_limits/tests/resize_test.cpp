/*
 * Checks the resize, rotation, flip and square-crop functions on small frames whose results can be
 * worked out by hand, and on generated gradients. Orientation is mostly tested by equivalence: an
 * operation on a tagged image must give the same bytes as that operation on the image
 * bakeOrientation returns. Such tests don't say what the right pixels are, so the kernel, rotation
 * and crop tests add exact values.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "image_limits/resize.h"

using namespace kavro;

namespace {
// An orientation of 0 leaves the image without the tag.
Image tagged(Frame f, int orientation) {
    Image image = fixtures::imageOf(std::move(f));
    if (orientation) image.exif.setOrientation(orientation);
    return image;
}
// Sizes are compared before the bytes, so memcmp never reads past the shorter buffer.
bool samePixels(const Frame& a, const Frame& b) {
    return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
           std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0;
}
}  // namespace

TEST(CopyResize, ReadsThroughTheOrientationInsteadOfBakingFirst) {
    const Image photo = tagged(fixtures::gradient(4000, 3000), 6);
    const Image small = copyResize(photo, 400, std::nullopt);
    // Orientation 6 swaps the sides, so the upright photo is 3000 × 4000. A width of 400 then
    // gives a height of 4000 × 400 / 3000 = 533.3, kept as 533.
    EXPECT_EQ(small.width(), 400);
    EXPECT_EQ(small.height(), 533);
    EXPECT_FALSE(small.exif.orientation());

    // At an unchanged size with orientation 1 the resize must hand back the source pixels exactly.
    EXPECT_TRUE(samePixels(copyResize(tagged(fixtures::gradient(4000, 3000), 1), 4000, 3000).frame(),
                           fixtures::gradient(4000, 3000)));
    // 3000 × 4000 is the upright size, so nothing is scaled and only the turn is left to compare.
    const Image upright = copyResize(photo, 3000, 4000);
    EXPECT_TRUE(samePixels(upright.frame(), bakeOrientation(photo).frame()));
}

TEST(CopyResize, EveryOrientationAndKernelMatchesResizingTheBakedImage) {
    // The sides differ and are both odd, so swapped axes or a mirror offset that is wrong by one
    // change the result.
    const Frame picture = fixtures::gradient(37, 23, 4);
    for (auto interpolation : {Interpolation::nearest, Interpolation::linear, Interpolation::cubic, Interpolation::average}) {
        for (int o = 1; o <= 8; ++o) {
            const Image source = tagged(picture, o);
            const Image baked = bakeOrientation(source);
            // A 0 stands for a side that is not given. The three cases fix the width, fix the
            // height while enlarging, and force a square that ignores the proportions.
            for (auto [w, h] : {std::pair{11, 0}, std::pair{0, 50}, std::pair{9, 9}}) {
                std::optional<int> width = w ? std::optional<int>(w) : std::nullopt;
                std::optional<int> height = h ? std::optional<int>(h) : std::nullopt;
                SCOPED_TRACE(testing::Message() << "orientation " << o << " kernel " << int(interpolation) << " " << w << "x" << h);
                EXPECT_TRUE(samePixels(copyResize(source, width, height, interpolation).frame(),
                                       copyResize(baked, width, height, interpolation).frame()));
            }
        }
    }
}

TEST(CopyResize, KernelsAtTheEdges) {
    // Average over 3 × 1 to 2 × 1: boxes {0} and {1, 2}.
    Frame row = Frame::make(3, 1, 1);
    row.pixels[0] = 10;
    row.pixels[1] = 20;
    row.pixels[2] = 31;
    const Image averaged = copyResize(fixtures::imageOf(row), 2, 1);
    EXPECT_EQ(averaged.frame().pixels[0], 10);
    // (20 + 31) / 2 is 25.5, and the average drops the fraction.
    EXPECT_EQ(averaged.frame().pixels[1], 25);

    // Cubic at the left edge: the tap at column −1 reads the centre pixel.
    Frame line = Frame::make(4, 1, 1);
    for (int i = 0; i < 4; ++i) line.pixels[std::size_t(i)] = std::uint8_t(100 + 10 * i);
    const Image cubic = copyResize(fixtures::imageOf(line), 8, 1, Interpolation::cubic);
    // Doubling the width steps through the source by half a column, so even output columns land on
    // a source pixel and odd ones halfway between two.
    EXPECT_EQ(cubic.frame().pixels[0], 100);
    // Weights of −1, 9, 9 and −1 sixteenths give (−100 + 900 + 990 − 120) / 16 = 104.375, stored
    // as 104.
    EXPECT_EQ(cubic.frame().pixels[1], 104);  // p0 = p1 = 100, p2 = 110, p3 = 120 at t = 0.5
}

// The box average is the exact truncated quotient. Multiplying the sum by a
// rounded 1 / area instead turns a flat area of 255 into 254 for 20 box
// sizes up to 400 pixels (7 × 7 among them), and 1 into 0.
TEST(CopyResize, AverageKeepsFlatAreasExact) {
    for (const int value : {1, 128, 255}) {
        for (const int side : {7, 14}) {
            SCOPED_TRACE(std::to_string(value) + " over " + std::to_string(side) + " × 7");
            Frame flat = Frame::make(side, 7, 1);
            std::fill_n(flat.pixels.data(), flat.pixels.size(), std::uint8_t(value));
            // The whole frame is one box of 49 or 98 pixels. For 255 over 7 × 7 the sum is 12495,
            // and 12495 / 49 is 255 again.
            const Image averaged = copyResize(fixtures::imageOf(flat), 1, 1);
            EXPECT_EQ(averaged.frame().pixels[0], value);
        }
    }
}

TEST(CopyResize, LargeBoxesAndThinImages) {
    // 4200 × 4200 white to one pixel: the box sum needs more than 32 bits.
    Frame white = Frame::make(4200, 4200, 1);
    std::memset(white.pixels.data(), 255, white.pixels.size());
    // The sum is 17,640,000 × 255 = 4,498,200,000, above the 32-bit limit of 4,294,967,295. A
    // wrapped sum would come out far darker.
    const Image one = copyResize(fixtures::imageOf(std::move(white)), 1, 1);
    EXPECT_EQ(one.frame().pixels[0], 255);

    // A side that rounds to 0 becomes 1.
    const Image thin = copyResize(fixtures::imageOf(fixtures::gradient(1000, 1)), 10, std::nullopt);
    // The computed height is 1 × 10 / 1000 = 0.01, which would otherwise leave an image without
    // rows.
    EXPECT_EQ(thin.width(), 10);
    EXPECT_EQ(thin.height(), 1);
    const Image tall = copyResize(fixtures::imageOf(fixtures::gradient(1, 1000)), std::nullopt, 10);
    EXPECT_EQ(tall.width(), 1);
    // Only a computed side is raised to 1; a 0 asked for by the caller is an error.
    EXPECT_THROW(copyResize(fixtures::imageOf(fixtures::gradient(4, 4)), std::nullopt, 0), ImageError);
}

TEST(CopyResize, PalettesUseNearestAndSixteenBitImagesAreBakedFirst) {
    Frame indexed = Frame::make(4, 1, 1);
    indexed.paletteChannels = 3;
    indexed.palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    for (int i = 0; i < 4; ++i) indexed.pixels[std::size_t(i)] = std::uint8_t(i);
    // These pixels are palette indices, and a blend of two indices would name an unrelated colour.
    // Halving therefore picks columns 0 and 2 unchanged.
    const Image halved = copyResize(fixtures::imageOf(indexed), 2, 1);
    EXPECT_TRUE(halved.frame().hasPalette());
    EXPECT_EQ(halved.frame().pixels[0], 0);
    EXPECT_EQ(halved.frame().pixels[1], 2);

    const Image deep = tagged(fixtures::gradient(30, 20, 3, 16), 8);
    const Image resized = copyResize(deep, 10, std::nullopt);
    EXPECT_EQ(resized.frame().bitsPerChannel, 16);
    // Orientation 8 makes the 30 × 20 frame 20 × 30 upright, so a width of 10 gives a height of
    // 15.
    EXPECT_EQ(resized.width(), 10);
    EXPECT_EQ(resized.height(), 15);
    EXPECT_FALSE(resized.exif.orientation());
    EXPECT_TRUE(samePixels(resized.frame(), copyResize(bakeOrientation(deep), 10, std::nullopt).frame()));
}

TEST(PixelTransforms, RotationsAndFlips) {
    Frame f = Frame::make(3, 2, 1);
    for (int i = 0; i < 6; ++i) f.pixels[std::size_t(i)] = std::uint8_t(i);  // rows: 0 1 2 / 3 4 5
    // Turning swaps the sides to 2 × 3. The left column read upwards, 3 0, becomes the top row.
    // The expected lists read the buffer straight through, so they also rely on rows without
    // padding.
    const Frame cw = rotateClockwise(f);
    EXPECT_EQ(std::vector<int>(cw.pixels.data(), cw.pixels.data() + 6), (std::vector<int>{3, 0, 4, 1, 5, 2}));
    // Here the right column read downwards, 2 5, becomes the top row.
    const Frame ccw = rotateCounterClockwise(f, 3);
    EXPECT_EQ(std::vector<int>(ccw.pixels.data(), ccw.pixels.data() + 6), (std::vector<int>{2, 5, 1, 4, 0, 3}));
    const Frame half = rotateHalf(f);
    EXPECT_EQ(std::vector<int>(half.pixels.data(), half.pixels.data() + 6), (std::vector<int>{5, 4, 3, 2, 1, 0}));
    Frame flipped = f;
    // The flips work in place, unlike the rotations, which return a new frame.
    flipHorizontal(flipped);
    EXPECT_EQ(std::vector<int>(flipped.pixels.data(), flipped.pixels.data() + 6), (std::vector<int>{2, 1, 0, 5, 4, 3}));
    Frame two = Frame::make(2, 2, 3);
    for (int i = 0; i < 12; ++i) two.pixels[std::size_t(i)] = std::uint8_t(i);
    // The four pixels change places but each keeps its channel order: the result starts with 9 10
    // 11, not 11 10 9.
    flipBoth(two);
    EXPECT_EQ(std::vector<int>(two.pixels.data(), two.pixels.data() + 12), (std::vector<int>{9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2}));
}

TEST(CropSquare, TakesTheCentredSquareOfTheUprightImage) {
    Frame f = Frame::make(5, 3, 1);
    for (int i = 0; i < 15; ++i) f.pixels[std::size_t(i)] = std::uint8_t(i);  // rows 0-4 / 5-9 / 10-14
    // The side is the shorter one, 3, and the crop starts at column (5 − 3) / 2 = 1.
    const Image square = copyCropSquare(fixtures::imageOf(f));
    EXPECT_EQ(std::vector<int>(square.frame().pixels.data(), square.frame().pixels.data() + 9),
              (std::vector<int>{1, 2, 3, 6, 7, 8, 11, 12, 13}));
    // Tagged 6 the upright image is 3 × 5: the square comes from its middle rows.
    const Image turned = copyCropSquare(tagged(f, 6));
    EXPECT_EQ(turned.width(), 3);
    EXPECT_FALSE(turned.exif.orientation());
    // Cropping before turning must pick the same square as turning first.
    EXPECT_TRUE(samePixels(turned.frame(), copyCropSquare(bakeOrientation(tagged(f, 6))).frame()));
    const Image thumb = copyResizeCropSquare(fixtures::imageOf(fixtures::gradient(400, 300)), 64);
    // The 4:3 source is cropped, not squeezed, so both sides equal the requested 64.
    EXPECT_EQ(thumb.width(), 64);
    EXPECT_EQ(thumb.height(), 64);
}
