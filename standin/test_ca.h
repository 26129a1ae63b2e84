#pragma once
// The stand-in's certificate authority and the server certificate it signs
// for the approved-looking host names. The authority lasts for years and is
// kept on disk (ca_store.h); the server certificate is made fresh at each
// start.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace standin {

struct TestCa {
    EVP_PKEY* caKey = nullptr;
    X509* caCert = nullptr;
    EVP_PKEY* serverKey = nullptr;
    X509* serverCert = nullptr;
    TestCa() = default;
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
};

// How long a server certificate lasts; an authority is only used while it
// outlasts one.
constexpr long kServerCertificateSeconds = 60L * 60 * 24 * 30;

// A new authority (key and self-signed certificate) in `ca`.
void makeAuthority(TestCa& ca);

// A new server certificate signed by `ca`'s authority. `dnsNames` go into its
// subject alternative names, together with 127.0.0.1.
void makeServerCertificate(TestCa& ca, const std::vector<std::string>& dnsNames);

// PEM text of `cert`, after that of `key` when one is given.
std::string pemOf(EVP_PKEY* key, X509* cert);

}  // namespace standin
