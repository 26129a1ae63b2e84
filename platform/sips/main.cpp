// Linux stand-in for /usr/bin/sips: exactly the three command lines the
// application uses, answered by decoding the whole image. Exit 0 only when
// the image really decodes. Camera RAW files are not converted: their first
// image is the camera's thumbnail, and LibRaw develops the real one.
//   sips -g format FILE
//   sips -g pixelWidth -g pixelHeight FILE
//   sips -s format jpeg -s formatOptions QUALITY -Z SIDE SOURCE --out TARGET
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_limits/jpeg_encoder.h"
#include "platform/image_tools/any_image.h"
#include "platform/image_tools/tool_args.h"

using namespace kavro::tools;

namespace {

int fail(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "Error: %s: %s\n", file.c_str(), why.c_str());
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: sips -g format FILE | sips -g pixelWidth -g pixelHeight FILE | "
                         "sips -s format jpeg -s formatOptions Q -Z N SRC --out DST\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (args.size() == 3 && args[0] == "-g" && args[1] == "format") {
        const auto decoded = decodeAnyImage(args[2], error);
        if (!decoded) return fail(args[2], error);
        std::printf("%s\n  format: %s\n", args[2].c_str(), decoded->format.c_str());
        return 0;
    }
    if (args.size() == 5 && args[0] == "-g" && args[1] == "pixelWidth" && args[2] == "-g" && args[3] == "pixelHeight") {
        const auto decoded = decodeAnyImage(args[4], error);
        if (!decoded) return fail(args[4], error);
        std::printf("%s\n  pixelWidth: %d\n  pixelHeight: %d\n", args[4].c_str(), decoded->image.width(),
                    decoded->image.height());
        return 0;
    }
    if (args.size() == 11 && args[0] == "-s" && args[1] == "format" && args[2] == "jpeg" && args[3] == "-s"
        && args[4] == "formatOptions" && args[6] == "-Z" && args[9] == "--out") {
        const auto quality = parseNumber(args[5], 1, 100);
        const auto side = parseNumber(args[7], 1, 65535);
        if (!quality || !side) return usage();
        if (isCameraRaw(args[8])) return fail(args[8], "camera RAW files are developed by LibRaw");
        const auto decoded = decodeAnyImage(args[8], error);
        if (!decoded) return fail(args[8], error);
        try {
            const auto jpeg = kavro::encodeJpeg(fitWithin(decoded->image, *side), *quality);
            if (!writeBytes(args[10], jpeg)) return fail(args[10], "cannot write output");
        } catch (const std::exception& e) {
            return fail(args[8], e.what());
        }
        std::printf("%s\n  %s\n", args[8].c_str(), args[10].c_str());
        return 0;
    }
    return usage();
}
