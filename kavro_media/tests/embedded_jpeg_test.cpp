/*
 * Feeds hand-built byte streams to inspectDisplayJpeg, which walks one JPEG from a given start,
 * and to largestDisplayJpeg, which searches a whole buffer. The streams have a JPEG's marker
 * structure but no tables, so they test structure, frame limits and the amount of work, not
 * decoding. A search result points into the searched buffer, which must outlive it and not be
 * resized meanwhile. Random filler is seeded, so runs repeat.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <vector>

#include "kavro_media/embedded_jpeg.h"
#include "kavro_media/tests/byte_view.h"

using namespace kavro;

namespace {

// The length field counts its own two bytes but not the marker: a 9-byte payload gets length 11.
// It has 16 bits, so a payload may hold at most 65,533 bytes.
ByteVec segment(std::uint8_t marker, ByteVec payload) {
    ByteVec s = {0xFF, marker, std::uint8_t((payload.size() + 2) >> 8), std::uint8_t(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// A structurally complete JPEG: SOI, a frame header, one scan with
// `stuffed` FF 00 pairs in its data, EOI.
ByteVec craftedJpeg(int w, int h, std::uint8_t frame = 0xC0, int stuffed = 1) {
    ByteVec j = {0xFF, 0xD8};
    auto sof = segment(frame, {8, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8), std::uint8_t(w), 1, 1, 0x11, 0});
    auto sos = segment(0xDA, {1, 1, 0, 0, 63, 0});
    j.insert(j.end(), sof.begin(), sof.end());
    j.insert(j.end(), sos.begin(), sos.end());
    for (int i = 0; i < stuffed; ++i) j.insert(j.end(), {0x12, 0xFF, 0x00});
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

}  // namespace

TEST(InspectDisplayJpeg, FrameLimitsAndFrameTypes) {
    struct Case {
        int w, h;
        std::uint8_t frame;
        bool ok;
    } cases[] = {
        {40000, 3000, 0xC0, true}, {40001, 10, 0xC0, false}, {12000, 10001, 0xC0, false}, {640, 480, 0xC2, true},
        {640, 480, 0xC3, false},   {640, 480, 0xC9, false},  {640, 480, 0xC1, false},     {0, 480, 0xC0, false},
    };
    // 40000x3000 is exactly 120,000,000 pixels and passes, so both limits are inclusive;
    // 12000x10001 is 12,000 pixels over.
    for (const auto& c : cases) {
        const ByteVec j = craftedJpeg(c.w, c.h, c.frame);
        auto found = inspectDisplayJpeg(view(j), 0);
        EXPECT_EQ(found.has_value(), c.ok) << c.w << "x" << c.h << " frame " << int(c.frame);
        if (found) {
            EXPECT_EQ(found->end, std::int64_t(j.size()));
            EXPECT_EQ(found->width, c.w);
        }
    }
}

TEST(InspectDisplayJpeg, StructureAndStepLimit) {
    const ByteVec j = craftedJpeg(64, 64);
    EXPECT_FALSE(inspectDisplayJpeg(view(ByteVec(j.begin(), j.end() - 1)), 0)) << "no end marker";
    EXPECT_FALSE(inspectDisplayJpeg(view(j), 1));
    ByteVec offset = {1, 2, 3};
    offset.insert(offset.end(), j.begin(), j.end());
    EXPECT_EQ(inspectDisplayJpeg(view(offset), 3)->start, 3);
    ByteVec restart = craftedJpeg(64, 64);
    // Goes in ahead of the two end marker bytes. D3 as the first restart marker is out of sequence
    // and is still accepted.
    restart.insert(restart.end() - 2, {0xFF, 0xD3, 0x44});
    EXPECT_TRUE(inspectDisplayJpeg(view(restart), 0));
    ByteVec bareSoi = craftedJpeg(64, 64);
    bareSoi.insert(bareSoi.begin() + 2, {0xFF, 0xD8});
    EXPECT_FALSE(inspectDisplayJpeg(view(bareSoi), 0));

}

// The step limit bounds marker segments and restart markers; stuffed bytes
// are bounded by the window alone (counting them refused every large
// high-quality photo).
TEST(InspectDisplayJpeg, StepsCountMarkersAndRestartsButNotStuffedBytes) {
    EXPECT_TRUE(inspectDisplayJpeg(view(craftedJpeg(8, 8, 0xC0, 3 * kJpegWalkSteps)), 0));

    // Frame header, scan header, each restart marker and the end marker take one step each.
    auto withRestarts = [](int count) {
        ByteVec j = craftedJpeg(8, 8);
        ByteVec data;
        for (int i = 0; i < count; ++i) data.insert(data.end(), {0x12, 0xFF, std::uint8_t(0xD0 + i % 8)});
        j.insert(j.end() - 2, data.begin(), data.end());
        return j;
    };
    // The walk takes count + 3 steps, so kJpegWalkSteps - 3 restarts use up the limit exactly and
    // pass, and one more goes over it.
    EXPECT_TRUE(inspectDisplayJpeg(view(withRestarts(kJpegWalkSteps - 3)), 0));
    EXPECT_FALSE(inspectDisplayJpeg(view(withRestarts(kJpegWalkSteps - 2)), 0));

    ByteVec comments = {0xFF, 0xD8};
    for (int i = 0; i < 200000; ++i) comments.insert(comments.end(), {0xFF, 0xFE, 0x00, 0x02});
    const ByteVec rest = craftedJpeg(8, 8);
    // Leaves out the start marker of `rest`, because `comments` opens with its own; a second one
    // could cause a refusal by itself and hide the step limit.
    comments.insert(comments.end(), rest.begin() + 2, rest.end());
    EXPECT_FALSE(inspectDisplayJpeg(view(comments), 0)) << "200,000 tiny marker segments";
}

TEST(LargestDisplayJpeg, PicksTheLargestAndSkipsWhatItFound) {
    std::mt19937 rng(4);
    ByteVec buffer(5000);
    for (auto& b : buffer) b = std::uint8_t(rng());
    const ByteVec small = craftedJpeg(640, 480), large = craftedJpeg(1600, 1200);
    buffer.insert(buffer.end(), small.begin(), small.end());
    buffer.insert(buffer.end(), 100, 0);
    // Kept as an offset, since the inserts that follow may move the buffer.
    const std::size_t largeAt = buffer.size();
    buffer.insert(buffer.end(), large.begin(), large.end());
    buffer.insert(buffer.end(), {0xFF, 0xD8, 0xFF});
    auto best = largestDisplayJpeg(view(buffer));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->data(), buffer.data() + largeAt);
    EXPECT_EQ(best->size(), large.size());

    ByteVec twins = craftedJpeg(800, 600);
    const ByteVec other = craftedJpeg(600, 800);
    twins.insert(twins.end(), other.begin(), other.end());
    EXPECT_EQ(largestDisplayJpeg(view(twins))->data(), twins.data()) << "the first of equal areas wins";

    ByteVec truncated = craftedJpeg(4000, 3000);
    truncated.pop_back();
    EXPECT_FALSE(largestDisplayJpeg(view(truncated)));
}

TEST(LargestDisplayJpeg, CraftedCandidatesCannotMakeTheSearchQuadratic) {
    // Every FF D8 hides in the previous comment segment's payload, so each
    // candidate's walk would run to its step limit.
    ByteVec crafted;
    // Walked from the start of one unit, the comment length 4 covers its own two bytes and the
    // next unit's FF D8, so the walk lands on the next FF FE and goes on. Filling 4 MiB this way
    // gives about 699,000 candidates.
    const std::uint8_t unit[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04};
    while (crafted.size() < (4u << 20)) crafted.insert(crafted.end(), std::begin(unit), std::end(unit));
    JpegSearchStats stats;
    EXPECT_FALSE(largestDisplayJpeg(view(crafted), &stats));
    // The bound grows with the size of the buffer; a full walk for each candidate would cost the
    // number of candidates times the step limit.
    EXPECT_LE(stats.work, 4 * kJpegWalkSteps + std::int64_t(crafted.size()) / 4 + 1);

    // A real-sized file with noise and an embedded preview still finds it.
    std::mt19937 rng(9);
    ByteVec raw(8u << 20);
    for (auto& b : raw) b = std::uint8_t(rng());
    // The preview is 27 + 3 * 20000 = 60,027 bytes. It is copied over the noise at 6 MiB and must
    // end within the 8 MiB, because std::copy does not grow the vector.
    const ByteVec preview = craftedJpeg(1620, 1080, 0xC0, 20000);
    std::copy(preview.begin(), preview.end(), raw.begin() + (6u << 20));
    auto found = largestDisplayJpeg(view(raw), &stats);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->data(), raw.data() + (6u << 20));
}
