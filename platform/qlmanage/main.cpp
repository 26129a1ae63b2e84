// Linux stand-in for /usr/bin/qlmanage: only the thumbnail command line the
// application uses. The thumbnail of FILE, at most SIDE pixels on its longest
// side, is written as DIR/<file name>.png. Exit 0 only when FILE decodes.
//   qlmanage -t -s SIDE -o DIR FILE
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image_limits/png_encoder.h"
#include "platform/image_tools/any_image.h"
#include "platform/image_tools/tool_args.h"

using namespace kavro::tools;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 6 || args[0] != "-t" || args[1] != "-s" || args[3] != "-o") {
        std::fprintf(stderr, "usage: qlmanage -t -s SIDE -o DIR FILE\n");
        return 2;
    }
    const auto side = parseNumber(args[2], 1, 65535);
    if (!side) {
        std::fprintf(stderr, "qlmanage: invalid size\n");
        return 2;
    }
    const std::filesystem::path folder = args[4];
    const std::filesystem::path file = args[5];
    std::string error;
    const auto decoded = decodeAnyImage(file.string(), error);
    if (!decoded) {
        std::fprintf(stderr, "qlmanage: no thumbnail for %s: %s\n", file.c_str(), error.c_str());
        return 1;
    }
    try {
        const auto png = kavro::encodePng(fitWithin(decoded->image, *side));
        const std::filesystem::path target = folder / (file.filename().string() + ".png");
        if (!writeBytes(target.string(), png)) {
            std::fprintf(stderr, "qlmanage: cannot write %s\n", target.c_str());
            return 1;
        }
        std::printf("* %s produced one thumbnail\n", file.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlmanage: %s\n", e.what());
        return 1;
    }
    return 0;
}
