// The numbers of a result line formatted by hand. A float is m * 2^e with a
// 24-bit m, and 10^d = 2^d * 5^d with 5^d below 2^14 for d <= 6, so the float
// times 10^d is exact in a double: rounding that product to an integer, ties
// to even, is exactly the rounding printf applies to the decimal expansion.
// What does not fit a long in that form (infinities, NaN, huge values) goes
// through printf itself.
#include "base/line_text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

void append_formatted_list(std::string& line, const char* format, va_list args) {
  char piece[128];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(piece, sizeof piece, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof piece) {
    line.append(piece, static_cast<size_t>(n));
  } else if (n > 0) {
    const size_t at = line.size();
    line.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, format, again);
    line.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

void append_formatted(std::string& line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append_formatted_list(line, format, args);
  va_end(args);
}

namespace {

// The decimal digits of n, most significant first, at least `min_digits`
// of them (zeros in front); returns the count.
int digits_of(unsigned long n, int min_digits, char* out) {
  char reversed[24];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count < min_digits) reversed[count++] = '0';
  for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}

// Sign, digits and padding as printf places them in the field.
void append_field(std::string& line, bool negative, const char* digits, int count, int width, bool zero_fill) {
  const int used = count + (negative ? 1 : 0);
  const int pad = width > used ? width - used : 0;
  if (!zero_fill) line.append(static_cast<size_t>(pad), ' ');
  if (negative) line.push_back('-');
  if (zero_fill) line.append(static_cast<size_t>(pad), '0');
  line.append(digits, static_cast<size_t>(count));
}

}  // namespace

void append_int(std::string& line, long value, int width, bool zero_fill) {
  const bool negative = value < 0;
  const unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  char digits[24];
  const int count = digits_of(magnitude, 1, digits);
  append_field(line, negative, digits, count, width, zero_fill);
}

void append_fixed(std::string& line, float value, int width, int decimals) {
  static constexpr double SCALE[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  const double scaled = static_cast<double>(value) * SCALE[decimals];  // exact
  if (!(std::fabs(scaled) < 1e18)) {  // also NaN
    append_formatted(line, "%*.*lf", width, decimals, static_cast<double>(value));
    return;
  }
  // Ties to even, as printf rounds in the default rounding mode.
  const double rounded = std::nearbyint(std::fabs(scaled));
  const auto units = static_cast<unsigned long>(rounded);
  unsigned long whole = units, fraction = 0, unit = 1;
  for (int d = 0; d < decimals; ++d) unit *= 10;
  whole = units / unit;
  fraction = units % unit;
  char digits[48];
  int count = digits_of(whole, 1, digits);
  if (decimals > 0) {
    digits[count++] = '.';
    count += digits_of(fraction, decimals, digits + count);
  }
  // printf keeps the sign of a negative value that rounds to zero, and of -0.
  append_field(line, std::signbit(value), digits, count, width, false);
}
