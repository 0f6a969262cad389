// The screen model: an 80x25 grid of code page 437 character bytes and
// attribute bytes (foreground + 16 x background), with the text console
// operations the program uses: an output area, clearing, a cursor relative to
// the area, text with CR, LF, wrapping and scrolling inside the area, the text
// attribute, clear to end of line, the cursor shape, and copying the whole
// screen out and back. It knows nothing of the terminal that shows it.
#pragma once

#include <cstdint>

namespace console {

inline constexpr int SCREEN_COLUMNS = 80;
inline constexpr int SCREEN_ROWS = 25;

enum class CursorShape : uint8_t { Hidden, Underline };

struct ScreenCell {
  uint8_t character = ' ';
  uint8_t attribute = 7;
};

class Screen {
 public:
  Screen() { reset(); }

  // Whole screen blank in attribute 7, output area the whole screen, cursor
  // at (1, 1), attribute 7, underline cursor.
  void reset();

  // Output area in screen coordinates; clamped to the screen. The cursor
  // moves to the area's top left.
  void set_area(int left, int top, int right, int bottom);
  void set_whole_screen_area() { set_area(1, 1, SCREEN_COLUMNS, SCREEN_ROWS); }

  void clear_area();          // blanks in the current attribute, cursor to (1, 1)
  void clear_to_end_of_line();  // from the cursor to the area's right edge

  // Cursor relative to the area (1, 1 is its top left). A position outside
  // the area is moved to its nearest edge.
  void move_cursor(int column, int row);
  int cursor_column() const { return cursor_x_ - left_ + 1; }
  int cursor_row() const { return cursor_y_ - top_ + 1; }

  void set_attribute(uint8_t attribute) { attribute_ = attribute; }
  uint8_t attribute() const { return attribute_; }

  void set_cursor_shape(CursorShape shape);
  CursorShape cursor_shape() const { return shape_; }

  // Writes text at the cursor: CR to column 1, LF one row down (scrolling the
  // area up on its last row), BS one column back, BEL rings, TAB to the next
  // multiple of 8; any other byte is put in the current attribute, wrapping
  // to the next row after the area's right edge.
  void write(const char* text);
  void write_byte(uint8_t byte);

  // The whole screen as 4000 bytes, character then attribute per cell, row by
  // row; and back.
  void copy_out(uint8_t* bytes) const;
  void copy_in(const uint8_t* bytes);

  const ScreenCell& cell(int column, int row) const {
    return cells_[row - 1][column - 1];
  }
  // Absolute cursor position on the screen, 1-based.
  int absolute_cursor_column() const { return cursor_x_; }
  int absolute_cursor_row() const { return cursor_y_; }

  // Counts every change, so a renderer can tell whether to draw; bells rung.
  uint64_t version() const { return version_; }
  int take_bells() {
    int n = bells_;
    bells_ = 0;
    return n;
  }

 private:
  void line_feed();
  void scroll_up();

  ScreenCell cells_[SCREEN_ROWS][SCREEN_COLUMNS];
  int left_ = 1, top_ = 1, right_ = SCREEN_COLUMNS, bottom_ = SCREEN_ROWS;
  int cursor_x_ = 1, cursor_y_ = 1;  // absolute
  uint8_t attribute_ = 7;
  CursorShape shape_ = CursorShape::Underline;
  uint64_t version_ = 0;
  int bells_ = 0;
};

// The one screen of the process.
Screen& screen();

}  // namespace console
