/*
 * Builds a small certificate chain in memory with OpenSSL: a self-signed P-256 authority and a
 * server certificate signed by it, held as raw pointers in a TestCa whose destructor frees them.
 * newCert fills in the basic fields, addExt the extensions, and signing comes last because the
 * signature covers both. makeServerCertificate reads the issuer name, key identifier and signing
 * key from the TestCa, so the authority must be in place first.
 */
#include "standin/test_ca.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace standin {
namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" digests the subject's public key and "keyid" copies from the issuer, so newCert must
    // have set the key before extensions are added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    // X509_add_ext stores a copy (-1 appends it), which is why ours is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* commonName, X509* issuer, long lifetimeSeconds) {
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit set, DER would prepend a zero byte to keep the number positive, making 17
    // bytes instead of 16.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Backdated an hour so that a peer whose clock runs slightly behind accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), lifetimeSeconds);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // No issuer means self-signed: the subject name is used for both.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

}  // namespace

TestCa::~TestCa() {
    X509_free(serverCert);
    EVP_PKEY_free(serverKey);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
}

void makeAuthority(TestCa& ca) {
    EVP_PKEY_free(ca.caKey);
    X509_free(ca.caCert);
    ca.caKey = newKey();
    // Kept and reused by every stand-in: it outlives many server certificates.
    ca.caCert = newCert(ca.caKey, "Kavro Haven stand-in test CA", nullptr, 60L * 60 * 24 * 365 * 10);
    addExt(ca.caCert, ca.caCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca.caCert, ca.caCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(ca.caCert, ca.caCert, NID_subject_key_identifier, "hash");
    if (!X509_sign(ca.caCert, ca.caKey, EVP_sha256())) throw std::runtime_error("CA signing failed");
}

void makeServerCertificate(TestCa& ca, const std::vector<std::string>& dnsNames) {
    EVP_PKEY_free(ca.serverKey);
    X509_free(ca.serverCert);
    ca.serverKey = newKey();
    ca.serverCert = newCert(ca.serverKey, "kavro-standin", ca.caCert, kServerCertificateSeconds);
    addExt(ca.serverCert, ca.caCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(ca.serverCert, ca.caCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(ca.serverCert, ca.caCert, NID_ext_key_usage, "serverAuth");
    // "always" makes this fail if the issuer has no subject key identifier, so makeAuthority's
    // "hash" extension is needed.
    addExt(ca.serverCert, ca.caCert, NID_authority_key_identifier, "keyid:always");
    std::string san = "IP:127.0.0.1";
    for (const auto& n : dnsNames) san += ",DNS:" + n;
    addExt(ca.serverCert, ca.caCert, NID_subject_alt_name, san.c_str());
    if (!X509_sign(ca.serverCert, ca.caKey, EVP_sha256())) throw std::runtime_error("certificate signing failed");
}

std::string pemOf(EVP_PKEY* key, X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (key) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The BIO owns the buffer, so the text is copied out before BIO_free.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

}  // namespace standin
