#include "platform/sandbox_exec/landlock.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavro::launcher {

namespace {

// Debian 12's headers stop at ABI 2; these are the kernel's values.
constexpr std::uint64_t kFsTruncate = 1ull << 14;   // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ull << 15;   // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ull << 0;    // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ull << 1; // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;        // ABI 6

// The kernel's ruleset attribute at its ABI 6 size; older kernels accept it
// as long as the fields they do not know are zero.
struct RulesetAttr {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
};

constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
                                      | LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev;
constexpr std::uint64_t kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Writing a folder means making, changing and removing regular files, folders
// and links in it; device nodes, sockets and pipes are never allowed.
constexpr std::uint64_t kWriteRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR
                                       | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR
                                       | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM
                                       | LANDLOCK_ACCESS_FS_REFER | kFsTruncate;

std::uint64_t handledFsFor(int abi) {
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0..12
    if (abi >= 2) {
        rights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        rights |= kFsTruncate;
    }
    if (abi >= 5) {
        rights |= kFsIoctlDev;
    }
    return rights;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    int get() const { return _fd; }

private:
    int _fd;
};

void addRule(int ruleset, const std::string& path, std::uint64_t rights, bool literal, std::uint64_t handled) {
    Descriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return;  // nothing there, nothing to allow
        }
        throw PolicyError("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw PolicyError("cannot inspect " + path);
    }
    if (S_ISLNK(st.st_mode)) {
        return;  // rules match real locations, as Seatbelt's do: a link itself grants nothing
    }
    if (S_ISDIR(st.st_mode)) {
        if (literal) {
            // Landlock rules on a folder cover all of it; a single folder entry cannot be expressed.
            throw PolicyError("cannot allow a folder without its contents: " + path);
        }
    } else {
        rights &= kFileRights;
    }
    const PathBeneathAttr attr{rights & handled, fd.get()};
    if (attr.allowedAccess == 0) {
        return;
    }
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0) {
        throw PolicyError("cannot add the rule for " + path + ": " + std::strerror(errno));
    }
}

}  // namespace

int LandlockAbi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

void EnforceLandlock(const Policy& policy, bool scoped) {
    const int abi = LandlockAbi();
    if (abi < kMinimumLandlockAbi) {
        throw PolicyError("the kernel lacks Landlock ABI " + std::to_string(kMinimumLandlockAbi)
                          + " (found " + std::to_string(abi) + ")");
    }
    const RulesetAttr attr{
        handledFsFor(abi),
        abi >= 4 ? (kNetBindTcp | kNetConnectTcp) : 0,
        abi >= 6 && scoped ? (kScopeAbstractUnix | kScopeSignal) : 0,
    };
    Descriptor ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (ruleset.get() < 0) {
        throw PolicyError(std::string("cannot create a Landlock ruleset: ") + std::strerror(errno));
    }
    for (const std::string& path : policy.execute) {
        addRule(ruleset.get(), path, LANDLOCK_ACCESS_FS_EXECUTE, true, attr.handledAccessFs);
    }
    for (const PathRule& rule : policy.read) {
        addRule(ruleset.get(), rule.path, kReadRights, rule.kind == PathRule::Kind::Literal, attr.handledAccessFs);
    }
    for (const PathRule& rule : policy.write) {
        addRule(ruleset.get(), rule.path, kWriteRights, rule.kind == PathRule::Kind::Literal, attr.handledAccessFs);
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        throw PolicyError(std::string("cannot enter the Landlock domain: ") + std::strerror(errno));
    }
}

}  // namespace kavro::launcher
