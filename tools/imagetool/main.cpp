// kavro_imagetool: runs files through the guarded image decoders, the
// oriented resize and the encoders, reading and writing PAM for the pixels.
//   kavro_imagetool decode IN OUT.pam          any JPEG/PNG/WebP
//   kavro_imagetool bounded IN OUT.pam         the bounded decode of previews
//   kavro_imagetool encode IN.pam OUT.jpg|OUT.png [QUALITY]
//   kavro_imagetool preview IN OUT.jpg WIDTH [QUALITY]   bounded decode, average resize, JPEG
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image_limits/decoder.h"
#include "image_limits/jpeg_encoder.h"
#include "image_limits/png_encoder.h"
#include "image_limits/resize.h"
#include "kavro_media/bounded_image.h"

namespace {

using namespace kavro;

// Opened as binary and read through istreambuf_iterator, which skips no whitespace, so the bytes
// arrive unchanged. An empty file gives an empty vector, not an error.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream stays failed after a failed open or write, so this one test covers both.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Writes a text header and then the rows without gaps. Palette frames are expanded to their
// colours, so the output has the palette's channel count, not the frame's.
std::vector<std::uint8_t> toPam(const Frame& f) {
    const int channels = f.hasPalette() ? f.paletteChannels : f.channels;
    // Bytes per sample: 8 bits give 1, 16 bits give 2.
    const int sb = f.bitsPerChannel / 8;
    // Indexed by channel count, 1 to 4; the empty first entry only shifts the others into place.
    static const char* kTypes[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    std::ostringstream head;
    head << "P7\nWIDTH " << f.width << "\nHEIGHT " << f.height << "\nDEPTH " << channels << "\nMAXVAL "
         << (sb == 2 && !f.hasPalette() ? 65535 : 255) << "\nTUPLTYPE " << kTypes[channels] << "\nENDHDR\n";
    std::string h = head.str();
    std::vector<std::uint8_t> out(h.begin(), h.end());
    // For a 4 by 2 RGB frame with 16 bits this adds 4 * 2 * 6 = 48 bytes to the header's size.
    out.reserve(h.size() + std::size_t(f.width) * std::size_t(f.height) * std::size_t(channels * (sb == 2 ? 2 : 1)));
    for (int y = 0; y < f.height; ++y) {
        const std::uint8_t* row = f.row(y);
        if (f.hasPalette()) {
            // The palette is one flat array: 12 bytes with 3 channels make 4 entries. Index 2 then
            // reads bytes 6 to 8, and index 4 is past the end and gives zeros.
            const std::size_t entries = f.palette.size() / std::size_t(f.paletteChannels);
            for (int x = 0; x < f.width; ++x) {
                const std::size_t i = row[x];
                for (int c = 0; c < channels; ++c)
                    out.push_back(i < entries ? f.palette[i * std::size_t(channels) + std::size_t(c)] : 0);
            }
        } else if (sb == 2) {
            // PAM stores the high byte first, the frame the low byte first, so each pair is
            // swapped: 34 12 becomes 12 34.
            for (std::size_t i = 0; i < std::size_t(f.width) * std::size_t(channels); ++i) {
                out.push_back(row[2 * i + 1]);
                out.push_back(row[2 * i]);
            }
        } else {
            out.insert(out.end(), row, row + std::size_t(f.width) * std::size_t(channels));
        }
    }
    return out;
}

// The reverse of toPam for 8 and 16 bit samples with 1 to 4 channels; it builds one frame and
// never a palette.
Image fromPam(const std::vector<std::uint8_t>& bytes) {
    // Only the first 512 bytes are searched for the header's end. Pixel bytes may be among them,
    // which does no harm as the text is cut at ENDHDR.
    std::string text(bytes.begin(), bytes.begin() + std::ptrdiff_t(std::min<std::size_t>(bytes.size(), 512)));
    const auto end = text.find("ENDHDR\n");
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) throw std::runtime_error("not a PAM file");
    std::istringstream head(text.substr(3, end - 3));
    int width = 0, height = 0, depth = 0, maxval = 0;
    std::string key;
    // Other keys, such as TUPLTYPE, have the rest of their line dropped. A value that is not a
    // number ends the loop and stays 0, which the check below rejects.
    while (head >> key) {
        if (key == "WIDTH") head >> width;
        else if (key == "HEIGHT") head >> height;
        else if (key == "DEPTH") head >> depth;
        else if (key == "MAXVAL") head >> maxval;
        else std::getline(head, key);
    }
    if (width < 1 || height < 1 || depth < 1 || depth > 4 || (maxval != 255 && maxval != 65535))
        throw std::runtime_error("unsupported PAM header");
    const int bits = maxval == 255 ? 8 : 16;
    // Comes before Frame::make, so the header's size is checked before pixel memory is requested
    // for it.
    checkPixels(width, height, defaultMaxPixels);
    Image image;
    image.frames.push_back(Frame::make(width, height, depth, bits));
    Frame& f = image.frame();
    // "ENDHDR\n" is 7 characters long; the pixels start right behind it. Extra bytes after the
    // last pixel are ignored.
    const std::size_t offset = end + 7;
    if (bytes.size() < offset + f.pixels.size()) throw std::runtime_error("PAM data is short");
    const std::uint8_t* in = bytes.data() + offset;
    // Moves one sample at a time, 1 or 2 bytes, and swaps the pairs back to low byte first.
    for (std::size_t i = 0; i < f.pixels.size(); i += std::size_t(bits / 8)) {
        if (bits == 16) {
            f.pixels[i] = in[i + 1];
            f.pixels[i + 1] = in[i];
        } else {
            f.pixels[i] = in[i];
        }
    }
    return image;
}

// The length test comes first because the unsigned subtraction would wrap for a shorter name. Case
// counts: "a.PNG" does not end with ".png".
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int usage() {
    std::cerr << "usage: kavro_imagetool decode|bounded IN OUT.pam\n"
                 "       kavro_imagetool encode IN.pam OUT.jpg|OUT.png [QUALITY]\n"
                 "       kavro_imagetool preview IN OUT.jpg WIDTH [QUALITY]\n";
    return 2;
}

int run(int argc, char** argv) {
    // All commands need a name, an input and an output, so argv[1] to argv[3] exist from here on.
    if (argc < 4) return usage();
    const std::string command = argv[1];
    const auto input = readFile(argv[2]);
    if (command == "decode") {
        auto decoder = findDecoderForData(input);
        if (!decoder) throw std::runtime_error("unknown image format");
        // The header has to be read before a frame can be decoded. The three messages tell apart
        // an unknown format, a bad header and incomplete pixel data.
        auto info = decoder->startDecode(input);
        if (!info) throw std::runtime_error("no usable " + std::string(formatName(decoder->format())) + " header");
        auto image = decoder->decodeFrame(0);
        if (!image) throw std::runtime_error("the image data is incomplete");
        writeFile(argv[3], toPam(image->frame()));
        return 0;
    }
    if (command == "bounded") {
        auto image = decodeBoundedImage(input);
        if (!image) throw std::runtime_error("refused");
        writeFile(argv[3], toPam(image->frame()));
        return 0;
    }
    if (command == "encode") {
        Image image = fromPam(input);
        const std::string out = argv[3];
        // Any name without ".png" is written as JPEG. The quality argument matters only there,
        // with 86 as the default.
        if (endsWith(out, ".png")) writeFile(out, encodePng(image));
        else writeFile(out, encodeJpeg(image, argc > 4 ? std::atoi(argv[4]) : 86));
        return 0;
    }
    // Without WIDTH the condition fails and the usage text is printed.
    if (command == "preview" && argc >= 5) {
        auto image = decodeBoundedImage(input);
        if (!image) throw std::runtime_error("refused");
        Image small = copyResize(*image, std::atoi(argv[4]), std::nullopt);
        writeFile(argv[3], encodeJpeg(small, argc > 5 ? std::atoi(argv[5]) : 86));
        return 0;
    }
    return usage();
}

}  // namespace

// Exit status is 0 for success, 1 for an exception, with its message on stderr, and 2 for wrong
// usage.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kavro_imagetool: " << e.what() << "\n";
        return 1;
    }
}
