// What text is a code (see codes.h).
#include "base/codes.h"

bool text_code(const char* text, size_t length, int16_t& code) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first_digit = i;
  int value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at each digit keeps a long digit string from overflowing int: the largest
    // intermediate value is 1000 * 10 + 9.
    if (value > 1000) value = 1000;  // out of range either way
  }
  if (i == first_digit) return false;
  if (i < length && text[i] == '.')
    for (++i; i < length && text[i] == '0'; ++i) {
    }
  // "5." and "5.00" reach the end and pass; "5.01" stops at the 1 and fails.
  if (i != length) return false;
  if (negative) value = -value;
  if (value < -128 || value > 127) return false;
  code = static_cast<int16_t>(value);
  return true;
}
