/*
 * Supplies the tests with inputs and with an independent judge for the results. A frame from
 * gradient goes through imageOf into an encoder, and libpngRead or libjpegRgb decodes the output;
 * expanded puts the original frame in libpng's layout so both can be compared byte for byte. In
 * the other direction, writeJpeg, libpngWrite and craftPng make files for the decoders, and only
 * craftPng and the chunk helpers can make malformed ones on purpose.
 */
#pragma once
// Test fixtures made at run time: JPEGs written by libjpeg with chosen
// sampling, colour spaces and scan scripts, PNGs crafted chunk by chunk or
// written by libpng, and reference decodes by libpng and libjpeg.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_limits/image.h"
#include "image_limits/signatures.h"

namespace fixtures {

using ByteVec = std::vector<std::uint8_t>;

// An asymmetric test picture: smooth gradients plus a few sharp marks.
inline kavro::Frame gradient(int w, int h, int channels = 3, int bits = 8) {
    kavro::Frame f = kavro::Frame::make(w, h, channels, bits);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // Channel 0 ramps across, channel 1 ramps down and channel 2 mixes both, so a
                // mirrored, turned or channel-swapped result differs from the original. max(1,
                // ...) avoids dividing by zero when a side is one pixel.
                int v = (c == 0 ? x * 255 / std::max(1, w - 1) : c == 1 ? y * 255 / std::max(1, h - 1) : (x * 3 + y * 7) % 256);
                // Alpha stays between 192 and 255.
                if (c == 3) v = 255 - (x + y) % 64;
                std::size_t at = (std::size_t(y) * w + x) * channels + c;
                if (bits == 8) f.pixels[at] = std::uint8_t(v);
                else {
                    // v * 257 puts v in both bytes, which would hide a byte swap; adding x % 7
                    // makes them differ. The sum may wrap: in the last column of a picture 53
                    // wide, v is 255 and x % 7 is 3, so 65538 becomes 2, a sharp edge.
                    std::uint16_t s = std::uint16_t(v * 257 + (x % 7));
                    // 16-bit frame samples are stored low byte first.
                    f.pixels[2 * at] = std::uint8_t(s);
                    f.pixels[2 * at + 1] = std::uint8_t(s >> 8);
                }
            }
    return f;
}

inline kavro::Image imageOf(kavro::Frame f) {
    kavro::Image image;
    image.frames.push_back(std::move(f));
    return image;
}

// Settings for writeJpeg. `components` counts the input samples per pixel and must agree with
// `inSpace`; `h` and `v` are sampling factors per JPEG component, and the defaults halve chroma
// both ways.
struct JpegOptions {
    int quality = 90;
    J_COLOR_SPACE inSpace = JCS_RGB;
    J_COLOR_SPACE jpegSpace = JCS_YCbCr;
    int components = 3;
    int h[4] = {2, 1, 1, 1};
    int v[4] = {2, 1, 1, 1};
    bool progressive = false;
    bool separateScans = false;  // baseline, one scan per component
    bool adobe = true;           // libjpeg's default for RGB/CMYK/YCCK
    bool restartRows = false;
};

// Encodes interleaved 8-bit samples (components per pixel) with libjpeg.
inline ByteVec writeJpeg(const std::uint8_t* samples, int w, int h, const JpegOptions& o) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = o.components;
    c.in_color_space = o.inSpace;
    // The order matters. The defaults depend on in_color_space, and jpeg_set_colorspace resets the
    // sampling factors and the Adobe flag, so both are overridden only after it.
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, o.jpegSpace);
    jpeg_set_quality(&c, o.quality, TRUE);
    for (int i = 0; i < c.num_components; ++i) {
        c.comp_info[i].h_samp_factor = o.h[i];
        c.comp_info[i].v_samp_factor = o.v[i];
    }
    c.write_Adobe_marker = o.adobe ? c.write_Adobe_marker : FALSE;
    // Puts a restart marker after every MCU row.
    if (o.restartRows) c.restart_in_rows = 1;
    // libjpeg keeps a pointer to this script until compression ends. Being static, it is shared by
    // all calls, so calls with separateScans must not run at the same time.
    static jpeg_scan_info scans[4];
    if (o.progressive) jpeg_simple_progression(&c);
    // Comes after the progressive script and replaces it, so separateScans wins when both are set.
    // Each scan carries one component with all coefficients, 0 to 63, at full precision.
    if (o.separateScans) {
        for (int i = 0; i < c.num_components; ++i) {
            scans[i].comps_in_scan = 1;
            scans[i].component_index[0] = i;
            scans[i].Ss = 0;
            scans[i].Se = 63;
            scans[i].Ah = 0;
            scans[i].Al = 0;
        }
        c.scan_info = scans;
        c.num_scans = c.num_components;
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(h));
    // libjpeg's row type is not const, but compression only reads the samples.
    for (int y = 0; y < h; ++y) rows[std::size_t(y)] = const_cast<JSAMPROW>(samples + std::size_t(y) * w * o.components);
    jpeg_write_scanlines(&c, rows.data(), JDIMENSION(h));
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // `out` and `size` are final only after jpeg_finish_compress. libjpeg allocated the buffer
    // with malloc and leaves it to the caller, hence the copy and the free.
    ByteVec bytes(out, out + size);
    std::free(out);
    return bytes;
}

inline ByteVec writeJpeg(const kavro::Frame& f, const JpegOptions& o) {
    return writeJpeg(f.pixels.data(), f.width, f.height, o);
}

// libjpeg's own decode to RGB with box up-sampling, the reference for ours.
inline ByteVec libjpegRgb(const ByteVec& jpeg, int* w = nullptr, int* h = nullptr) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // The standard handler exits the process on a fatal error, so a JPEG that libjpeg rejects ends
    // the test run instead of failing one test.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Must sit between jpeg_read_header, which sets the default output space, and
    // jpeg_start_decompress, which fixes it.
    d.out_color_space = JCS_RGB;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    ByteVec out(std::size_t(d.output_width) * d.output_height * 3);
    // jpeg_read_scanlines advances output_scanline, which both picks the next row and ends the
    // loop.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + std::size_t(d.output_scanline) * d.output_width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    if (w) *w = int(d.output_width);
    if (h) *h = int(d.output_height);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

inline ByteVec readIcc(const ByteVec& jpeg) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    // Must precede jpeg_read_header, which otherwise discards APP2 segments, leaving no profile to
    // assemble.
    jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    JOCTET* icc = nullptr;
    unsigned int len = 0;
    ByteVec out;
    // libjpeg joins the numbered segments into one malloc'd buffer. Without a profile `icc` stays
    // null, free accepts that, and the result is empty.
    if (jpeg_read_icc_profile(&d, &icc, &len)) out.assign(icc, icc + len);
    std::free(icc);
    jpeg_destroy_decompress(&d);
    return out;
}

// PNG crafting: chunks with correct (or deliberately wrong) CRCs.
inline void put32(ByteVec& b, std::uint32_t v) {
    // Most significant byte first, as PNG and the zlib checksum store numbers.
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}

inline void chunk(ByteVec& png, const char* type, const ByteVec& data, bool badCrc = false) {
    put32(png, std::uint32_t(data.size()));
    // Taken after the length is written, because the CRC covers the type and data but not the
    // length. `badCrc` flips one bit, so the CRC is certain to be wrong.
    std::size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uLong crc = crc32(0, png.data() + at, uInt(4 + data.size()));
    put32(png, std::uint32_t(crc) ^ (badCrc ? 1u : 0u));
}

inline ByteVec pngSignature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}; }

// Values are not checked, so tests can build headers with impossible sizes or depths.
inline ByteVec ihdr(std::uint32_t w, std::uint32_t h, int depth = 8, int colorType = 2, int interlace = 0) {
    ByteVec d;
    put32(d, w);
    put32(d, h);
    d.insert(d.end(), {std::uint8_t(depth), std::uint8_t(colorType), 0, 0, std::uint8_t(interlace)});
    return d;
}

inline ByteVec zlibCompress(const ByteVec& raw, int level = 9) {
    uLongf bound = compressBound(uLong(raw.size()));
    ByteVec out(bound);
    compress2(out.data(), &bound, raw.data(), uLong(raw.size()), level);
    // compress2 replaced the upper bound with the real size.
    out.resize(bound);
    return out;
}

// A zlib stream of `size` zero bytes (a multiple of 1 MiB), made cheaply by
// repeating one flushed deflate block sequence.
inline ByteVec zlibZeros(std::size_t size) {
    const std::size_t piece = 1 << 20;
    auto rawDeflate = [](const ByteVec& input, int flush) {
        z_stream z{};
        // Window bits of -15 give raw deflate without header or checksum, so that pieces can be
        // joined and wrapped once below.
        deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE);
        ByteVec out(input.size() + 1024);
        z.next_in = const_cast<Bytef*>(input.data());
        z.avail_in = uInt(input.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        return out;
    };
    // The sync flush ends the piece on a byte boundary without marking it final, and its
    // back-references stay within itself, so copies can follow each other. The empty Z_FINISH
    // piece supplies the final block.
    const ByteVec block = rawDeflate(ByteVec(piece, 0), Z_SYNC_FLUSH);
    const ByteVec finish = rawDeflate({}, Z_FINISH);
    ByteVec out = {0x78, 0xDA};
    // Copies whole pieces only. Any other `size` would be rounded up here while the checksum below
    // still counted `size`.
    for (std::size_t done = 0; done < size; done += piece) out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), finish.begin(), finish.end());
    // Adler-32 of zeros: the low sum stays 1 and the high sum grows by 1 per byte, modulo 65521.
    // For 1 MiB, 1048576 % 65521 is 240, giving 0x00F00001.
    put32(out, std::uint32_t((size % 65521) << 16 | 1));
    return out;
}

// A complete crafted PNG from raw (already filtered) scanline bytes.
inline ByteVec craftPng(std::uint32_t w, std::uint32_t h, int depth, int colorType, const ByteVec& rawRows,
                        const ByteVec& palette = {}, const ByteVec& trns = {}) {
    // PNG wants the palette before its transparency and both before the image data. Each row in
    // rawRows must already begin with its filter byte, and the image is not interlaced.
    ByteVec png = pngSignature();
    chunk(png, "IHDR", ihdr(w, h, depth, colorType));
    if (!palette.empty()) chunk(png, "PLTE", palette);
    if (!trns.empty()) chunk(png, "tRNS", trns);
    chunk(png, "IDAT", zlibCompress(rawRows));
    chunk(png, "IEND", {});
    return png;
}

// libpng writing (bit depths, palettes, interlacing) and reading.
struct PngWriteSpec {
    // Only `interlace` has a default; the other four must be set.
    int w, h, depth, colorType, interlace = 0;
    ByteVec rows;  // packed rows as PNG stores them (big-endian 16-bit)
    ByteVec palette;
    // One alpha byte per entry for colour type 3, otherwise the transparent colour as big-endian
    // 16-bit samples: 2 bytes for grey, 6 for RGB.
    ByteVec trns;
};

inline ByteVec libpngWrite(const PngWriteSpec& s) {
    // No error handler or setjmp is installed, so a libpng error aborts the process.
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    ByteVec out;
    png_set_write_fn(
        p, &out,
        [](png_structp pp, png_bytep data, png_size_t n) {
            auto* o = static_cast<ByteVec*>(png_get_io_ptr(pp));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(p, info, png_uint_32(s.w), png_uint_32(s.h), s.depth, s.colorType, s.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) {
        std::vector<png_color> pal(s.palette.size() / 3);
        // Three bytes per entry; a trailing partial entry is dropped by the division above.
        for (std::size_t i = 0; i < pal.size(); ++i) pal[i] = {s.palette[3 * i], s.palette[3 * i + 1], s.palette[3 * i + 2]};
        png_set_PLTE(p, info, pal.data(), int(pal.size()));
    }
    if (!s.trns.empty()) {
        if (s.colorType == 3) {
            png_set_tRNS(p, info, s.trns.data(), int(s.trns.size()), nullptr);
        } else {
            png_color_16 key{};
            key.gray = png_uint_16(s.trns[0] << 8 | s.trns[1]);
            if (s.trns.size() >= 6) {
                key.red = png_uint_16(s.trns[0] << 8 | s.trns[1]);
                key.green = png_uint_16(s.trns[2] << 8 | s.trns[3]);
                key.blue = png_uint_16(s.trns[4] << 8 | s.trns[5]);
            }
            png_set_tRNS(p, info, nullptr, 0, &key);
        }
    }
    png_write_info(p, info);
    // Gives 7 passes for an interlaced image and 1 otherwise. libpng picks out the pixels of each
    // pass itself, so every pass is given all rows.
    const int passes = png_set_interlace_handling(p);
    const std::size_t rowBytes = png_get_rowbytes(p, info);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < s.h; ++y) png_write_row(p, const_cast<png_bytep>(s.rows.data() + std::size_t(y) * rowBytes));
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    return out;
}

struct Decoded {
    int w = 0, h = 0, channels = 0, depth = 8;
    ByteVec pixels;  // 16-bit samples big-endian as libpng gives them
};

// libpng's decode with palettes and keys expanded and sub-byte grey scaled
// to 8 bits: the layout our decoder gives after palette lookup.
inline Decoded libpngRead(const ByteVec& png) {
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    struct Src {
        const ByteVec* b;
        std::size_t pos;
    } src{&png, 0};
    png_set_read_fn(p, &src, [](png_structp pp, png_bytep data, png_size_t n) {
        auto* s = static_cast<Src*>(png_get_io_ptr(pp));
        // Checked before the copy, so a truncated PNG raises a libpng error instead of reading
        // past the vector.
        if (s->pos + n > s->b->size()) png_error(pp, "short");
        std::memcpy(data, s->b->data() + s->pos, n);
        s->pos += n;
    });
    png_read_info(p, info);
    png_set_expand(p);
    png_set_interlace_handling(p);
    // Must follow the transformations requested above: the channel count, depth and row size read
    // below then describe the expanded pixels, not the stored ones.
    png_read_update_info(p, info);
    Decoded d;
    d.w = int(png_get_image_width(p, info));
    d.h = int(png_get_image_height(p, info));
    d.channels = png_get_channels(p, info);
    d.depth = png_get_bit_depth(p, info);
    const std::size_t rowBytes = png_get_rowbytes(p, info);
    d.pixels.resize(rowBytes * std::size_t(d.h));
    std::vector<png_bytep> rows(static_cast<std::size_t>(d.h));
    for (int y = 0; y < d.h; ++y) rows[std::size_t(y)] = d.pixels.data() + std::size_t(y) * rowBytes;
    png_read_image(p, rows.data());
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    return d;
}

// Our frame in libpng's expanded layout (palette looked up, 16-bit big-endian).
inline ByteVec expanded(const kavro::Frame& f) {
    ByteVec out;
    for (int y = 0; y < f.height; ++y) {
        const std::uint8_t* row = f.row(y);
        if (f.hasPalette()) {
            // One index byte per pixel: with 4 palette channels, index 2 copies bytes 8 to 11.
            for (int x = 0; x < f.width; ++x)
                for (int c = 0; c < f.paletteChannels; ++c) out.push_back(f.palette[row[x] * std::size_t(f.paletteChannels) + c]);
        } else if (f.bitsPerChannel == 16) {
            for (std::size_t i = 0; i < std::size_t(f.width) * f.channels; ++i) {
                // Swaps each sample, since frames hold the low byte first and libpng returns the
                // high byte first.
                out.push_back(row[2 * i + 1]);
                out.push_back(row[2 * i]);
            }
        } else {
            // Takes exactly width * channels bytes, so it fits 8-bit samples only.
            out.insert(out.end(), row, row + std::size_t(f.width) * f.channels);
        }
    }
    return out;
}

inline ByteVec randomBytes(std::size_t n, unsigned seed) {
    // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform
    // and failures repeat.
    std::mt19937 rng(seed);
    ByteVec b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
}

// A view that owns nothing: the vector must outlive it, and a temporary passed here lasts only
// until the end of the full expression.
inline kavro::Bytes span(const ByteVec& b) { return kavro::Bytes(b.data(), b.size()); }

}  // namespace fixtures
