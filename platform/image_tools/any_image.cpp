#include "platform/image_tools/any_image.h"

#include <fcntl.h>
#include <unistd.h>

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

std::optional<Image> viaTiff(const std::string& path, std::string& error) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), [](TIFF* t) {
        if (t) TIFFClose(t);
    });
    if (!tiff) {
        error = "not a readable TIFF";
        return std::nullopt;
    }
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &h);
    if (!withinLimit(w, h)) {
        error = "TIFF dimensions out of range";
        return std::nullopt;
    }
    std::vector<std::uint32_t> rgba(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(tiff.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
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
    return image;
}

using CodecsEntry = decltype(&kavro_codecs_decode);

// The codecs module beside the running tool, loaded on first use.
CodecsEntry codecsModule() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return nullptr;
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1) + "libkavro_image_codecs.so";
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    return reinterpret_cast<CodecsEntry>(::dlsym(module, "kavro_codecs_decode"));
}

}  // namespace

std::optional<AnyImage> decodeAnyImage(const std::string& path, std::string& error) {
    const auto bytes = readFile(path, error);
    if (!bytes) return std::nullopt;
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
    if (image.height() > image.width()) return copyResize(image, std::nullopt, side);
    return copyResize(image, side, std::nullopt);
}

bool writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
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
    return ::close(fd) == 0;
}

}  // namespace kavro::tools
