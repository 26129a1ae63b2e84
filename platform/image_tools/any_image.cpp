/*
 * Turns an image file into upright pixels plus a format name, choosing the decoder by the file's
 * content. decodeAnyImage reads the whole file, then sends JPEG, PNG and WebP to the image layer,
 * TIFF to libtiff, and everything else, including unrecognised data, to a codecs module loaded at
 * run time. Failures come back as an empty optional, with the reason passed through the error
 * argument. Separate helpers recognise camera raw files, shrink an image to a given side and write
 * bytes to disk.
 */
#include "platform/image_tools/any_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <dlfcn.h>
#include <tiffio.h>

#include "image_limits/decoder.h"
#include "image_limits/limits.h"
#include "image_limits/resize.h"
#include "image_limits/signatures.h"
#include "platform/image_tools/codecs.h"

namespace kavro::tools {
namespace {

constexpr std::int64_t kMaxFileBytes = 2LL * 1024 * 1024 * 1024;

bool withinLimit(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w * h <= defaultMaxPixels; }

// Opened at its end so that tellg gives the size before memory is taken; seekg(0) then goes back
// for the read. An empty file passes and gives an empty vector.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open file";
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxFileBytes) {
        error = "file too large";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = "cannot read file";
        return std::nullopt;
    }
    return bytes;
}

std::optional<Image> viaImageLayer(const std::vector<std::uint8_t>& bytes, std::string& error) {
    try {
        auto decoder = findDecoderForData(bytes);
        if (!decoder) return std::nullopt;
        auto info = decoder->startDecode(bytes);
        if (!info) {
            error = "not a decodable image";
            return std::nullopt;
        }
        auto image = decoder->decodeFrame(0);
        if (!image || image->empty()) {
            error = "image data is invalid";
            return std::nullopt;
        }
        return bakeOrientation(*image);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF*)>;

TiffHandle openTiff(const std::string& path) {
    // The handlers are process-wide libtiff settings. Clearing them keeps its messages off
    // standard error; callers see a null handle or a failed call instead.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return TiffHandle(TIFFOpen(path.c_str(), "r"), [](TIFF* t) {
        if (t) TIFFClose(t);
    });
}

std::optional<Image> viaTiff(const std::string& path, std::string& error) {
    const TiffHandle tiff = openTiff(path);
    if (!tiff) {
        error = "not a readable TIFF";
        return std::nullopt;
    }
    // A missing tag leaves its value at 0, which fails the limit check. That check must come
    // before the pixel buffer: 4000 x 3000 already takes 48,000,000 bytes.
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &h);
    if (!withinLimit(w, h)) {
        error = "TIFF dimensions out of range";
        return std::nullopt;
    }
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    // The tag's valid values are 1 to 8; a 0 or 9 is treated as upright.
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
    // libtiff only flips (it treats 5-8 as 1-4): asked for the file's own
    // orientation it returns the rows as stored, and the image layer turns
    // them upright the way it does for EXIF.
    std::vector<std::uint32_t> rgba(std::size_t(w) * h);
    // The last 0 tells libtiff not to stop at the first read error, so a partly damaged picture
    // can still give the pixels that were readable.
    if (!TIFFReadRGBAImageOriented(tiff.get(), w, h, rgba.data(), orientation, 0)) {
        error = "TIFF data is invalid";
        return std::nullopt;
    }
    Image image;
    image.frames.push_back(Frame::make(int(w), int(h), 4));
    std::uint8_t* out = image.frame().pixels.data();
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        out[i * 4 + 0] = std::uint8_t(TIFFGetR(rgba[i]));
        out[i * 4 + 1] = std::uint8_t(TIFFGetG(rgba[i]));
        out[i * 4 + 2] = std::uint8_t(TIFFGetB(rgba[i]));
        out[i * 4 + 3] = std::uint8_t(TIFFGetA(rgba[i]));
    }
    if (orientation == ORIENTATION_TOPLEFT) return image;
    // The tag has to be stored in the EXIF data first, since that is where bakeOrientation finds
    // it.
    image.exif.setOrientation(orientation);
    return bakeOrientation(image);
}

using CodecsEntry = decltype(&kavro_codecs_decode);

// The codecs module beside the running tool, loaded on first use.
CodecsEntry codecsModule() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return nullptr;
    self[n] = '\0';
    std::string path(self);
    // "/opt/app/bin/tool" is cut to "/opt/app/bin/" before the name is added. A path with a slash
    // also keeps dlopen from searching the library folders.
    path = path.substr(0, path.rfind('/') + 1) + "libkavro_image_codecs.so";
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a decode. The handle
    // is not closed, so the returned function stays valid; a repeated call gets the module already
    // loaded.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    return reinterpret_cast<CodecsEntry>(::dlsym(module, "kavro_codecs_decode"));
}

bool hasRawExtension(const std::string& path) {
    static const char* const extensions[] = {
        ".cr2", ".cr3", ".crw", ".crn", ".nef", ".nefx", ".nrw", ".arw", ".axr", ".srf", ".sr2", ".raf", ".orf", ".rw2",
        ".rwl", ".pef", ".dng", ".raw", ".x3f", ".3fr", ".fff", ".iiq", ".mos", ".mrw", ".erf", ".kdc", ".dcr", ".srw"};
    const std::size_t dot = path.rfind('.');
    // A dot inside a folder name is no extension: in "/a.nef/readme" a slash follows the last dot,
    // so the answer is false.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string extension = path.substr(dot);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* raw : extensions) {
        if (extension == raw) return true;
    }
    return false;
}

}  // namespace

bool isCameraRaw(const std::string& path) {
    if (hasRawExtension(path)) return true;
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    // A known extension has already answered without opening the file; from here the content
    // decides. The TIFF marks contain a zero byte, hence memcmp over 4 bytes, and a shorter file
    // is not raw.
    if (!in.read(head, 4) || !(std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0)) return false;
    const TiffHandle tiff = openTiff(path);
    std::uint8_t* version = nullptr;
    return tiff && TIFFGetField(tiff.get(), TIFFTAG_DNGVERSION, &version) == 1;
}

std::optional<AnyImage> decodeAnyImage(const std::string& path, std::string& error) {
    const auto bytes = readFile(path, error);
    if (!bytes) return std::nullopt;
    // The format comes from the bytes, not the extension, so a JPEG named photo.png is decoded and
    // reported as JPEG.
    const std::optional<ImageFormat> format = detectFormat(*bytes);
    if (format && (*format == ImageFormat::jpeg || *format == ImageFormat::png || *format == ImageFormat::webp)) {
        auto image = viaImageLayer(*bytes, error);
        if (!image) return std::nullopt;
        return AnyImage{std::move(*image), std::string(formatName(*format))};
    }
    if (format && *format == ImageFormat::tiff) {
        auto image = viaTiff(path, error);
        if (!image) return std::nullopt;
        return AnyImage{std::move(*image), "tiff"};
    }
    const CodecsEntry decode = codecsModule();
    if (!decode) {
        error = "the codecs module is missing";
        return std::nullopt;
    }
    AnyImage result;
    if (!decode(path.c_str(), bytes->data(), bytes->size(), &result.image, &result.format, &error)) {
        return std::nullopt;
    }
    return result;
}

Image fitWithin(const Image& image, int side) {
    if (image.width() <= side && image.height() <= side) return image;
    // Fixes the longer side and leaves the other to copyResize: for side 1000, 4000 x 3000 gets
    // width 1000 and 3000 x 4000 gets height 1000. Images that already fit are returned unchanged,
    // so nothing is enlarged.
    if (image.height() > image.width()) return copyResize(image, std::nullopt, side);
    return copyResize(image, side, std::nullopt);
}

bool writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link. An existing file is
    // emptied at once, and mode 0600 applies just to a newly created one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write as late as close, so its result decides success.
    return ::close(fd) == 0;
}

}  // namespace kavro::tools
