// Codes, the values a model variable takes: what text is a code, and which
// codes stand for a missing answer.
#pragma once

#include <cstddef>
#include <cstdint>

// The code a text stands for: an optional sign, one or more digits,
// optionally a "." followed only by zeros, from -128 to 127. False for any
// other text (the text is judged whole).
bool text_code(const char* text, size_t length, int16_t& code);
