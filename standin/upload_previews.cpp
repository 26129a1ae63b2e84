/*
 * Makes JPEG previews of stored finished photos on one background thread and files each beside its
 * original. A request queues a copy of the file record with its object's path; the worker reads
 * and converts the bytes without holding its mutex and leaves the result in a list. Collecting
 * empties that list and writes each preview to the object store and the workspace, so only
 * collecting callers touch workspace state. The worker's mutex guards the queue, results and
 * flags. The thread starts with the first request, and requests after stopping are ignored.
 */
#include "standin/upload_previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "standin/object_store.h"
#include "standin/photo_preview.h"
#include "standin/standin.h"

namespace standin::previews {
namespace {

namespace ws = standin::workspace;

// Larger objects are not read for a preview, as the app's image views read none.
constexpr std::int64_t kMaxSourceBytes = 160LL * 1024 * 1024;

struct Job {
    ws::StoredFile original;
    std::string path;  // the object's bytes
};

struct Made {
    ws::StoredFile original;
    std::string jpeg;  // empty: no preview could be made
};

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;  // a job arrived, or stopping
    std::condition_variable idle;  // a job finished
    std::deque<Job> jobs;
    std::vector<Made> made;
    std::set<std::string> pending;  // queued, being made, or made but not collected
    // Covers the time between taking a job off the queue and adding its result, when jobs can be
    // empty although work remains; settle needs both.
    bool busy = false;
    bool stopping = false;
    std::thread thread;

    ~Worker() { stop(); }

    // Ends the thread after the job in hand; queued jobs are dropped. A second call, as from the
    // destructor after onStop, finds nothing to join.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (stopping) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            lock.unlock();
            Made result{job.original, photoPreviewJpeg(readSource(job.path))};
            lock.lock();
            // Added even when the JPEG is empty, so that collect can take the id out of pending.
            made.push_back(std::move(result));
            busy = false;
            idle.notify_all();
        }
    }

    static std::vector<std::uint8_t> readSource(const std::string& path) {
        std::vector<std::uint8_t> bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return bytes;
        struct stat info {};
        // Anything but a regular file, or one above 167,772,160 bytes, yields empty bytes; one of
        // exactly that size is still read.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxSourceBytes) {
            bytes.resize(static_cast<std::size_t>(info.st_size));
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            // A read that ends early leaves only the bytes that arrived, without a tail of zeros.
            bytes.resize(done);
        }
        ::close(fd);
        return bytes;
    }
};

Worker& worker() {
    static Worker w;
    return w;
}

// "IMG_1.png" gives "IMG_1", while a name whose only dot comes first, such as ".png", stays whole.
std::string stem(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Under Standin::mutex: the preview joins its original, if that is still stored.
void store(const Made& made) {
    if (made.jpeg.empty()) return;
    const auto original = ws::findFile(made.original.id);
    if (!original || original->objectKey != made.original.objectKey) return;  // deleted or moved meanwhile
    ws::StoredFile preview;
    preview.id = ws::newId("f_");
    preview.projectId = original->projectId;
    preview.ownerUid = original->ownerUid;
    preview.name = stem(original->name) + "-preview.jpg";
    preview.category = "preview";
    preview.contentType = "image/jpeg";
    preview.parentFileId = original->id;
    preview.objectKey = original->objectKey + "-preview";
    preview.size = static_cast<std::int64_t>(made.jpeg.size());
    preview.createdAtMs = ws::nowMs();
    objectstore::putBytes(preview.objectKey, made.jpeg, preview.contentType);
    ws::addFile(preview);
}

}  // namespace

bool wanted(const ws::StoredFile& file) {
    if (!file.parentFileId.empty() || file.category.rfind("signature_", 0) != 0) return false;
    return file.contentType == "image/jpeg" || file.contentType == "image/png" || file.contentType == "image/webp";
}

void request(const ws::StoredFile& original) {
    const auto object = objectstore::find(original.objectKey);
    if (!object) return;
    Worker& w = worker();
    {
        // The stopping check and the thread's start share one lock, so no thread is started once
        // stop has set the flag.
        std::lock_guard lock(w.mutex);
        if (w.stopping) return;
        if (!w.thread.joinable()) w.thread = std::thread([&w] { w.run(); });
        w.pending.insert(original.id);
        w.jobs.push_back({original, object->path});
    }
    w.wake.notify_one();
}

void collect() {
    Worker& w = worker();
    std::vector<Made> made;
    {
        std::lock_guard lock(w.mutex);
        // The results are swapped out under the lock and stored after it is released, so the
        // worker need not wait for object store writes.
        made.swap(w.made);
        for (const Made& m : made) w.pending.erase(m.original.id);
    }
    for (const Made& m : made) store(m);
}

bool pending(const std::string& fileId) {
    collect();
    Worker& w = worker();
    std::lock_guard lock(w.mutex);
    return w.pending.count(fileId) > 0;
}

void settle() {
    Worker& w = worker();
    {
        std::unique_lock lock(w.mutex);
        w.idle.wait(lock, [&w] { return w.stopping || (w.jobs.empty() && !w.busy); });
    }
    collect();
}

}  // namespace standin::previews

KAVRO_STANDIN_MODULE(registerUploadPreviews) {
    // The worker reads the object store's files: it stops with the servers,
    // before any module's state goes.
    standin.onStop.push_back([] { standin::previews::worker().stop(); });
}
