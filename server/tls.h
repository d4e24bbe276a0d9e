// TLS on the one listening port: the server context from PEM files, and the
// self-signed certificate a server makes once and keeps beside its data file.
#pragma once

#include "options.h"

#include <boost/asio/ssl/context.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zemlor::server {

struct CertificateFiles {
  std::string certificate;  // PEM; may hold the chain after the server's own certificate
  std::string key;          // PEM private key
};

// FILE.tls-cert.pem and FILE.tls-key.pem beside the data file FILE.
CertificateFiles selfSignedFiles(const std::string& dataFile);

// Makes an ECDSA P-256 certificate naming `names` (DNS names or IP literals)
// unless both files exist already; the key file is readable by its owner only.
// An existing certificate that does not name all of them is refused, so a
// changed --name never goes unnoticed. Throws std::runtime_error.
void ensureSelfSigned(const CertificateFiles& files, const std::vector<std::string>& names);

// The certificate files the options ask for (making the self-signed one if
// needed), or nothing when the server speaks plain HTTP. Throws std::runtime_error.
std::optional<CertificateFiles> certificateFiles(const Options& options);

// True when the first certificate of the PEM text is valid for `host`
// (a DNS name or an IP literal, IPv6 with or without brackets).
bool certificateNames(const std::string& pem, const std::string& host);

// The SHA-256 fingerprint of the first certificate, as AB:CD:...; empty when there is none.
std::string certificateFingerprint(const std::string& pem);

// A server context for TLS 1.2 and later. Throws std::runtime_error naming the
// file when the chain or the key cannot be used (a key that does not match included).
std::unique_ptr<boost::asio::ssl::context> serverContext(const CertificateFiles& files);

// The whole file; throws std::runtime_error naming it when it cannot be read.
std::string readTextFile(const std::string& path);

// Writes the file whole with the given mode, replacing what is at `path`
// (a link too, never its target); throws std::runtime_error naming it.
void writeFile(const std::string& path, const std::string& text, mode_t mode);

}  // namespace zemlor::server
