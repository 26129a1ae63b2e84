/*
 * Encodes an image's first frame as a JPEG together with its EXIF block and ICC profile.
 * encodeJpeg checks the image, fills a Job and calls runEncoder, which starts the file, writes the
 * metadata markers and then feeds the pixels row by row through rowToRgb. Because libjpeg errors
 * arrive by longjmp, runEncoder only fills the Job and returns a flag, and encodeJpeg turns a
 * failure into an exception.
 */
#include "image_limits/jpeg_encoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

#include "image_limits/jpeg_error.h"

#include "image_limits/limits.h"

namespace kavro {
namespace {

using ErrorManager = JpegErrorManager;
constexpr auto onError = jpegErrorExit;

// A marker's 16-bit length counts its own 2 bytes, which leaves 65533, and the "Exif\0\0" prefix
// takes 6 of those. A larger EXIF block is left out without an error.
constexpr std::size_t kMaxExifPayload = 65533 - 6;

// One frame row as 8-bit RGB.
void rowToRgb(const Frame& f, int y, std::uint8_t* out) {
    const std::uint8_t* in = f.row(y);
    const int sb = f.bitsPerChannel / 8;
    // 16-bit samples keep their most significant byte (stored second).
    const int hi = sb - 1;
    if (f.hasPalette()) {
        // An index past the last full entry becomes black instead of reading outside the palette.
        // The fourth byte of a 4-byte entry is dropped.
        const std::size_t entries = f.palette.size() / std::size_t(f.paletteChannels);
        for (int x = 0; x < f.width; ++x, out += 3) {
            const std::size_t index = in[x];
            if (index < entries) std::memcpy(out, &f.palette[index * std::size_t(f.paletteChannels)], 3);
            else out[0] = out[1] = out[2] = 0;
        }
        return;
    }
    // For 16-bit RGB the bytes read are 1, 3 and 5 of each 6-byte pixel. A fourth channel is
    // ignored, and with fewer than three the first sample is repeated as grey.
    const std::size_t step = std::size_t(f.channels * sb);
    for (int x = 0; x < f.width; ++x, in += step, out += 3) {
        if (f.channels >= 3) {
            out[0] = in[hi];
            out[1] = in[sb + hi];
            out[2] = in[2 * sb + hi];
        } else {
            out[0] = out[1] = out[2] = in[hi];
        }
    }
}

struct Job {
    const Image* image;
    int quality;
    std::vector<std::uint8_t> icc;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::uint8_t* row = nullptr;
    char error[JMSG_LENGTH_MAX] = {0};
};

// Keeps C++ objects with destructors out of the frame that setjmp guards.
bool runEncoder(Job& job, jpeg_compress_struct& cinfo, ErrorManager& err) {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    if (setjmp(err.jump)) {
        std::memcpy(job.error, err.message, sizeof(job.error));
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &job.buffer, &job.size);
    const Frame& f = job.image->frame();
    cinfo.image_width = JDIMENSION(f.width);
    cinfo.image_height = JDIMENSION(f.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, job.quality, TRUE);
    // jpeg_set_defaults picks halved chroma, so the factors are set to 1 after it to keep colour
    // at full resolution.
    for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    const auto& exif = job.image->exif;
    // Markers have to be written after jpeg_start_compress and before the first scanline.
    if (!exif.empty() && exif.tiff().size() <= kMaxExifPayload) {
        // The payload is "Exif\0\0" + TIFF; written in one marker call.
        jpeg_write_m_header(&cinfo, JPEG_APP0 + 1, unsigned(exif.tiff().size() + 6));
        for (char c : {'E', 'x', 'i', 'f', '\0', '\0'}) jpeg_write_m_byte(&cinfo, c);
        for (std::uint8_t b : exif.tiff()) jpeg_write_m_byte(&cinfo, b);
    }
    if (!job.icc.empty()) jpeg_write_icc_profile(&cinfo, job.icc.data(), unsigned(job.icc.size()));
    JSAMPROW rows[1] = {job.row};
    for (int y = 0; y < f.height; ++y) {
        rowToRgb(f, y, job.row);
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality) {
    checkEncode(image);
    const Frame& f = image.frame();
    if (f.width > JPEG_MAX_DIMENSION || f.height > JPEG_MAX_DIMENSION) throw ImageError("Image is too large for JPEG");
    Job job;
    job.image = &image;
    job.quality = std::clamp(quality, 1, 100);
    // Fetched here because bytes() returns a new vector, which a longjmp out of runEncoder would
    // not destroy.
    if (image.icc) job.icc = image.icc->bytes();
    std::vector<std::uint8_t> row(std::size_t(f.width) * 3);
    job.row = row.data();
    jpeg_compress_struct cinfo;
    ErrorManager err;
    const bool ok = runEncoder(job, cinfo, err);
    std::vector<std::uint8_t> out;
    // The final size is set by jpeg_finish_compress, so the buffer is copied only on success.
    if (ok) out.assign(job.buffer, job.buffer + job.size);
    std::free(job.buffer);
    if (!ok) throw ImageError(std::string("JPEG encoding failed: ") + job.error);
    return out;
}

}  // namespace kavro
