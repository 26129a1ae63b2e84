#include "standin/scratch_folders.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace standin {
namespace {

class ScratchFolders {
public:
    std::string make(const std::string& prefix, const std::string& parent) {
        std::lock_guard lock(mutex_);
        if (ended_) throw std::runtime_error("the stand-in is stopping");
        std::string pattern = (parent.empty() ? temporaryFolder() : parent) + "/" + prefix + "XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder in " + pattern);
        folders_.push_back(pattern);
        return pattern;
    }

    [[noreturn]] void end(int status) {
        // Held until the process is gone: a second caller cannot end it while
        // the first still removes.
        mutex_.lock();
        removeAll();
        std::_Exit(status);
    }

    // An early return from main (bad arguments, a port in use) ends through
    // the static destructors instead.
    ~ScratchFolders() {
        std::lock_guard lock(mutex_);
        removeAll();
    }

private:
    static std::string temporaryFolder() {
        const char* tmp = std::getenv("TMPDIR");
        return tmp && *tmp ? tmp : "/tmp";
    }

    // A request still being served may add a file while its folder goes, so
    // a folder that resisted is tried again.
    void removeAll() {
        ended_ = true;
        for (const std::string& folder : folders_) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                std::error_code error;
                std::filesystem::remove_all(folder, error);
                if (!error && !std::filesystem::exists(folder, error)) break;
            }
        }
        folders_.clear();
    }

    std::mutex mutex_;
    std::vector<std::string> folders_;
    bool ended_ = false;
};

ScratchFolders& scratchFolders() {
    static ScratchFolders folders;
    return folders;
}

}  // namespace

std::string makeScratchFolder(const std::string& prefix, const std::string& parent) {
    return scratchFolders().make(prefix, parent);
}

void endProcess(int status) { scratchFolders().end(status); }

}  // namespace standin
