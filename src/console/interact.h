// Between the program and the user while it works: the yes/no question over
// a saved screen, the ESC cancel poll, the activity marker and the beep.
#pragma once

#include <cstdint>

bool ask_question(const char* text);
bool poll_cancel();
void show_activity();
void beep();
