// A stand-in decoder for the helper's tests. It runs inside the sandbox, so
// it is a compiled program that starts nothing. The first argument selects
// what it does; results go to the current folder (the private output folder).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void idle() {
    for (;;) {
        ::pause();
    }
}

bool writeFile(const std::string& path, std::size_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    static char chunk[1 << 20];
    std::memset(chunk, 'x', sizeof chunk);
    while (bytes > 0) {
        const std::size_t n = bytes < sizeof chunk ? bytes : sizeof chunk;
        if (::write(fd, chunk, n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        bytes -= n;
    }
    return ::close(fd) == 0;
}

bool copyFile(const char* from, const char* to) {
    FILE* in = std::fopen(from, "rb");
    FILE* out = std::fopen(to, "wb");
    if (in == nullptr || out == nullptr) {
        return false;
    }
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        std::fwrite(buffer, 1, n, out);
    }
    std::fclose(in);
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    constexpr std::size_t MiB = 1 << 20;
    if (mode == "sleep") {
        idle();
    }
    if (mode == "exit" && argc > 2) {
        return std::atoi(argv[2]);
    }
    if (mode == "abort") {
        std::abort();
    }
    if (mode == "files") {  // one entry too many
        for (int i = 0; i < 33; ++i) {
            writeFile("f" + std::to_string(i) + ".jpg", 1);
        }
        idle();
    }
    if (mode == "big") {  // 600 MiB across two files, each below the file-size limit
        writeFile("a.jpg", 300 * MiB);
        writeFile("b.jpg", 300 * MiB);
        idle();
    }
    if (mode == "bigfile") {  // one file past the file-size limit
        writeFile("a.jpg", 513 * MiB);
        return 4;
    }
    if (mode == "memory") {  // 3 GiB touched page by page, each GiB reported on standard error
        const std::size_t size = 3072 * MiB;
        auto* memory = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (memory == MAP_FAILED) {
            return 5;
        }
        ::madvise(memory, size, MADV_HUGEPAGE);  // fewer faults: the test stays quick
        for (std::size_t i = 0; i < size; i += 4096) {
            memory[i] = 1;
            if ((i + 4096) % (1024 * MiB) == 0) {
                std::fprintf(stderr, "touched %zu GiB\n", (i + 4096) / (1024 * MiB));
            }
        }
        idle();
    }
    if (mode == "copy" && argc > 3) {  // copy IN OUT [SAME-AS-OUT]
        if (argc > 4 && std::strcmp(argv[3], argv[4]) != 0) {
            return 9;
        }
        return copyFile(argv[2], argv[3]) ? 0 : 6;
    }
    if (mode == "env" && argc > 2) {  // the environment, one entry a line, into a result
        FILE* out = std::fopen(argv[2], "w");
        if (out == nullptr) {
            return 7;
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::fprintf(out, "%s\n", *entry);
        }
        char cwd[4096];
        std::fprintf(out, "cwd=%s\n", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
        return std::fclose(out) == 0 ? 0 : 7;
    }
    if (mode == "preview" && argc > 2) {  // preview DIR NAME...: one small file per name
        for (int i = 3; i < argc; ++i) {
            if (!writeFile(std::string(argv[2]) + "/" + argv[i], 10)) {
                return 8;
            }
        }
        return 0;
    }
    if (mode == "read" && argc > 2) {  // read PATH: 0 when readable inside the sandbox
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        return fd >= 0 ? 0 : 10;
    }
    if (mode == "none") {
        return 0;
    }
    std::fprintf(stderr, "fake decoder: unknown mode\n");
    return 2;
}
