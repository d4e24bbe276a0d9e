#pragma once
// Certificates made at run time for TLS tests: a CA, and server certificates
// it signs. Nothing is stored in the repository.

#include <string>
#include <vector>

namespace zemlor::testing {

struct KeyPair {
  std::string certificatePem;
  std::string keyPem;
};

class TestCa {
 public:
  // A self-signed root.
  explicit TestCa(const std::string& name);
  // An intermediate CA signed by this one.
  TestCa intermediate(const std::string& name) const;
  // A server certificate for the given names ("IP:127.0.0.1", "DNS:host");
  // its certificate text is the chain a server sends: the leaf, then every
  // intermediate up to (not including) the root.
  KeyPair issue(const std::vector<std::string>& subjectAltNames) const;
  const std::string& certificatePem() const { return own_.certificatePem; }

 private:
  TestCa() = default;
  KeyPair own_;
  std::string chainPem_;  // this CA and its issuers, when it is an intermediate
};

}  // namespace zemlor::testing
