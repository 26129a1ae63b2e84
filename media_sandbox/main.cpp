#include "media_sandbox/run.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    return kavro::sandbox::Main(std::vector<std::string>(argv + 1, argv + argc));
}
