#include "image_limits/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace kavro {
namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// A truncated file must fail rather than come back with a grey bottom: the
// warnings for data ending early are fatal here.
void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0) {
        const int code = cinfo->err->msg_code;
        if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) onError(cinfo);
        cinfo->err->num_warnings++;
    }
}

inline std::uint8_t clamp255(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Colour tables for the fixed-point YCbCr conversion: R = Y + 359(Cr−128)/256
// and so on, rounded down as the arithmetic shift does.
struct YccTables {
    int crR[256], cbB[256], cbG[256], crG[256];
    YccTables() {
        for (int i = 0; i < 256; ++i) {
            crR[i] = 359 * (i - 128);
            cbB[i] = 454 * (i - 128);
            cbG[i] = -88 * (i - 128);
            crG[i] = -183 * (i - 128);
        }
    }
};
const YccTables kYcc;

enum class ColorMode { grey, ycc, rgb, cmyk, ycck };

struct Plan {
    ColorMode mode;
    int components;
    int maxH = 1, maxV = 1;
    int hRatio[4] = {1, 1, 1, 1};
    int vRatio[4] = {1, 1, 1, 1};
};

struct Context {
    Bytes bytes;
    const Plan* plan;
    OrientedPlacement place;
    std::uint8_t* out;
    std::vector<std::vector<std::uint32_t>> columnIndex;  // per component: x / hRatio
    char error[JMSG_LENGTH_MAX] = {0};
};

void writeRows(Context& ctx, JSAMPARRAY* planes, int bandTop, int from, int to, int width) {
    const Plan& plan = *ctx.plan;
    for (int y = from; y < to; ++y) {
        const std::uint8_t* line[4];
        for (int c = 0; c < plan.components; ++c) {
            const int compLine = y / plan.vRatio[c] - bandTop / plan.vRatio[c];
            line[c] = planes[c][compLine];
        }
        std::uint8_t* dst = ctx.out + ctx.place.start + std::ptrdiff_t(y) * ctx.place.yStep;
        const std::ptrdiff_t xs = ctx.place.xStep;
        const std::uint32_t* ix1 = plan.components > 1 ? ctx.columnIndex[1].data() : nullptr;
        const std::uint32_t* ix2 = plan.components > 2 ? ctx.columnIndex[2].data() : nullptr;
        const std::uint32_t* ix0 = ctx.columnIndex[0].data();
        switch (plan.mode) {
        case ColorMode::grey:
            for (int x = 0; x < width; ++x, dst += xs) dst[0] = dst[1] = dst[2] = line[0][ix0[x]];
            break;
        case ColorMode::ycc:
            for (int x = 0; x < width; ++x, dst += xs) {
                const int Y = line[0][ix0[x]] << 8, cb = line[1][ix1[x]], cr = line[2][ix2[x]];
                dst[0] = clamp255((Y + kYcc.crR[cr]) >> 8);
                dst[1] = clamp255((Y + kYcc.cbG[cb] + kYcc.crG[cr]) >> 8);
                dst[2] = clamp255((Y + kYcc.cbB[cb]) >> 8);
            }
            break;
        case ColorMode::rgb:
            for (int x = 0; x < width; ++x, dst += xs) {
                dst[0] = line[0][ix0[x]];
                dst[1] = line[1][ix1[x]];
                dst[2] = line[2][ix2[x]];
            }
            break;
        case ColorMode::cmyk:
        case ColorMode::ycck: {
            const std::uint32_t* ix3 = ctx.columnIndex[3].data();
            for (int x = 0; x < width; ++x, dst += xs) {
                int c0, c1, c2;
                const int a = line[0][ix0[x]], b = line[1][ix1[x]], c = line[2][ix2[x]];
                if (plan.mode == ColorMode::cmyk) {
                    c0 = a; c1 = b; c2 = c;
                } else {
                    const int Y = a << 8;
                    c0 = 255 - clamp255((Y + kYcc.crR[c]) >> 8);
                    c1 = 255 - clamp255((Y + kYcc.cbG[b] + kYcc.crG[c]) >> 8);
                    c2 = 255 - clamp255((Y + kYcc.cbB[b]) >> 8);
                }
                const int k = line[3][ix3[x]];
                dst[0] = std::uint8_t((c0 * k) >> 8);
                dst[1] = std::uint8_t((c1 * k) >> 8);
                dst[2] = std::uint8_t((c2 * k) >> 8);
            }
            break;
        }
        }
    }
}

// Everything between setjmp and the last libjpeg call lives here: no C++
// object with a destructor is created in this frame after setjmp.
bool runLibjpeg(Context& ctx, jpeg_decompress_struct& cinfo, ErrorManager& err,
                std::vector<std::vector<std::uint8_t>>& lineStore) {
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
    if (cinfo.num_components != ctx.plan->components) ERREXIT(&cinfo, JERR_BAD_COMPONENT_ID);
    cinfo.raw_data_out = TRUE;
    cinfo.out_color_space = cinfo.jpeg_color_space;
    jpeg_start_decompress(&cinfo);

    const int bandLines = cinfo.max_v_samp_factor * DCTSIZE;
    JSAMPROW rowPtrs[4][4 * DCTSIZE];
    JSAMPARRAY planes[4];
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        // One band of lines per component: v × 8 lines of its padded width.
        const std::size_t lineBytes = std::size_t(comp.width_in_blocks) * DCTSIZE;
        lineStore[std::size_t(c)].assign(lineBytes * std::size_t(comp.v_samp_factor) * DCTSIZE, 0);
        std::uint8_t* base = lineStore[std::size_t(c)].data();
        for (int r = 0; r < comp.v_samp_factor * DCTSIZE; ++r) rowPtrs[c][r] = base + std::size_t(r) * lineBytes;
        planes[c] = rowPtrs[c];
    }
    const int width = int(cinfo.image_width), height = int(cinfo.image_height);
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

}  // namespace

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
    case 3: plan.mode = !st.hasAdobe || st.adobeTransform == 1 ? ColorMode::ycc : ColorMode::rgb; break;
    case 4:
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
    ctx.plan = &plan;
    ctx.place = placementFor(orientation, st.width, st.height);
    Frame frame = Frame::make(ctx.place.outWidth, ctx.place.outHeight, 3, 8);
    ctx.out = frame.pixels.data();
    ctx.columnIndex.resize(std::size_t(plan.components));
    for (int c = 0; c < plan.components; ++c) {
        auto& ix = ctx.columnIndex[std::size_t(c)];
        ix.resize(std::size_t(st.width));
        for (int x = 0; x < st.width; ++x) ix[std::size_t(x)] = std::uint32_t(x / plan.hRatio[c]);
    }
    std::vector<std::vector<std::uint8_t>> lineStore(std::size_t(plan.components));

    jpeg_decompress_struct cinfo;
    ErrorManager err;
    if (!runLibjpeg(ctx, cinfo, err, lineStore)) throw std::runtime_error(ctx.error);

    Image image;
    image.frames.push_back(std::move(frame));
    image.exif = st.exif;
    image.exif.removeOrientation();
    if (st.icc) image.icc = IccProfile("ICC_PROFILE", *st.icc, false);
    return image;
}

}  // namespace kavro
