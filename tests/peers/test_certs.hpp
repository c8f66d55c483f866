// A throw-away certificate authority and one server certificate, made in memory for a test run.
// Nothing is written to disk and nothing is trusted outside the client that is handed the CA.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace bv::test {

struct TestCertificates {
    std::string ca_pem;           // the CA certificate, to trust in the client under test
    std::string server_cert_pem;  // leaf for the host name, signed by the CA
    std::string server_key_pem;   // its private key (PKCS#8)
};

// P-256 keys; the leaf names `host` as its DNS subject alternative name, is valid from an hour
// ago for a day, and carries the server-authentication usage. Throws std::runtime_error on failure.
TestCertificates make_test_certificates(std::string_view host);

// The same with the leaf's subject alternative names in OpenSSL's configuration form, e.g.
// "IP:192.168.1.20,IP:fd00::5" for a server reached by address.
TestCertificates make_test_certificates_for_names(std::string_view common_name,
                                                  std::string_view subject_alt_names);

// The server's certificate and private key read back from the PEM texts, for a TLS server context
// (which takes references of its own). Throws std::runtime_error when either cannot be read.
struct ServerIdentity {
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, &X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};
ServerIdentity read_server_identity(const TestCertificates& certificates);

}  // namespace bv::test
