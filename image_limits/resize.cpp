/*
 * Resizes, crops, rotates and flips frames, and applies the EXIF orientation to pixels.
 * OrientedSource reduces an orientation to a start offset and two byte steps, so the kernels read
 * stored pixels in display order without an upright copy. copyResize works out the target size and
 * index tables, then offers each frame to resizeBytes and falls back to resizePerPixel, which
 * reads upright pixels only. When some frame cannot take the byte path, bakeOrientation has to run
 * first. The rotate and flip functions at the end work on single frames and ignore EXIF.
 */
#include "image_limits/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kavro_common/errors.h"

namespace kavro {

// Returns 0 both when a pixel is not a whole number of bytes and when rows carry padding; callers
// take 0 as "offsets cannot be computed by plain stepping". An 8-bit RGB frame 5 pixels wide gives
// 3 with a stride of 15 but 0 with a stride of 16.
int bytesPerPixel(const Frame& f) {
    const int bits = f.bitsPerChannel * f.channels;
    if (bits % 8 != 0) return 0;
    const int bpp = bits / 8;
    return f.rowStride == std::size_t(f.width) * std::size_t(bpp) ? bpp : 0;
}

// Orientations 5 to 8 include a quarter turn or a transpose, so the displayed sides are swapped.
int orientedWidth(const Frame& f, int o) { return o >= 5 && o <= 8 ? f.height : f.width; }
int orientedHeight(const Frame& f, int o) { return o >= 5 && o <= 8 ? f.width : f.height; }

// Displayed pixel (x, y) lies at base + x * colStep + y * rowStep. For orientation 6 on a 4x3 RGB
// frame with stride 12, base is 24, colStep -12 and rowStep 3: display starts at the stored bottom
// left, moves up the file as x grows and right as y grows. The last displayed pixel (2, 3) is at
// 24 - 24 + 9 = 9, the stored top right. The view borrows the frame's pixels, so the frame must
// outlive it.
OrientedSource::OrientedSource(const Frame& f, int o)
    : bytes(f.pixels.data()), bpp(bytesPerPixel(f)), width(orientedWidth(f, o)), height(orientedHeight(f, o)) {
    const std::ptrdiff_t b = bpp, s = std::ptrdiff_t(f.rowStride), W = f.width, H = f.height;
    switch (o) {
    case 2: base = b * (W - 1); colStep = -b; rowStep = s; break;
    case 3: base = b * (W - 1) + s * (H - 1); colStep = -b; rowStep = -s; break;
    case 4: base = s * (H - 1); colStep = b; rowStep = -s; break;
    case 5: base = 0; colStep = s; rowStep = b; break;
    case 6: base = s * (H - 1); colStep = -s; rowStep = b; break;
    case 7: base = b * (W - 1) + s * (H - 1); colStep = -s; rowStep = -b; break;
    case 8: base = b * (W - 1); colStep = s; rowStep = -b; break;
    default: base = 0; colStep = b; rowStep = s; break;
    }
}

// Nearest only copies whole pixels, so any depth and even palette indexes will do. The other
// kernels do arithmetic on samples, which needs 8-bit values that are real intensities: the mean
// of two palette indexes is an unrelated colour.
bool canResizeBytes(const Frame& f, Interpolation interpolation) {
    if (interpolation == Interpolation::nearest) return bytesPerPixel(f) > 0;
    return f.bitsPerChannel == 8 && !f.hasPalette() && bytesPerPixel(f) > 0;
}

namespace {

template <class T>
inline T sampleAt(const std::uint8_t* p) {
    if constexpr (sizeof(T) == 1) return *p;
    T v;
    // memcpy because a byte pointer into a row need not be aligned for T.
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
inline void storeAt(std::uint8_t* p, T v) {
    if constexpr (sizeof(T) == 1) *p = v;
    else std::memcpy(p, &v, sizeof(T));
}

// cols and rows hold one source index per target column and row, in displayed coordinates. Whole
// pixels are copied, so dst must have the same bytes per pixel as src.
void resizeNearest(const OrientedSource& src, Frame& dst, const std::vector<int>& cols, const std::vector<int>& rows) {
    const std::size_t bpp = std::size_t(src.bpp);
    std::vector<std::ptrdiff_t> colOffset(cols.size());
    // Column offsets are the same for every row, so they are computed once.
    for (std::size_t i = 0; i < cols.size(); ++i) colOffset[i] = std::ptrdiff_t(cols[i]) * src.colStep;
    for (int j = 0; j < dst.height; ++j) {
        const std::uint8_t* srow = src.bytes + src.row(rows[std::size_t(j)]);
        std::uint8_t* out = dst.row(j);
        // Fixed byte copies for the common RGB case avoid a memcpy of variable length per pixel.
        if (bpp == 3) {
            for (int i = 0; i < dst.width; ++i, out += 3) {
                const std::uint8_t* p = srow + colOffset[std::size_t(i)];
                out[0] = p[0]; out[1] = p[1]; out[2] = p[2];
            }
        } else {
            for (int i = 0; i < dst.width; ++i, out += bpp) std::memcpy(out, srow + colOffset[std::size_t(i)], bpp);
        }
    }
}

// Each target pixel is the mean of a box of source pixels. Columns are half-open ranges [x0, x1),
// fixed for all rows: 10 columns scaled to 4 give sx = 2.5 and the boxes 0-2, 2-5, 5-7 and 7-10.
template <class T>
void resizeAverage(const OrientedSource& src, Frame& dst, int channels, double sx, double sy) {
    const int w = dst.width, w0 = src.width, h0 = src.height;
    std::vector<int> x0(static_cast<std::size_t>(w)), x1(static_cast<std::size_t>(w));
    std::vector<std::ptrdiff_t> colOffset(static_cast<std::size_t>(w0));
    for (int x = 0; x < w0; ++x) colOffset[std::size_t(x)] = std::ptrdiff_t(x) * src.colStep;
    for (int i = 0; i < w; ++i) {
        int a = std::min(int(i * sx), w0 - 1), b = std::min(int((i + 1) * sx), w0);
        // When enlarging, a box can come out empty: 2 columns scaled to 4 give 0-0 for the first.
        // Widening it to one column repeats a source pixel and keeps the divisor n above zero.
        if (b <= a) b = a + 1;
        x0[std::size_t(i)] = a;
        x1[std::size_t(i)] = b;
    }
    // Boxes can cover millions of samples: sums need 64 bits.
    std::vector<std::uint64_t> acc(std::size_t(w) * std::size_t(channels));
    const std::size_t sampleBytes = sizeof(T);
    for (int j = 0; j < dst.height; ++j) {
        int y0 = std::min(int(j * sy), h0 - 1), y1 = std::min(int((j + 1) * sy), h0);
        if (y1 <= y0) y1 = y0 + 1;
        // acc holds one sum per channel for each target column and covers a single target row, so
        // it restarts here.
        std::fill(acc.begin(), acc.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* srow = src.bytes + src.row(y);
            std::uint64_t* a = acc.data();
            for (int i = 0; i < w; ++i, a += channels) {
                for (int x = x0[std::size_t(i)]; x < x1[std::size_t(i)]; ++x) {
                    const std::uint8_t* p = srow + colOffset[std::size_t(x)];
                    if (channels == 3 && sampleBytes == 1) {
                        a[0] += p[0]; a[1] += p[1]; a[2] += p[2];
                    } else {
                        for (int c = 0; c < channels; ++c) a[c] += sampleAt<T>(p + std::size_t(c) * sampleBytes);
                    }
                }
            }
        }
        std::uint8_t* out = dst.row(j);
        // Boxes are rectangles, so the sample count is columns times rows. The integer division
        // drops the fraction.
        const std::uint64_t rowsInBox = std::uint64_t(y1 - y0);
        for (int i = 0; i < w; ++i) {
            const std::uint64_t n = std::uint64_t(x1[std::size_t(i)] - x0[std::size_t(i)]) * rowsInBox;
            for (int c = 0; c < channels; ++c, out += sampleBytes)
                storeAt<T>(out, T(acc[std::size_t(i) * std::size_t(channels) + std::size_t(c)] / n));
        }
    }
}

// Blends the four source pixels around (i * sx, j * sy). Positions are measured from the pixel's
// corner, so target pixel 0 lands exactly on source pixel 0.
template <class T>
void resizeLinear(const OrientedSource& src, Frame& dst, int channels, double sx, double sy) {
    const int w0 = src.width, h0 = src.height;
    const std::size_t sb = sizeof(T);
    for (int j = 0; j < dst.height; ++j) {
        const double y = j * sy;
        const int y0 = std::min(int(y), h0 - 1);
        const double fy = y - y0;
        const int y1 = std::clamp(y0 + 1, 0, h0 - 1);
        const std::uint8_t* r0 = src.bytes + src.row(y0);
        const std::uint8_t* r1 = src.bytes + src.row(y1);
        std::uint8_t* out = dst.row(j);
        for (int i = 0; i < dst.width; ++i) {
            const double x = i * sx;
            const int x0 = std::min(int(x), w0 - 1);
            const double fx = x - x0;
            // At the last column the right neighbour is the column itself, which repeats the edge
            // rather than reading past it. y1 does the same for rows.
            const int x1 = std::clamp(x0 + 1, 0, w0 - 1);
            const std::ptrdiff_t c0 = x0 * src.colStep, c1 = x1 * src.colStep;
            for (int c = 0; c < channels; ++c, out += sb) {
                const std::size_t o = std::size_t(c) * sb;
                const double a = sampleAt<T>(r0 + c0 + o), b = sampleAt<T>(r0 + c1 + o);
                const double cc = sampleAt<T>(r1 + c0 + o), d = sampleAt<T>(r1 + c1 + o);
                // a and b are the upper left and right samples, cc and d the lower ones. With a=0,
                // b=100, cc=50, d=150 and both fractions 0.5, this is 0 + 25 + (100 + 0) * 0.5 =
                // 75.
                const double v = a + (cc - a) * fy + (b - a + (d + a - cc - b) * fy) * fx;
                storeAt<T>(out, T(std::clamp(v, 0.0, double(std::numeric_limits<T>::max()))));
            }
        }
    }
}

// A Catmull-Rom cubic: it returns p1 at t = 0 and p2 at t = 1, with p0 and p3 shaping the slope.
inline double cubicInterp(double p0, double p1, double p2, double p3, double t) {
    return p1 + 0.5 * ((-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t + (-p0 + 3 * p1 - 3 * p2 + p3) * t * t * t);
}

template <class T>
void resizeCubic(const OrientedSource& src, Frame& dst, int channels, double sx, double sy) {
    const int w0 = src.width, h0 = src.height;
    const std::size_t sb = sizeof(T);
    // The curve can overshoot its inputs: 0, 255, 255, 0 at t = 0.5 gives 286.875. Without the
    // clamp, converting that to T would be undefined.
    const double maxValue = double(std::numeric_limits<T>::max());
    for (int j = 0; j < dst.height; ++j) {
        const double y = j * sy;
        const int y0 = std::min(int(y), h0 - 1);
        const double fy = y - y0;
        std::uint8_t* out = dst.row(j);
        for (int i = 0; i < dst.width; ++i) {
            const double x = i * sx;
            const int x0 = std::min(int(x), w0 - 1);
            const double fx = x - x0;
            // A tap outside the displayed area reads the centre pixel (x0, y0).
            std::ptrdiff_t tap[4][4];
            // The 16 offsets depend on position only, so they are found once per pixel and shared
            // by its channels.
            for (int ty = 0; ty < 4; ++ty) {
                const int yy = y0 - 1 + ty;
                for (int tx = 0; tx < 4; ++tx) {
                    const int xx = x0 - 1 + tx;
                    const bool inside = xx >= 0 && xx < w0 && yy >= 0 && yy < h0;
                    tap[ty][tx] = inside ? src.row(yy) + xx * src.colStep : src.row(y0) + x0 * src.colStep;
                }
            }
            for (int c = 0; c < channels; ++c, out += sb) {
                const std::size_t o = std::size_t(c) * sb;
                double r[4];
                // Four horizontal passes give one value per tap row; a vertical pass over those
                // then gives the sample.
                for (int ty = 0; ty < 4; ++ty)
                    r[ty] = cubicInterp(sampleAt<T>(src.bytes + tap[ty][0] + o), sampleAt<T>(src.bytes + tap[ty][1] + o),
                                        sampleAt<T>(src.bytes + tap[ty][2] + o), sampleAt<T>(src.bytes + tap[ty][3] + o), fx);
                storeAt<T>(out, T(std::clamp(cubicInterp(r[0], r[1], r[2], r[3], fy), 0.0, maxValue)));
            }
        }
    }
}

// Both callers handle nearest before they get here, so the default case serves averaging.
template <class T>
void runKernel(const OrientedSource& src, Frame& dst, Interpolation interpolation, int channels, double sx, double sy) {
    switch (interpolation) {
    case Interpolation::linear: resizeLinear<T>(src, dst, channels, sx, sy); break;
    case Interpolation::cubic: resizeCubic<T>(src, dst, channels, sx, sy); break;
    default: resizeAverage<T>(src, dst, channels, sx, sy); break;
    }
}

// The per-pixel path for frames the byte path refuses (16-bit samples):
// same kernels, read upright (the caller has baked the orientation).
void resizePerPixel(const Frame& src, Frame& dst, Interpolation interpolation, const std::vector<int>& cols,
                    const std::vector<int>& rows, double sx, double sy) {
    OrientedSource view(src, 1);
    if (view.bpp == 0) throw ImageError("Cannot resize an image with padded rows");
    // A palette frame can arrive with another interpolation when only a later frame has a palette,
    // because copyResize checks just the first. Its indexes must still be copied, not blended.
    if (interpolation == Interpolation::nearest || src.hasPalette()) {
        resizeNearest(view, dst, cols, rows);
        return;
    }
    if (src.bitsPerChannel == 16) runKernel<std::uint16_t>(view, dst, interpolation, src.channels, sx, sy);
    else runKernel<std::uint8_t>(view, dst, interpolation, src.channels, sx, sy);
}

// Halves round away from zero, so 2.5 becomes 3.
int roundAway(double v) { return int(std::lround(v)); }

}  // namespace

// Returns false before writing to dst when this path cannot handle the formats, so the caller can
// still fill dst another way. The target size is taken from dst; the two unnamed parameters are
// ignored.
bool resizeBytes(const Frame& src, Frame& dst, Interpolation interpolation, int, int, const std::vector<int>& cols,
                 const std::vector<int>& rows, double sx, double sy, int orientation) {
    if (!canResizeBytes(src, interpolation)) return false;
    OrientedSource view(src, orientation);
    if (interpolation == Interpolation::nearest) {
        if (bytesPerPixel(dst) != view.bpp) return false;
        resizeNearest(view, dst, cols, rows);
        return true;
    }
    if (dst.bitsPerChannel != 8 || dst.channels != src.channels) return false;
    runKernel<std::uint8_t>(view, dst, interpolation, src.channels, sx, sy);
    return true;
}

// Returns a copy whose pixels are already in display order. The orientation tag is dropped along
// with that, or a viewer would turn the image a second time. A missing tag or a value outside 2 to
// 8 counts as upright.
Image bakeOrientation(const Image& image) {
    const auto tag = image.exif.orientation();
    const int o = tag && *tag >= 2 && *tag <= 8 ? *tag : 1;
    Image out;
    out.exif = image.exif;
    out.exif.removeOrientation();
    out.icc = image.icc;
    out.text = image.text;
    if (o == 1) {
        out.frames = image.frames;
        return out;
    }
    for (const Frame& f : image.frames) {
        OrientedSource view(f, o);
        if (view.bpp == 0) throw ImageError("Cannot orient an image with padded rows");
        Frame d = f.likeWithSize(view.width, view.height);
        std::vector<int> cols(static_cast<std::size_t>(view.width)), rows(static_cast<std::size_t>(view.height));
        // Identity tables turn the nearest kernel into a plain copy at full size, so the view's
        // steps alone do the turning.
        for (int i = 0; i < view.width; ++i) cols[std::size_t(i)] = i;
        for (int j = 0; j < view.height; ++j) rows[std::size_t(j)] = j;
        resizeNearest(view, d, cols, rows);
        out.frames.push_back(std::move(d));
    }
    return out;
}

// A side that is missing or below 1 is derived from the other, keeping the displayed aspect ratio;
// if both are given, the image is stretched to fit them.
Image copyResize(const Image& image, std::optional<int> width, std::optional<int> height, Interpolation interpolation) {
    if (image.frames.empty()) throw ImageError("Cannot resize an empty image");
    const bool hasWidth = width && *width >= 1, hasHeight = height && *height >= 1;
    if (!hasWidth && !hasHeight) throw ImageError("Resize needs a width or a height");
    // Blending palette indexes would give unrelated colours, so the requested interpolation is
    // overridden.
    if (image.frame().hasPalette()) interpolation = Interpolation::nearest;

    const Image* source = &image;
    Image baked;
    const auto tag = image.exif.orientation();
    int o = 1;
    if (tag && *tag != 1) {
        // One orientation value serves all frames in the loop below, so a single frame that needs
        // the per-pixel path sends the whole image through baking.
        const bool bytePath = *tag >= 2 && *tag <= 8 &&
                              std::all_of(image.frames.begin(), image.frames.end(),
                                          [&](const Frame& f) { return canResizeBytes(f, interpolation); });
        if (bytePath) {
            o = *tag;
        } else {
            baked = bakeOrientation(image);
            source = &baked;
        }
    }
    const Frame& first = source->frame();
    // Requested sizes refer to the image as displayed. Stored at 400x300 with tag 6 it shows as
    // 300x400, so a width of 150 gives a height of 200.
    const int w0 = orientedWidth(first, o), h0 = orientedHeight(first, o);
    int tw = hasWidth ? *width : 0, th = hasHeight ? *height : 0;
    // A side that rounds to 0 (a very thin image) becomes 1.
    if (!hasHeight) th = std::max(1, roundAway(double(h0) / double(w0) * tw));
    if (!hasWidth) tw = std::max(1, roundAway(th * (double(w0) / double(h0))));

    // At equal size no resampling is needed, but a pending orientation still has to be applied.
    if (tw == w0 && th == h0) return o == 1 ? *source : bakeOrientation(*source);

    std::vector<int> cols(static_cast<std::size_t>(tw)), rows(static_cast<std::size_t>(th));
    // The product needs 64 bits: 50000 * 49999 does not fit in an int. Since i < tw, the index
    // stays below w0; 10 columns to 4 pick 0, 2, 5 and 7.
    for (int i = 0; i < tw; ++i) cols[std::size_t(i)] = int(std::int64_t(w0) * i / tw);
    for (int j = 0; j < th; ++j) rows[std::size_t(j)] = int(std::int64_t(h0) * j / th);
    const double sx = double(w0) / tw, sy = double(h0) / th;

    Image out;
    out.exif = source->exif;
    out.icc = source->icc;
    out.text = source->text;
    for (const Frame& f : source->frames) {
        Frame d = f.likeWithSize(tw, th);
        if (!resizeBytes(f, d, interpolation, tw, th, cols, rows, sx, sy, o))
            resizePerPixel(f, d, interpolation, cols, rows, sx, sy);
        out.frames.push_back(std::move(d));
    }
    // On the byte path the metadata came from the unbaked image, yet the pixels were written
    // upright, so the tag has to go. A baked source has already lost it.
    if (o != 1) out.exif.removeOrientation();
    return out;
}

// Cuts the largest centred square, measured on the upright image, so the result does not depend on
// how the file stored it.
Image copyCropSquare(const Image& image) {
    if (image.frames.empty()) throw ImageError("Cannot crop an empty image");
    const auto tag = image.exif.orientation();
    const Image upright = tag && *tag != 1 ? bakeOrientation(image) : Image{};
    const Image& source = tag && *tag != 1 ? upright : image;
    const Frame& first = source.frame();
    const int side = std::min(first.width, first.height);
    // An odd remainder leaves the extra line at the right or bottom: 7x4 gives side 4 and x0 = 1,
    // dropping one column on the left and two on the right.
    const int x0 = (first.width - side) / 2, y0 = (first.height - side) / 2;
    Image out;
    out.exif = source.exif;
    out.icc = source.icc;
    out.text = source.text;
    for (const Frame& f : source.frames) {
        const int b = bytesPerPixel(f);
        if (b == 0) throw ImageError("Cannot crop an image with padded rows");
        Frame d = f.likeWithSize(side, side);
        for (int y = 0; y < side; ++y)
            std::memcpy(d.row(y), f.row(y0 + y) + std::size_t(x0) * std::size_t(b), std::size_t(side) * std::size_t(b));
        out.frames.push_back(std::move(d));
    }
    return out;
}

// Cropping first makes the source square, so scaling to size by size does not distort it.
Image copyResizeCropSquare(const Image& image, int size) {
    if (size < 1) throw ImageError("Invalid square size " + std::to_string(size));
    return copyResize(copyCropSquare(image), size, size);
}

// Reverses count pixels in place while keeping the bytes inside each pixel in order. start is a
// byte offset, not a pixel index, and bpp may be at most 16, the size of tmp.
void reversePixels(std::uint8_t* bytes, std::size_t start, std::size_t count, int bpp) {
    // Also keeps count - 1 from wrapping around when count is 0.
    if (count < 2) return;
    std::uint8_t* lo = bytes + start;
    std::uint8_t* hi = bytes + start + (count - 1) * std::size_t(bpp);
    std::uint8_t tmp[16];
    // The ends meet in the middle; with an odd count the centre pixel stays where it is.
    while (lo < hi) {
        std::memcpy(tmp, lo, std::size_t(bpp));
        std::memcpy(lo, hi, std::size_t(bpp));
        std::memcpy(hi, tmp, std::size_t(bpp));
        lo += bpp;
        hi -= bpp;
    }
}

namespace {
// Unlike bytesPerPixel this ignores the stride, because its callers can reach rows through row().
// The upper limit matches the swap buffer in reversePixels.
int pixelBytes(const Frame& f) {
    const int b = (f.bitsPerChannel * f.channels + 7) / 8;
    if (b < 1 || b > 16) throw ImageError("Unsupported pixel layout");
    return b;
}
}  // namespace

// Target (x, y) comes from source column y, row height - 1 - x, so the source's bottom left pixel
// becomes the top left.
Frame rotateClockwise(const Frame& f) {
    const int b = pixelBytes(f);
    Frame d = f.likeWithSize(f.height, f.width);
    for (int y = 0; y < d.height; ++y) {
        std::uint8_t* out = d.row(y);
        for (int x = 0; x < d.width; ++x, out += b) std::memcpy(out, f.row(f.height - 1 - x) + std::size_t(y) * std::size_t(b), std::size_t(b));
    }
    return d;
}

// The mirror case of rotateClockwise: target (x, y) comes from source column width - 1 - y, row x,
// so the top right pixel becomes the top left. The second parameter is ignored.
Frame rotateCounterClockwise(const Frame& f, int) {
    const int b = pixelBytes(f);
    Frame d = f.likeWithSize(f.height, f.width);
    for (int y = 0; y < d.height; ++y) {
        std::uint8_t* out = d.row(y);
        for (int x = 0; x < d.width; ++x, out += b)
            std::memcpy(out, f.row(x) + std::size_t(f.width - 1 - y) * std::size_t(b), std::size_t(b));
    }
    return d;
}

// A half turn equals a flip in both directions, done here on a copy so that f stays unchanged.
Frame rotateHalf(const Frame& f) {
    Frame d = f;
    flipBoth(d);
    return d;
}

void flipHorizontal(Frame& f) {
    const int b = pixelBytes(f);
    for (int y = 0; y < f.height; ++y) reversePixels(f.row(y), 0, std::size_t(f.width), b);
}

void flipVertical(Frame& f) {
    const std::size_t rowBytes = std::size_t(f.width) * std::size_t(pixelBytes(f));
    std::vector<std::uint8_t> tmp(rowBytes);
    // Rows are swapped from the outside in, and the middle row of an odd height stays put. Only
    // pixel bytes move, not row padding.
    for (int y = 0, z = f.height - 1; y < z; ++y, --z) {
        std::memcpy(tmp.data(), f.row(y), rowBytes);
        std::memcpy(f.row(y), f.row(z), rowBytes);
        std::memcpy(f.row(z), tmp.data(), rowBytes);
    }
}

void flipBoth(Frame& f) {
    const int b = pixelBytes(f);
    // Without padding the pixels form one run, and reversing it flips both axes at once: a 2x2
    // frame A B C D becomes D C B A. With padding that would shift filler bytes into pixels, so
    // the two flips run separately.
    if (bytesPerPixel(f) > 0) {
        reversePixels(f.pixels.data(), 0, std::size_t(f.width) * std::size_t(f.height), b);
        return;
    }
    flipVertical(f);
    flipHorizontal(f);
}

}  // namespace kavro
