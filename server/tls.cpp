/*
 * Supplies the server's certificate and key and builds the TLS context that uses them. The pair
 * comes from the configured files or is self-signed and kept beside the data file; once made, it
 * is reused as long as it covers every name asked for. Certificates pass between the functions as
 * PEM text, and OpenSSL objects live in owning pointers only while one is being made or examined.
 * Failures to make, store or load something throw std::runtime_error, whereas questions about an
 * unreadable certificate get an empty or false answer.
 */
#include "tls.h"

#include "common/file.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace zemlor::server {

namespace {

namespace ssl = boost::asio::ssl;

constexpr long kValidDays = 3650;  // pinned by the clients, so a long life spares everyone a new invite
// Backdates the start of validity, so a client whose clock runs up to an hour slow still accepts a
// new certificate.
constexpr long kClockSkewSeconds = 3600;

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// null, so a failed OpenSSL call can be wrapped first and tested afterwards.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the oldest error in OpenSSL's queue for this thread and then empties the queue, so that
// leftovers are not blamed for a later failure.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    detail = std::string(": ") + text;
  }
  ERR_clear_error();
  throw std::runtime_error(what + detail);
}

// Parses only and never looks a name up. It expects an IPv6 address without brackets.
bool isIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

// Turns "[2001:db8::1]" into "2001:db8::1". The size test leaves "[]" alone, since nothing would
// remain.
std::string bracketless(const std::string& host) {
  return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// "DNS:example.org,IP:192.0.2.1": names were checked when the options were read,
// so none of them can carry a comma into the list.
std::string subjectAltNames(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    // For example.org and [::1] the list becomes "DNS:example.org,IP:::1".
    if (!list.empty()) list += ",";
    std::string bare = bracketless(name);
    list += (isIpLiteral(bare) ? "IP:" : "DNS:") + bare;
  }
  return list;
}

// The certificate stands as both issuer and subject because it is self-signed. The "hash" value is
// computed from its public key, so the key must be set before this is called.
void addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  // X509_add_ext stores a copy, so the extension made here is still freed on return.
  if (!extension || !X509_add_ext(certificate, extension.get(), -1)) fail("cannot add a certificate extension");
}

Certificate makeCertificate(EVP_PKEY* key, const std::vector<std::string>& names) {
  Certificate certificate(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  if (!certificate || !X509_set_version(certificate.get(), 2)) fail("cannot make a certificate");
  Number serial(BN_new());
  // At most 127 random bits keep the serial positive and within 16 bytes, under the 20 that the
  // standard allows.
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
    fail("cannot draw a serial number");
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kClockSkewSeconds);
  // Counted from now, not from the start of validity: 3650 days are 315360000 seconds, which fits
  // even a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidDays * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(bracketless(names.front()).c_str()), -1, -1, 0);
  // Issuer equal to subject is what marks the certificate as self-signed.
  X509_set_issuer_name(certificate.get(), subject);
  // Not an authority: this key cannot vouch for other certificates.
  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), NID_subject_alt_name, subjectAltNames(names));
  // The signature covers all the fields and extensions above, so anything set after this step
  // would invalidate it.
  if (!X509_sign(certificate.get(), key, EVP_sha256())) fail("cannot sign the certificate");
  return certificate;
}

// The callback writes to the BIO it is given and returns zero on failure, so keys and certificates
// share the same buffer handling.
template <class Write>
std::string pem(Write write) {
  Bio memory(BIO_new(BIO_s_mem()));
  if (!memory || !write(memory.get())) fail("cannot write PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Reads the first certificate in the text and gives null when there is none. The error queue is
// cleared because a failed parse is an ordinary answer here and must not show up in a later
// message from fail.
Certificate parseCertificate(const std::string& pemText) {
  Bio memory(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  Certificate certificate(memory ? PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return certificate;
}

}  // namespace

// Written under a temporary name and renamed, so a crash never leaves half a
// file; the mode is set before any byte is written. The temporary file is
// new, under a name nobody could guess (mkstemp: O_CREAT|O_EXCL, mode 0600),
// so a link or file someone planted in the folder is never followed or reused.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // mkostemp replaces the X's in place, so this string then holds the real name. Staying in the
  // target's folder keeps the rename within one file system, where it is atomic.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create a file beside " + path + ": " + std::strerror(errno));
  bool written = ::fchmod(fd, mode) == 0;
  // write may take only part of the text, so the loop goes on from what is done; a call
  // interrupted by a signal is simply repeated.
  for (std::size_t done = 0; written && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // Flushing before the rename keeps the final name from pointing at data that has not reached the
  // disk. The calls stand before "&& written" so that the descriptor is closed even after an
  // earlier failure.
  written = ::fsync(fd) == 0 && written;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Copied before unlink, which may change errno.
    std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path + ": " + reason);
  }
}

std::string readTextFile(const std::string& path) {
  std::string text;
  if (readWholeFile(path, text) != FileRead::read) throw std::runtime_error("cannot read " + path);
  return text;
}

// The SHA-256 of the certificate's DER form as upper-case hex pairs: 32 bytes give 64 digits and
// 31 colons, 95 characters. Empty when the text holds no readable certificate.
std::string certificateFingerprint(const std::string& pemText) {
  Certificate certificate = parseCertificate(pemText);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || !X509_digest(certificate.get(), EVP_sha256(), digest, &length)) return "";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    if (i) text += ':';
    text += "0123456789ABCDEF"[digest[i] >> 4];
    text += "0123456789ABCDEF"[digest[i] & 0x0F];
  }
  return text;
}

CertificateFiles selfSignedFiles(const std::string& dataFile) {
  return {dataFile + ".tls-cert.pem", dataFile + ".tls-key.pem"};
}

void ensureSelfSigned(const CertificateFiles& files, const std::vector<std::string>& names) {
  if (names.empty()) throw std::runtime_error("a self-signed certificate needs at least one name");
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both files must be there for reuse; if either is missing, a new pair replaces them.
  if (fs::exists(files.certificate, ec) && fs::exists(files.key, ec)) {
    std::string existing = readTextFile(files.certificate);
    // A missing name stops with an error instead of making a new certificate, because clients pin
    // the present one.
    for (const auto& name : names)
      if (!certificateNames(existing, name))
        throw std::runtime_error(files.certificate + " does not name " + name + "; remove it and " + files.key +
                                 " to make a new certificate (every client then needs a new invite)");
    return;
  }
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an ECDSA P-256 key");
  Certificate certificate = makeCertificate(key.get(), names);
  // The key first: a certificate on disk always has its key beside it.
  writeFile(files.key, pem([&](BIO* out) {
              return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            }), 0600);
  // Readable by everyone, unlike the key, since a server shows its certificate to each client. A
  // crash before this write leaves a key alone, and the next start makes a fresh pair.
  writeFile(files.certificate, pem([&](BIO* out) { return PEM_write_bio_X509(out, certificate.get()); }), 0644);
}

std::optional<CertificateFiles> certificateFiles(const Options& options) {
  // Configured files win over the self-signed option; with neither, the caller gets nothing.
  if (!options.tlsCert.empty()) return CertificateFiles{options.tlsCert, options.tlsKey};
  if (!options.tlsSelfSigned) return std::nullopt;
  CertificateFiles files = selfSignedFiles(dataFilePath(options));
  // Without configured names, the listening address is the one name in the certificate.
  ensureSelfSigned(files, options.names.empty() ? std::vector<std::string>{options.address} : options.names);
  return files;
}

bool certificateNames(const std::string& pemText, const std::string& host) {
  Certificate certificate = parseCertificate(pemText);
  if (!certificate) return false;
  std::string bare = bracketless(host);
  // Addresses are compared with the IP entries and other names with the DNS entries, matching how
  // subjectAltNames wrote them.
  int matched = isIpLiteral(bare) ? X509_check_ip_asc(certificate.get(), bare.c_str(), 0)
                                  : X509_check_host(certificate.get(), bare.data(), bare.size(), 0, nullptr);
  ERR_clear_error();
  // The checks return 1 for a match, 0 for none and a negative number on error, so a plain truth
  // test would take errors for matches.
  return matched == 1;
}

std::unique_ptr<ssl::context> serverContext(const CertificateFiles& files) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  // The tls_server method negotiates the version, so the floor has to be set separately: clients
  // below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  boost::system::error_code ec;
  // The server's own certificate must come first in the file, followed by any intermediates. It is
  // loaded before the key so that the key can be checked against it.
  context->use_certificate_chain_file(files.certificate, ec);
  if (ec) throw std::runtime_error("cannot use the certificate chain in " + files.certificate + ": " + ec.message());
  // OpenSSL checks here that the key belongs to the certificate.
  context->use_private_key_file(files.key, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot use the private key in " + files.key + ": " + ec.message());
  return context;
}

}  // namespace zemlor::server
