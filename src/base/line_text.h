// Building a line of a result file whole before it is written: printf-style
// pieces, and the two number forms the result files repeat tens of thousands
// of times (a right-aligned integer, a float with fixed decimals), formatted
// without going through printf but to the same characters.
#pragma once

#include <cstdarg>
#include <string>

// Appends printf-formatted text, whole however long (the one printf into a
// string: format_text goes through it too).
void append_formatted(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_formatted_list(std::string& line, const char* format, va_list args);

// Appends what printf's "%<width>d" (or "%0<width>d" with zero_fill) gives.
void append_int(std::string& line, long value, int width, bool zero_fill = false);

// Appends what printf's "%<width>.<decimals>lf" gives for the float widened
// to double, for decimals 0 to 6.
void append_fixed(std::string& line, float value, int width, int decimals);
