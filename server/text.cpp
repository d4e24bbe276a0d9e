/*
 * Decides which byte strings may serve as names and addresses, and repairs names that break the
 * rules. One strict decoder turns UTF-8 into code points, and range tables sort those points into
 * white space, control or format characters, and blanks. The name functions walk a text with both:
 * one refuses the whole text for a single bad character, another drops bad characters and cuts the
 * rest to length. Name limits count UTF-16 units, the address limit counts bytes. Nothing is kept
 * between calls.
 */
#include "text.h"

#include <initializer_list>
#include <utility>

namespace zemlor::server {

// Counts lead bytes without decoding, so the result is only meaningful for valid UTF-8: "é" (C3
// A9) gives 1, a four-byte emoji gives 2.
std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
  }
  return units;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `at` and moves past it; kInvalid (moving one byte)
// for anything strict UTF-8 does not allow.
char32_t decode(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return ++at, lead;
  // A continuation byte (0x80 to 0xBF) gets length 0 because it cannot start a character. The next
  // check also refuses a sequence that would run past the end, which keeps the loop below inside
  // the text.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return ++at, kInvalid;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
  // for 4.
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    // Only the lead byte is skipped, so a scan resumes at the very next byte: in E2 41 the "A" is
    // still decoded.
    if ((byte(at + i) & 0xC0) != 0x80) return ++at, kInvalid;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    return ++at, kInvalid;
  at += length;
  return point;
}

bool inRanges(char32_t point, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (auto [first, last] : ranges)
    if (point >= first && point <= last) return true;
  return false;
}

// Unicode White_Space.
bool isUnicodeSpace(char32_t point) {
  return inRanges(point, {{0x09, 0x0D}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680},
                          {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}});
}

// Control (Cc) and format (Cf) characters, which include the bidirectional
// overrides and isolates and the zero-width ones, plus the line and paragraph
// separators: none of them belongs in a name, and they can disguise one.
bool isControlOrFormat(char32_t point) {
  return inRanges(point, {{0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},
                          {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
                          {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
                          {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
                          {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
                          {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}});
}

// Characters that draw nothing on their own although they are not white space.
bool isBlank(char32_t point) {
  return inRanges(point, {{0x34F, 0x34F},   {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x2800, 0x2800},
                          {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFFA0, 0xFFA0}, {0xE0100, 0xE01EF}});
}

// The test for kInvalid has to be explicit, since it falls in none of the ranges and would
// otherwise pass.
bool allowedInName(char32_t point) { return point != kInvalid && !isControlOrFormat(point); }

std::size_t utf16Units(char32_t point) { return point >= 0x10000 ? 2 : 1; }

// `text` without Unicode white space at either end; `text` must be valid UTF-8.
std::string_view trimUnicode(std::string_view text) {
  // The end moves only past characters that are not white space, so inner spaces survive: " a b "
  // gives start 1 and end 4, hence "a b". The result is a view into the argument, which must
  // outlive it.
  std::size_t start = 0, end = 0;
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t here = at;
    char32_t point = decode(text, at);
    if (isUnicodeSpace(point)) continue;
    if (!seen) start = here, seen = true;
    end = at;
  }
  return seen ? text.substr(start, end - start) : std::string_view();
}

}  // namespace

std::string trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool validUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();)
    if (decode(text, at) == kInvalid) return false;
  return true;
}

std::optional<std::string> cleanName(std::string_view text) {
  // Has to come first, because trimUnicode expects valid UTF-8.
  if (!validUtf8(text)) return std::nullopt;
  std::string_view name = trimUnicode(text);
  std::size_t units = 0;
  for (std::size_t at = 0; at < name.size();) {
    char32_t point = decode(name, at);
    // Runs after trimming, so a tab at either end is merely cut off while a tab inside refuses the
    // name.
    if (!allowedInName(point)) return std::nullopt;
    units += utf16Units(point);
  }
  if (units == 0 || units > kMaxNameLength) return std::nullopt;
  return std::string(name);
}

// Takes any bytes, valid or not. Trimming follows the filter, because dropping a zero-width
// character at an end can expose a space behind it.
std::string salvageName(std::string_view text) {
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t here = at;
    if (allowedInName(decode(text, at))) kept.append(text.substr(here, at - here));
  }
  std::string_view name = trimUnicode(kept);
  std::size_t units = 0, end = 0;
  for (std::size_t at = 0; at < name.size();) {
    units += utf16Units(decode(name, at));
    // The end stays after the last character that fitted, so no character is split: with 31 units
    // used, an emoji would make 33 and is left out whole.
    if (units > kMaxNameLength) break;
    end = at;
  }
  // The cut can fall just after an inner space, hence the second trim.
  return std::string(trimUnicode(name.substr(0, end)));
}

bool hasVisibleCharacter(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t point = decode(text, at);
    if (point != kInvalid && !isUnicodeSpace(point) && !isControlOrFormat(point) && !isBlank(point)) return true;
  }
  return false;
}

bool validEmail(std::string_view email) {
  auto at = email.find('@');
  // The size is in bytes, and the last two tests refuse "@b" and "a@".
  if (email.size() > kMaxEmailLength || at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
  return email.find_first_of(" \t\r\n") == std::string_view::npos && validUtf8(email);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters are all 0x80 or above, so they never match and the UTF-8 stays
  // intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace zemlor::server
