// The terminal display: draws the screen model on a real terminal.
#pragma once

#include <cstdint>
#include <string>

#include "console/display.h"

namespace console {

Display& terminal_display();

// Code page 437 byte as UTF-8 (at most 3 bytes and a terminator). Control
// bytes show as blanks.
const char* cp437_to_utf8(uint8_t byte);

// Turns the screen model into the bytes that bring a terminal from what it
// shows to the model: only the cells that changed since the last frame, with
// as few cursor moves and colour changes as the changes need. Cells beyond a
// terminal smaller than 80x25 are left out (clipped); the terminal is driven
// with auto-wrap off, so nothing it is sent spills into the next row.
class TerminalRenderer {
 public:
  // The terminal's size; the next frame draws every cell.
  void resize(int columns, int rows);
  // Appends the frame to `out`.
  void render(const Screen& screen, std::string& out);

 private:
  struct Shown {
    uint8_t character;
    int16_t attribute;  // -1: unknown
  };
  Shown shown_[SCREEN_ROWS][SCREEN_COLUMNS];
  int columns_ = SCREEN_COLUMNS, rows_ = SCREEN_ROWS;
  int attribute_ = -1;       // the terminal's current colours, -1 unknown
  int cursor_visible_ = -1;  // -1 unknown
  int cursor_column_ = 0, cursor_row_ = 0;  // where it was last put
  bool valid_ = false;
};

}  // namespace console
