#include "standin/ca_store.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace standin {
namespace {

std::runtime_error failure(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder made 0700 when missing; one that exists must be this user's and
// closed to others' writes; others' reading and entering are taken away.
void privateFolder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw failure("cannot create the CA folder", folder);
    struct stat st {};
    errno = 0;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw failure("the CA folder must be a folder of this user that nobody else can write to:", folder);
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) throw failure("cannot close the CA folder", folder);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return in ? out.str() : std::string();
}

// The key file's content when it is a plain file of this user's that only
// this user can read or write (0600), else empty: a key another user placed,
// one that others could read, or a link to one elsewhere, is no secret of this
// user's authority and is made again. Not blocking: a FIFO must not hold it.
std::string readOwnKey(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0600)
        return {};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// `bytes` at `path` through a temporary file of the same folder renamed into
// place: a reader sees the old file or the new one, never part of one.
void replaceFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::string temp = path + ".XXXXXX";
    const Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // 0600
    if (fd.get() < 0) throw failure("cannot write", path);
    bool written = ::fchmod(fd.get(), mode) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (!written || ::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw failure("cannot write", path);
    }
}

// The authority in `pem` when its key signs its certificate and the
// certificate is valid now and outlasts a server certificate made now.
bool loadAuthority(TestCa& ca, const std::string& pem) {
    if (pem.empty()) return false;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    X509* cert = key ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    std::time_t until = std::time(nullptr) + kServerCertificateSeconds + 24 * 60 * 60;
    const bool usable = cert && X509_check_private_key(cert, key) == 1 && X509_check_ca(cert) > 0 &&
                        X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
                        X509_cmp_time(X509_get0_notAfter(cert), &until) > 0;
    if (!usable) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return false;
    }
    EVP_PKEY_free(ca.caKey);
    X509_free(ca.caCert);
    ca.caKey = key;
    ca.caCert = cert;
    return true;
}

}  // namespace

std::string authorityKeyFile(const std::string& certificateFile) {
    std::string stem = certificateFile;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".pem") == 0) stem.resize(stem.size() - 4);
    return stem + "-key.pem";
}

void keepAuthority(TestCa& ca, const std::string& certificateFile) {
    const std::string folder = std::filesystem::path(certificateFile).parent_path().string();
    privateFolder(folder.empty() ? "." : folder);
    const std::string keyFile = authorityKeyFile(certificateFile);
    // One stand-in at a time looks and makes: two starting at once keep one.
    const std::string lockFile = keyFile + ".lock";
    const Fd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) throw failure("cannot open", lockFile);
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) throw failure("cannot lock", lockFile);

    if (!loadAuthority(ca, readOwnKey(keyFile))) {
        makeAuthority(ca);
        replaceFile(keyFile, pemOf(ca.caKey, ca.caCert), 0600);
    }
    // Rewritten only when it is not the authority's: an app reading it meanwhile
    // sees the same bytes.
    const std::string certificate = pemOf(nullptr, ca.caCert);
    if (readFile(certificateFile) != certificate) replaceFile(certificateFile, certificate, 0644);
}

}  // namespace standin
