#include "base/line_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

std::string printf_fixed(float value, int width, int decimals) {
  char text[512];
  std::snprintf(text, sizeof text, "%*.*lf", width, decimals, static_cast<double>(value));
  return text;
}

std::string fixed(float value, int width, int decimals) {
  std::string line = "x";  // appended to what the line holds
  append_fixed(line, value, width, decimals);
  return line.substr(1);
}

float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// The hand-made numbers of the result files against printf itself: exact
// ties of the rounding (which printf takes to even), values that carry into
// the next digit, signs of values that round to zero, what needs more than
// the width, and what only printf formats.
TEST(LineText, FixedMatchesPrintf) {
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f,       -0.0f,      1.0f,        0.03125f,  0.09375f,     0.15625f, 0.00005f,
                          0.99995f,   0.999951f,  9.99995f,    0.5f,      1.5f,         2.5f,     -0.5f,
                          -0.00001f,  -0.00005f,  1e-20f,      1e-45f,    12345.678f,   -98765.4321f,
                          123456789.f, 3.4e38f,   -3.4e38f,    inf,       -inf,         std::nanf(""),
                          -std::nanf(""), 0.1f,   0.2f,        0.3f,      0.7f,         0.8249938f};
  const int forms[][2] = {{10, 4}, {9, 4}, {5, 0}, {2, 0}, {0, 6}, {12, 1}};
  for (float v : values)
    for (const auto& form : forms)
      EXPECT_EQ(fixed(v, form[0], form[1]), printf_fixed(v, form[0], form[1]))
          << "value " << v << " form %" << form[0] << "." << form[1] << "lf";
  // Floats spread over every exponent and sign, and every 7th float of
  // [0.25, 0.5), where scores and probabilities live.
  for (uint64_t bits = 0; bits < 0x100000000ULL; bits += 65521) {
    const float v = from_bits(static_cast<uint32_t>(bits));
    ASSERT_EQ(fixed(v, 10, 4), printf_fixed(v, 10, 4)) << "bits " << bits;
    ASSERT_EQ(fixed(v, 5, 0), printf_fixed(v, 5, 0)) << "bits " << bits;
  }
  for (uint32_t bits = 0x3e800000u; bits < 0x3f000000u; bits += 7) {
    const float v = from_bits(bits);
    ASSERT_EQ(fixed(v, 10, 4), printf_fixed(v, 10, 4)) << "bits " << bits;
  }
}

TEST(LineText, IntMatchesPrintf) {
  const long values[] = {0, 7, -7, 42, -42, 127, -128, 99999, 100000, -99999, 2147483647L, -2147483647L - 1};
  for (long v : values)
    for (int width : {0, 2, 5})
      for (bool zero : {false, true}) {
        char want[64];
        std::snprintf(want, sizeof want, zero ? "%0*ld" : "%*ld", width, v);
        std::string line;
        append_int(line, v, width, zero);
        EXPECT_EQ(line, want) << v << " width " << width << (zero ? " zero-filled" : "");
      }
}
