#pragma once
// A throw-away certificate authority and one server certificate for the
// approved-looking host names, made fresh at each start.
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
    ~TestCa();
    std::string caPem() const;
};

// `dnsNames` go into the server certificate's subject alternative names,
// together with 127.0.0.1.
void makeTestCa(TestCa& ca, const std::vector<std::string>& dnsNames);

}  // namespace standin
