/*
 * Builds throwaway certificate authorities and server certificates with OpenSSL and hands them out
 * as PEM text. Keys and certificates exist as OpenSSL objects only during a call; a TestCa keeps
 * its own pair as text and parses it again whenever it signs. makeCertificate does the signing for
 * roots, intermediates and servers alike, and the chain text grows by one certificate with each
 * intermediate.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zemlor::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

KeyPtr newKey() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// The data pointer refers to memory the BIO owns, so the text is copied into the string before the
// BIO is freed.
std::string pemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// The null cipher leaves the key unencrypted, so it can be loaded without a password.
std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// The context gives OpenSSL both certificates, because "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer. The subject's key must therefore be set before
// this is called. X509_add_ext stores a copy, so the extension made here is still ours to free.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Signs a fresh certificate for subjectKey: self-signed when issuer is null;
// a CA when it has no alternative names.
CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                        const std::vector<std::string>& altNames) {
  // Shared by all calls, so certificates made in one process get different serial numbers, as
  // those from one issuer must.
  static long serial = 1;
  CertPtr certificate(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  if (altNames.empty()) {
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Certificates signed by this CA copy this identifier into their authority key identifier, so
    // it is needed on intermediates as well as on roots.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
  } else {
    std::string joined;
    for (const std::string& alt : altNames) joined += (joined.empty() ? "" : ",") + alt;
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), signer, NID_subject_alt_name, joined);
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "sign");
  return certificate;
}

// The deleters are function pointers, so an empty pointer cannot be default-constructed and has to
// name its deleter.
struct Parsed {
  CertPtr certificate{nullptr, X509_free};
  KeyPtr key{nullptr, EVP_PKEY_free};
};

// The BIOs read straight from the pair's strings without copying them. Only the first certificate
// in the text is read.
Parsed parse(const KeyPair& pair) {
  Parsed parsed;
  BIO* bio = BIO_new_mem_buf(pair.certificatePem.data(), static_cast<int>(pair.certificatePem.size()));
  parsed.certificate.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  bio = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
  parsed.key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return parsed;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  KeyPtr key = newKey();
  CertPtr certificate = makeCertificate(name, key.get(), nullptr, key.get(), {});
  own_ = {pemOf(certificate.get()), pemOf(key.get())};
}

// The new CA's chain is its own certificate followed by this one's chain. A root's chain is empty,
// so intermediate A under it holds A, and B issued by A holds B then A.
TestCa TestCa::intermediate(const std::string& name) const {
  Parsed ca = parse(own_);
  KeyPtr key = newKey();
  CertPtr certificate = makeCertificate(name, key.get(), ca.certificate.get(), ca.key.get(), {});
  TestCa issued;
  issued.own_ = {pemOf(certificate.get()), pemOf(key.get())};
  issued.chainPem_ = issued.own_.certificatePem + chainPem_;
  return issued;
}

KeyPair TestCa::issue(const std::vector<std::string>& subjectAltNames) const {
  Parsed ca = parse(own_);
  KeyPtr key = newKey();
  CertPtr certificate = makeCertificate("Zemlor test server", key.get(), ca.certificate.get(), ca.key.get(),
                                        subjectAltNames);
  return {pemOf(certificate.get()) + chainPem_, pemOf(key.get())};
}

}  // namespace zemlor::testing
