/*
 * Encodes and decodes base64, leaving the padded form to OpenSSL. The URL form is done by hand:
 * both directions shift input into a bit accumulator and take output from its top as soon as
 * enough bits are there. Bits already used stay in the accumulator and are masked off on output or
 * shifted out.
 */
#include "common/base64.h"

#include <openssl/evp.h>

namespace zemlor {

std::string base64(std::string_view bytes) {
  // One byte more than the text, for the NUL that EVP_EncodeBlock appends: 4 input bytes need 8
  // characters, so 9 are allocated and the resize leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(value >> bits) & 0x3F];
    }
  }
  // Two or four bits can remain; zeros fill them up to six. The byte 0xFF gives "_", then 11
  // becomes 110000, "w".
  if (bits > 0) out += alphabet[(value << (6 - bits)) & 0x3F];
  return out;
}

std::optional<std::string> fromBase64url(std::string_view text) {
  // A single character past a group of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int digit = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

bool isBase64url(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zemlor
