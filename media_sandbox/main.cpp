#include <cstdio>

int main() {
    std::fputs("Protected media processing failed: the helper is not available in this build\n", stderr);
    return 125;
}
