// The terminal display: draws the screen model on a real terminal.
#pragma once

#include "console/display.h"

namespace console {

Display& terminal_display();

// Code page 437 byte as UTF-8 (at most 3 bytes and a terminator).
const char* cp437_to_utf8(uint8_t byte);

}  // namespace console
