/*
 * Serves one byte range of a file as a device of its own. Opening takes a descriptor and checks
 * that the file reaches the range's end; seeking and reading then share an offset counted from the
 * range's start. Reads name their position, so the descriptor's own is never used.
 */
#include "kavro_uploader/file_range_device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

// The start is clamped first, then the end against it: (-5, 3) becomes [0, 3) and (10, 4) the
// empty [10, 10).
FileRangeDevice::FileRangeDevice(const QString& path, qint64 start, qint64 end, QObject* parent)
    : QIODevice(parent), path_(path), start_(std::max<qint64>(0, start)), end_(std::max(start_, end)) {}

FileRangeDevice::~FileRangeDevice() { FileRangeDevice::close(); }

bool FileRangeDevice::open(OpenMode mode) {
    if ((mode & WriteOnly) || fd_ >= 0) return false;
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        setErrorString(QStringLiteral("The file could not be opened."));
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < end_) {
        ::close(fd_);
        fd_ = -1;
        setErrorString(QStringLiteral("The file changed while it was being uploaded."));
        return false;
    }
    // Sequential read-ahead: each range is read once, front to back.
    ::posix_fadvise(fd_, start_, end_ - start_, POSIX_FADV_SEQUENTIAL);
    offset_ = 0;
    return QIODevice::open(ReadOnly | Unbuffered);
}

void FileRangeDevice::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (isOpen()) QIODevice::close();
}

bool FileRangeDevice::seek(qint64 pos) {
    if (pos < 0 || pos > size()) return false;
    QIODevice::seek(pos);
    offset_ = pos;
    return true;
}

qint64 FileRangeDevice::readData(char* data, qint64 maxSize) {
    // In range [100, 250) at offset 120, a request for 64 bytes is cut to 30, read from file
    // position 220.
    const qint64 wanted = std::min(maxSize, size() - offset_);
    if (wanted <= 0) return fd_ >= 0 ? 0 : -1;
    ssize_t n;
    do {
        n = ::pread(fd_, data, static_cast<size_t>(wanted), start_ + offset_);
    } while (n < 0 && errno == EINTR);
    // At least one byte was wanted, so zero means the file now ends before the range does.
    if (n <= 0) {
        // A file that shrank mid-upload must not be sent short.
        setErrorString(QStringLiteral("The file changed while it was being uploaded."));
        return -1;
    }
    offset_ += n;
    return n;
}

}  // namespace kavro
