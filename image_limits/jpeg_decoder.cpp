/*
 * Decodes a JPEG into one upright RGB frame. startDecode keeps the bytes and reports the size;
 * decodeFrame then runs decode(), which derives the colour mode, sampling ratios and output
 * placement from the marker walk. runLibjpeg pulls in one band of raw component lines at a time,
 * and writeRows converts it and stores each pixel at its final position through forBand. Because
 * libjpeg errors arrive by longjmp, the vectors live in decode() and runLibjpeg hands back a flag,
 * with the message in Context.
 */
#include "image_limits/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image_limits/jpeg_error.h"
#include <jerror.h>

namespace kavro {
namespace {

using ErrorManager = JpegErrorManager;
constexpr auto onError = jpegErrorExit;

// A truncated file must fail rather than come back with a grey bottom: the
// warnings for data ending early are fatal here.
void onMessage(j_common_ptr cinfo, int level) {
    // libjpeg passes -1 for a warning and 0 or more for trace messages, which are dropped. Other
    // warnings are only counted, so decoding goes on.
    if (level < 0) {
        const int code = cinfo->err->msg_code;
        if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) onError(cinfo);
        cinfo->err->num_warnings++;
    }
}

inline std::uint8_t clamp255(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Colour tables for the fixed-point YCbCr conversion: R = ⌊(256Y + 359(Cr−128)) / 256⌋
// and so on. For R and B, ⌊(256Y + c) / 256⌋ = Y + ⌊c / 256⌋, so one table add suffices.
struct YccTables {
    // Products at 256 times scale. Green depends on both Cb and Cr, so its two products are added
    // before the shift: for Cb = Cr = 127 they are 88 and 183, and 271 >> 8 is 1, while shifting
    // each one first would give 0.
    int crR[256], cbB[256], cbG[256], crG[256];
    int rAdd[256], bAdd[256];
    YccTables() {
        for (int i = 0; i < 256; ++i) {
            // The shift rounds down for negative values too: Cr = 100 gives 359 * -28 = -10052,
            // which becomes -40.
            rAdd[i] = (359 * (i - 128)) >> 8;
            bAdd[i] = (454 * (i - 128)) >> 8;
            crR[i] = 359 * (i - 128);
            cbB[i] = 454 * (i - 128);
            cbG[i] = -88 * (i - 128);
            crG[i] = -183 * (i - 128);
        }
    }
};
const YccTables kYcc;

enum class ColorMode { grey, ycc, rgb, cmyk, ycck };

// Maps stored samples to pixels. A ratio is the number of image columns or rows that share one
// sample: with luma factors 2x2 and chroma 1x1, maxH and maxV are 2 and both ratio arrays begin 1,
// 2, 2.
struct Plan {
    ColorMode mode;
    int components;
    int maxH = 1, maxV = 1;
    int hRatio[4] = {1, 1, 1, 1};
    int vRatio[4] = {1, 1, 1, 1};
};

// State that decode() shares with runLibjpeg and writeRows. The pointers borrow objects that
// decode() owns and must keep alive until runLibjpeg returns. The error text is a fixed array, so
// it can be filled after a longjmp without allocating.
struct Context {
    Bytes bytes;
    const JpegStructure* structure;  // what the marker walk found; the buffers are sized from it
    const Plan* plan;
    OrientedPlacement place;
    std::uint8_t* out;
    std::vector<std::vector<std::uint32_t>> columnIndex;  // per component: x / hRatio
    char error[JMSG_LENGTH_MAX] = {0};
};

// The source lines of one band, per component and band row.
struct BandLines {
    const std::uint8_t* line[4][4 * DCTSIZE];
    int rows;
};

// Visits every pixel of the band in the order that writes the output
// sequentially: row by row for orientations 1-4, column by column for the
// quarter turns (whose output rows run along source columns).
template <class Pixel>
void forBand(const Context& ctx, const BandLines& band, int from, int width, Pixel&& pixel) {
    const std::ptrdiff_t xs = ctx.place.xStep, ys = ctx.place.yStep;
    std::uint8_t* origin = ctx.out + ctx.place.start + std::ptrdiff_t(from) * ys;
    // A step of 3 bytes means that source columns run along an output row. A quarter turn with an
    // output one pixel wide also has this step; either loop then visits the same pixels, only in
    // another order.
    if (xs == 3 || xs == -3) {
        for (int r = 0; r < band.rows; ++r) {
            std::uint8_t* dst = origin + std::ptrdiff_t(r) * ys;
            for (int x = 0; x < width; ++x, dst += xs) pixel(r, x, dst);
        }
    } else {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* dst = origin + std::ptrdiff_t(x) * xs;
            for (int r = 0; r < band.rows; ++r, dst += ys) pixel(r, x, dst);
        }
    }
}

inline void storeYcc(std::uint8_t* dst, int y, int cb, int cr) {
    dst[0] = clamp255(y + kYcc.rAdd[cr]);
    dst[1] = clamp255(((y << 8) + kYcc.cbG[cb] + kYcc.crG[cr]) >> 8);
    dst[2] = clamp255(y + kYcc.bAdd[cb]);
}

void writeRows(Context& ctx, JSAMPARRAY* planes, int bandTop, int from, int to, int width) {
    const Plan& plan = *ctx.plan;
    BandLines band;
    band.rows = to - from;
    for (int r = 0; r < band.rows; ++r) {
        const int y = from + r;
        for (int c = 0; c < plan.components; ++c)
            band.line[c][r] = planes[c][y / plan.vRatio[c] - bandTop / plan.vRatio[c]];
    }
    const auto& L = band.line;
    const std::uint32_t* ix0 = ctx.columnIndex[0].data();
    const std::uint32_t* ix1 = plan.components > 1 ? ctx.columnIndex[1].data() : nullptr;
    const std::uint32_t* ix2 = plan.components > 2 ? ctx.columnIndex[2].data() : nullptr;
    const std::uint32_t* ix3 = plan.components > 3 ? ctx.columnIndex[3].data() : nullptr;
    switch (plan.mode) {
    case ColorMode::grey:
        forBand(ctx, band, from, width, [&](int r, int x, std::uint8_t* d) { d[0] = d[1] = d[2] = L[0][r][ix0[x]]; });
        return;
    case ColorMode::ycc:
        // The common samplings without index tables.
        if (plan.hRatio[0] == 1 && plan.hRatio[1] == 1 && plan.hRatio[2] == 1) {
            forBand(ctx, band, from, width, [&](int r, int x, std::uint8_t* d) { storeYcc(d, L[0][r][x], L[1][r][x], L[2][r][x]); });
        } else if (plan.hRatio[0] == 1 && plan.hRatio[1] == 2 && plan.hRatio[2] == 2) {
            forBand(ctx, band, from, width,
                    [&](int r, int x, std::uint8_t* d) { storeYcc(d, L[0][r][x], L[1][r][x >> 1], L[2][r][x >> 1]); });
        } else {
            forBand(ctx, band, from, width,
                    [&](int r, int x, std::uint8_t* d) { storeYcc(d, L[0][r][ix0[x]], L[1][r][ix1[x]], L[2][r][ix2[x]]); });
        }
        return;
    case ColorMode::rgb:
        forBand(ctx, band, from, width, [&](int r, int x, std::uint8_t* d) {
            d[0] = L[0][r][ix0[x]];
            d[1] = L[1][r][ix1[x]];
            d[2] = L[2][r][ix2[x]];
        });
        return;
    case ColorMode::cmyk:
    case ColorMode::ycck: {
        // The samples are treated as inverted ink, where 255 means none, so colour times black
        // gives the RGB value directly: 200 with k = 128 gives 25600 >> 8 = 100. YCCK is first
        // turned into such values, as 255 minus the converted RGB.
        const bool ycck = plan.mode == ColorMode::ycck;
        forBand(ctx, band, from, width, [&](int r, int x, std::uint8_t* d) {
            int c0 = L[0][r][ix0[x]], c1 = L[1][r][ix1[x]], c2 = L[2][r][ix2[x]];
            if (ycck) {
                const int Y = c0 << 8, cb = c1, cr = c2;
                c0 = 255 - clamp255((Y + kYcc.crR[cr]) >> 8);
                c1 = 255 - clamp255((Y + kYcc.cbG[cb] + kYcc.crG[cr]) >> 8);
                c2 = 255 - clamp255((Y + kYcc.cbB[cb]) >> 8);
            }
            const int k = L[3][r][ix3[x]];
            d[0] = std::uint8_t((c0 * k) >> 8);
            d[1] = std::uint8_t((c1 * k) >> 8);
            d[2] = std::uint8_t((c2 * k) >> 8);
        });
        return;
    }
    }
}

// Everything between setjmp and the last libjpeg call lives here: no C++
// object with a destructor is created in this frame after setjmp.
bool runLibjpeg(Context& ctx, jpeg_decompress_struct& cinfo, ErrorManager& err,
                std::vector<std::vector<std::uint8_t>>& lineStore) {
    // The error hooks and the setjmp target must be in place before jpeg_create_decompress, since
    // libjpeg calls from there on may jump back.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    err.pub.emit_message = onMessage;
    if (setjmp(err.jump)) {
        std::memcpy(ctx.error, err.message, sizeof(ctx.error));
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, ctx.bytes.data(), static_cast<unsigned long>(ctx.bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Checked before the loops below index lineStore, which has plan.components entries. ERREXIT
    // jumps to the setjmp branch above.
    if (cinfo.num_components != ctx.plan->components) ERREXIT(&cinfo, JERR_BAD_COMPONENT_ID);
    // Raw output skips libjpeg's own up-sampling and colour conversion. It has to be chosen
    // between jpeg_read_header and jpeg_start_decompress.
    cinfo.raw_data_out = TRUE;
    cinfo.out_color_space = cinfo.jpeg_color_space;
    jpeg_start_decompress(&cinfo);
    // The output and the line tables are sized from the marker walk: a frame
    // that libjpeg reads differently is refused before any row is written.
    JpegComponent read[4];  // no destructor: this frame may be left by longjmp
    for (int c = 0; c < cinfo.num_components; ++c)
        read[c] = {cinfo.comp_info[c].component_id, cinfo.comp_info[c].h_samp_factor, cinfo.comp_info[c].v_samp_factor};
    if (const char* mismatch = jpegFrameMismatch(*ctx.structure, int(cinfo.output_width), int(cinfo.output_height),
                                                 {read, std::size_t(cinfo.num_components)})) {
        std::snprintf(ctx.error, sizeof(ctx.error), "%s", mismatch);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }

    const int bandLines = cinfo.max_v_samp_factor * DCTSIZE;
    JSAMPROW rowPtrs[4][4 * DCTSIZE];
    JSAMPARRAY planes[4];
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        // One band of lines per component: v × 8 lines of its padded width.
        const std::size_t lineBytes = std::size_t(comp.width_in_blocks) * DCTSIZE;
        // libjpeg writes whole blocks, so lines are padded to a multiple of 8: an image 100 pixels
        // wide with halved chroma needs 13 blocks (104 bytes) for a luma line and 7 (56 bytes) for
        // a chroma line.
        lineStore[std::size_t(c)].assign(lineBytes * std::size_t(comp.v_samp_factor) * DCTSIZE, 0);
        std::uint8_t* base = lineStore[std::size_t(c)].data();
        for (int r = 0; r < comp.v_samp_factor * DCTSIZE; ++r) rowPtrs[c][r] = base + std::size_t(r) * lineBytes;
        planes[c] = rowPtrs[c];
    }
    const int width = int(cinfo.image_width), height = int(cinfo.image_height);
    // Each read advances output_scanline by a full band, even past the end of the image, so the
    // last band is clipped: at height 100 with 16-line bands it starts at 96 and only 4 rows are
    // written.
    while (cinfo.output_scanline < cinfo.output_height) {
        const int top = int(cinfo.output_scanline);
        if (jpeg_read_raw_data(&cinfo, planes, JDIMENSION(bandLines)) == 0) {
            std::snprintf(ctx.error, sizeof(ctx.error), "JPEG data ended early");
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        writeRows(ctx, planes, top, top, std::min(top + bandLines, height), width);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// As libjpeg decides: an Adobe segment's transform code, else JFIF means
// YCbCr, else component ids 'R', 'G', 'B' mean RGB samples.
ColorMode threeComponentMode(const JpegStructure& st) {
    if (st.hasAdobe) return st.adobeTransform == 1 ? ColorMode::ycc : ColorMode::rgb;
    if (st.hasJfif) return ColorMode::ycc;
    const auto& c = st.components;
    return c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B' ? ColorMode::rgb : ColorMode::ycc;
}

}  // namespace

// Components are compared in order, since the plan and the line tables are indexed by position.
// The count is checked first to keep expected.components[c] in range. The returned text is a
// string literal, so the caller frees nothing.
const char* jpegFrameMismatch(const JpegStructure& expected, int width, int height,
                              std::span<const JpegComponent> components) {
    if (width != expected.width || height != expected.height) return "JPEG frame size differs from its header";
    if (components.size() != expected.components.size()) return "JPEG components differ from its header";
    for (std::size_t c = 0; c < components.size(); ++c) {
        const JpegComponent& a = components[c];
        const JpegComponent& b = expected.components[c];
        if (a.id != b.id || a.h != b.h || a.v != b.v) return "JPEG components differ from its header";
    }
    return nullptr;
}

// Source pixel (x, y) lands at byte start + x * xStep + y * yStep. For a 4x2 source and
// orientation 6 the output is 2x4 with a stride of 6, start is 3 and the steps are 6 and -3: pixel
// (0, 0) goes to the top right corner and (1, 0) just below it. The stride must equal the
// rowStride that Frame::make computes for three 8-bit channels. Unlisted orientations keep the
// source layout.
OrientedPlacement placementFor(int o, int w, int h) {
    const bool swap = o >= 5 && o <= 8;
    const int ow = swap ? h : w, oh = swap ? w : h;
    const std::ptrdiff_t s = std::ptrdiff_t(ow) * 3;
    const std::ptrdiff_t W = w, H = h;
    switch (o) {
    case 2: return {ow, oh, 3 * (W - 1), -3, s};
    case 3: return {ow, oh, s * (H - 1) + 3 * (W - 1), -3, -s};
    case 4: return {ow, oh, s * (H - 1), 3, -s};
    case 5: return {ow, oh, 0, s, 3};
    case 6: return {ow, oh, 3 * (H - 1), s, -3};
    case 7: return {ow, oh, 3 * (H - 1) + s * (W - 1), -s, -3};
    case 8: return {ow, oh, s * (W - 1), -s, 3};
    default: return {ow, oh, 0, 3, s};
    }
}

// decodeFrame reads the bytes_ stored here, so this call has to come first. The reported size is
// the one before orientation: a 4x2 photo with orientation 6 is reported as 4x2 but decoded as
// 2x4.
std::optional<ImageInfo> JpegDecoder::startDecode(Bytes bytes) {
    bytes_ = bytes;
    return guardDecode([this]() -> std::optional<ImageInfo> {
        if (!isJpeg(bytes_)) return std::nullopt;
        JpegStructure st = scanJpegStructure(bytes_, 0);
        return ImageInfo{st.width, st.height, 1};
    });
}

std::optional<Image> JpegDecoder::decodeFrame(int) {
    return guardDecode([this]() -> std::optional<Image> { return decode(); });
}

Image JpegDecoder::decode() {
    const JpegStructure st = scanJpegStructure(bytes_, maxPixels_);
    Plan plan{};
    plan.components = int(st.components.size());
    switch (plan.components) {
    case 1: plan.mode = ColorMode::grey; break;
    case 3: plan.mode = threeComponentMode(st); break;
    case 4:
        // The Adobe transform code is what tells CMYK (0) from YCCK here, so four components
        // without that segment are refused.
        if (!st.hasAdobe) throw ImageError("Unsupported color mode (4 components)");
        plan.mode = st.adobeTransform == 0 ? ColorMode::cmyk : ColorMode::ycck;
        break;
    default: throw ImageError("Unsupported color mode");
    }
    for (const auto& c : st.components) {
        plan.maxH = std::max(plan.maxH, c.h);
        plan.maxV = std::max(plan.maxV, c.v);
    }
    for (int i = 0; i < plan.components; ++i) {
        const auto& c = st.components[std::size_t(i)];
        // A component is up-sampled by the whole ratio of the largest factor
        // to its own; any other ratio cannot map lines without reading past a band.
        if (plan.maxH % c.h != 0 || plan.maxV % c.v != 0) throw ImageError("Unsupported JPEG sampling factors");
        plan.hRatio[i] = plan.maxH / c.h;
        plan.vRatio[i] = plan.maxV / c.v;
    }
    if (plan.components == 1) plan.hRatio[0] = plan.vRatio[0] = 1;

    const int orientation = st.exif.uprightOrientation();
    Context ctx;
    ctx.bytes = bytes_;
    ctx.structure = &st;
    ctx.plan = &plan;
    ctx.place = placementFor(orientation, st.width, st.height);
    Frame frame = Frame::make(ctx.place.outWidth, ctx.place.outHeight, 3, 8);
    ctx.out = frame.pixels.data();
    ctx.columnIndex.resize(std::size_t(plan.components));
    for (int c = 0; c < plan.components; ++c) {
        auto& ix = ctx.columnIndex[std::size_t(c)];
        ix.resize(std::size_t(st.width));
        // Precomputed so that the pixel loops need no division: ratio 2 gives 0, 0, 1, 1, 2, 2.
        for (int x = 0; x < st.width; ++x) ix[std::size_t(x)] = std::uint32_t(x / plan.hRatio[c]);
    }
    // Held here because a longjmp inside runLibjpeg would skip the destructor of a vector local to
    // it.
    std::vector<std::vector<std::uint8_t>> lineStore(std::size_t(plan.components));

    jpeg_decompress_struct cinfo;
    ErrorManager err;
    if (!runLibjpeg(ctx, cinfo, err, lineStore)) throw std::runtime_error(ctx.error);

    Image image;
    image.frames.push_back(std::move(frame));
    image.exif = st.exif;
    // The pixels are already upright; keeping the tag would make a viewer turn them a second time.
    image.exif.removeOrientation();
    if (st.icc) image.icc = IccProfile("ICC_PROFILE", *st.icc, false);
    return image;
}

}  // namespace kavro
