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
  explicit TestCa(const std::string& name);
  // A server certificate for the given names ("IP:127.0.0.1", "DNS:host").
  KeyPair issue(const std::vector<std::string>& subjectAltNames) const;
  const std::string& certificatePem() const { return own_.certificatePem; }

 private:
  KeyPair own_;
};

}  // namespace zemlor::testing
