// Between the program and the user while it works: the yes/no question over
// a saved screen, the ESC cancel poll, the activity marker, the beep, and the
// hook through which a failed elementary function is reported.
#pragma once

#include <cstdint>

bool ask_question(const char* text);
bool poll_cancel();
void show_activity();
void beep();

enum MathErrorKind : int16_t {
  MATH_DOMAIN = 1,
  MATH_SINGULARITY = 2,
  MATH_OVERFLOW = 3,
  MATH_UNDERFLOW = 4,
  MATH_TOTAL_LOSS = 5,
  MATH_PARTIAL_LOSS = 6,
};

struct MathError {
  int16_t kind;
  const char* name;
  double first_argument;
  double second_argument;
  double result;  // what the failed function returns; the hook may replace it
};

// 1: handled, the record's result stands; 0: the library's handling follows.
int math_error_hook(MathError* error);

// The natural logarithm, with a zero argument (singularity) or a negative one
// (domain error) reported to math_error_hook.
double checked_log(double x);
