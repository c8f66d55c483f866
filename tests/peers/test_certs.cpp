/*
 * Makes a self-signed P-256 CA and a leaf certificate it signs, using OpenSSL, and returns both as
 * PEM text along with the leaf's private key; read_server_identity parses the leaf and its key
 * back. Owned OpenSSL objects are held in unique_ptrs with Free as the deleter, and require turns
 * any failing OpenSSL call into a std::runtime_error.
 */
#include "peers/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace bv::test {
namespace {

// One deleter for several OpenSSL types; overload resolution picks the matching free function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving the issuer as well as the subject lets the keyid:always authority key identifier look
    // up the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    require(ext != nullptr, "extension");
    require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    Cert cert(X509_new());
    require(cert != nullptr, "certificate");
    // The version value 2 means X.509 v3, which the extensions added later require.
    require(X509_set_version(cert.get(), 2) == 1, "version");
    // The CA gets serial 1 and the leaf serial 2.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour before now until a day after now, so a small clock difference between the
    // test peers does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    require(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                       -1, -1, 0) == 1,
            "subject");
    return cert;
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
    char* data = nullptr;
    // BIO_get_mem_data returns a pointer into the BIO's buffer together with its length; the
    // string copies that data before the BIO is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // No cipher and no password are given, so the key is written unencrypted.
    require(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(std::string_view host) {
    // For host "example.test", the subject alternative names become "DNS:example.test".
    return make_test_certificates_for_names(host, "DNS:" + std::string(host));
}

TestCertificates make_test_certificates_for_names(std::string_view common_name,
                                                  std::string_view subject_alt_names) {
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Test Workspace CA", 1);
    // Self-signed: the CA's issuer is its own subject, and it is signed with its own key.
    require(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "ca issuer");
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The CA's subject key identifier has to exist before the leaf's "keyid:always" authority key
    // identifier is added; otherwise adding that extension fails.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "ca signature");

    const std::string host_text(common_name);
    const std::string names(subject_alt_names);
    Key leaf_key = new_key();
    Cert leaf = new_cert(leaf_key.get(), host_text, 2);
    require(X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(leaf.get(), ca.get(), NID_subject_alt_name, names.c_str());
    add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // The leaf is signed with the CA's key, not with its own key.
    require(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "leaf signature");

    return {cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

ServerIdentity read_server_identity(const TestCertificates& certificates) {
    // BIO_new_mem_buf reads the strings' memory without copying it, so certificates must outlive
    // these BIOs, which holds within this call.
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(certificates.server_cert_pem.data(),
                        static_cast<int>(certificates.server_cert_pem.size())),
        &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(certificates.server_key_pem.data(),
                        static_cast<int>(certificates.server_key_pem.size())),
        &BIO_free);
    ServerIdentity identity;
    if (cert_bio && key_bio) {
        identity.certificate.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
        identity.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    }
    // If either BIO could not be made, both fields stay empty and the code reaches this throw as
    // well.
    if (!identity.certificate || !identity.key)
        throw std::runtime_error("test certificates: the server's certificate is not readable");
    return identity;
}

}  // namespace bv::test
