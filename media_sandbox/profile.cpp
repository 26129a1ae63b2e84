/*
 * Writes the policy under which the decoder runs, as text for the launcher. ProfileText quotes
 * each path through S and fills fixed rules with them; ElfInterpreter reads the decoder's ELF
 * headers to find the loader that has to be allowed beside it. An unreadable or unusual program
 * gives no interpreter rather than an error, and the profile then lacks that entry.
 */
#include "media_sandbox/profile.h"

#include "media_sandbox/fd.h"
#include "media_sandbox/media_error.h"

#include <elf.h>
#include <fcntl.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace kavro::sandbox {

namespace fs = std::filesystem;

std::string S(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '\0' || c == '\n' || c == '\r') {
            throw MediaError("Invalid workspace path");
        }
        // Without the backslash a quote in a folder name would close the literal early: a"b
        // becomes "a\"b".
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

namespace {

// A short read counts as failure, so a truncated file cannot leave a half-filled structure in use.
bool readAt(int fd, void* buffer, std::size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<fs::path> ElfInterpreter(const fs::path& program) {
    Fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    Elf64_Ehdr header{};
    // The read comes first in the chain, so the other tests see a filled header. The loop steps by
    // sizeof ph, hence the exact entry size; 256 bounds its length.
    if (!fd.valid() || !readAt(fd.get(), &header, sizeof header, 0)
        || std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)
        || header.e_phnum > 256) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!readAt(fd.get(), &ph, sizeof ph, static_cast<off_t>(header.e_phoff + i * sizeof ph))) {
            return std::nullopt;
        }
        if (ph.p_type != PT_INTERP) {
            continue;
        }
        if (ph.p_filesz < 2 || ph.p_filesz > 4096) {
            return std::nullopt;
        }
        std::string name(ph.p_filesz, '\0');
        if (!readAt(fd.get(), name.data(), name.size(), static_cast<off_t>(ph.p_offset))) {
            return std::nullopt;
        }
        // The stored name includes its terminator: 28 bytes hold the 27 characters of
        // /lib64/ld-linux-x86-64.so.2.
        name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
        std::error_code ec;
        fs::path canonical = fs::canonical(name, ec);
        if (ec) {
            return std::nullopt;
        }
        return canonical;
    }
    return std::nullopt;
}

std::string ProfileText(const ProfilePaths& paths) {
    const std::string t = S(paths.tool.string());
    const std::string d = S(paths.toolsFolder.string());
    const std::string i = S(paths.inputFolder.string());
    const std::string o = S(paths.outputFolder.string());
    // The leading space lets the clause be appended to both the execute and the read rule.
    const std::string p = paths.interpreter ? " (literal " + S(paths.interpreter->string()) + ")" : std::string();
    std::string text;
    text += "(version 1)\n";
    text += "(deny default)\n";
    text += "(allow process-exec (literal " + t + ")" + p + ")\n";
    text += "(allow file-read-metadata)\n";
    text += "(allow file-read* (subpath \"/usr/lib\") (subpath \"/usr/lib64\") (subpath \"/usr/share\")"
            " (literal \"/etc/ld.so.cache\") (subpath " + d + ") (literal \"/dev/null\")"
            " (literal \"/dev/urandom\") (literal \"/dev/random\") (literal " + t + ")" + p
            + " (subpath " + i + ") (subpath " + o + "))\n";
    // The input folder appears only in the read rule, so the decoder cannot alter its copies.
    text += "(allow file-write* (subpath " + o + ") (literal \"/dev/null\"))\n";
    return text;
}

}  // namespace kavro::sandbox
