/*
 * A thin layer over OpenSSL whose functions build on each other: randomSecret encodes randomBytes,
 * while tokenHash and equalSecrets both start from sha256.
 */
#include "common/secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "common/base64.h"

namespace zemlor {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // Anything but 1 means failure; throwing keeps the zero-filled string from being used as a
  // secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("random source failed");
  return bytes;
}

std::string randomSecret() { return base64url(randomBytes(32)); }

std::string sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The high half comes first: 0xAF gives "af".
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::string tokenHash(std::string_view token) { return hex(sha256(token)); }

bool equalSecrets(std::string_view a, std::string_view b) {
  // Hashing first gives equal lengths, so the length itself leaks nothing either.
  std::string ha = sha256(a), hb = sha256(b);
  // CRYPTO_memcmp reads every byte even after a difference, where memcmp may stop at the first.
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

}  // namespace zemlor
