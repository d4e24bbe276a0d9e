/*
 * Both directions run one byte at a time: formEncode asks staysPlain which bytes may pass,
 * formDecode asks hexValue for the digits of each escape, so encoded text decodes to the same
 * bytes.
 */
#include "common/form.h"

namespace zemlor {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool staysPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned, since a negative char would index outside kHex: the byte 0xE9 gives 14 and
  // 9, so "%E9".
  for (unsigned char c : text) {
    if (staysPlain(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Form decoding of one key or value: "+" is a space. False on a broken escape.
bool formDecode(std::string_view encoded, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 returns false, while "%41"
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= encoded.size()) return false;
      int high = hexValue(encoded[i + 1]), low = hexValue(encoded[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

}  // namespace zemlor
