#pragma once
// SHA-256 fed piece by piece through OpenSSL (which uses the CPU's SHA
// instructions where there are any), as lower-case hex at the end.
#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

namespace kavro {

class Sha256Stream {
public:
    Sha256Stream() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const void* data, std::size_t length) { EVP_DigestUpdate(ctx_.get(), data, length); }
    QString hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace kavro
