// Escaping control characters for printing.
#include "base/printable.h"

#include <cstddef>

namespace {

// Length of the well-formed UTF-8 character at text[i], or 0 when the byte
// there starts none.
size_t utf8_length(std::string_view text, size_t i) {
  // Plain char may be signed, so bytes are compared as unsigned; otherwise 0xC2 could be negative
  // and miss every range below.
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  // Narrowed after four leads: E0 and F0 would allow overlong forms, ED surrogates, F4 values past
  // U+10FFFF. So ED 9F BF gives 3, but ED A0 80 gives 0.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below: a character cut off by the end of the text counts as none.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

void escape(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

}  // namespace

std::string printable(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool control = byte < 0x20 || byte == 0x7F;
      if (control && !(keep_layout && (byte == '\n' || byte == '\t')))
        escape(out, byte);
      else
        out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const size_t length = utf8_length(text, i);
    // U+0080 to U+009F are well-formed UTF-8, so they need their own test: C2 9B becomes \xc2\x9b,
    // while C2 A9 is copied whole.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape(out, byte);
      escape(out, static_cast<unsigned char>(text[i + 1]));
    } else if (length > 0) {
      out.append(text.substr(i, length));
    } else if (byte <= 0x9F) {
      escape(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
    // After a byte that starts no character, only that byte is passed, so in E2 1B the 1B is still
    // examined and escaped.
    i += length > 0 ? length : 1;
  }
  return out;
}
