// The screen model: console operations on an in-memory 80x25 grid.
#include "console/screen.h"

#include <algorithm>

namespace console {

namespace {
int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

Screen& screen() {
  static Screen the_screen;
  return the_screen;
}

void Screen::reset() {
  for (auto& row : cells_)
    for (auto& c : row) c = ScreenCell{};
  left_ = 1;
  top_ = 1;
  right_ = SCREEN_COLUMNS;
  bottom_ = SCREEN_ROWS;
  cursor_x_ = 1;
  cursor_y_ = 1;
  attribute_ = 7;
  shape_ = CursorShape::Underline;
  bells_ = 0;
  // The count goes on rather than back to 0, because the display skips a frame when the version
  // equals the one it last drew.
  ++version_;
}

void Screen::set_area(int left, int top, int right, int bottom) {
  // Each far edge is clamped against the near edge already corrected, so the area keeps at least
  // one cell: left 90 and right 10 both become 80.
  left = clamp(left, 1, SCREEN_COLUMNS);
  right = clamp(right, left, SCREEN_COLUMNS);
  top = clamp(top, 1, SCREEN_ROWS);
  bottom = clamp(bottom, top, SCREEN_ROWS);
  left_ = left;
  top_ = top;
  right_ = right;
  bottom_ = bottom;
  cursor_x_ = left_;
  cursor_y_ = top_;
  ++version_;
}

void Screen::clear_area() {
  for (int y = top_; y <= bottom_; ++y)
    for (int x = left_; x <= right_; ++x) cells_[y - 1][x - 1] = ScreenCell{' ', attribute_};
  cursor_x_ = left_;
  cursor_y_ = top_;
  ++version_;
}

void Screen::clear_to_end_of_line() {
  for (int x = cursor_x_; x <= right_; ++x) cells_[cursor_y_ - 1][x - 1] = ScreenCell{' ', attribute_};
  ++version_;
}

void Screen::move_cursor(int column, int row) {
  // With the area's left edge at 11, column 5 becomes screen column 15.
  cursor_x_ = clamp(left_ + column - 1, left_, right_);
  cursor_y_ = clamp(top_ + row - 1, top_, bottom_);
  ++version_;
}

void Screen::set_cursor_shape(CursorShape shape) {
  shape_ = shape;
  ++version_;
}

void Screen::scroll_up() {
  // Rows are copied from the top down, so each is read before it is overwritten. In an area of one
  // row nothing is copied and the row is just blanked.
  for (int y = top_; y < bottom_; ++y)
    for (int x = left_; x <= right_; ++x) cells_[y - 1][x - 1] = cells_[y][x - 1];
  for (int x = left_; x <= right_; ++x) cells_[bottom_ - 1][x - 1] = ScreenCell{' ', attribute_};
}

void Screen::line_feed() {
  if (cursor_y_ < bottom_) ++cursor_y_;
  else scroll_up();
}

void Screen::write_byte(uint8_t byte) {
  switch (byte) {
    case '\r':
      cursor_x_ = left_;
      break;
    case '\n':
      line_feed();
      break;
    case '\b':
      if (cursor_x_ > left_) --cursor_x_;
      break;
    case '\a':
      ++bells_;
      break;
    case '\t': {
      int column = cursor_x_ - left_;
      // From area column 3, `column` is 2 and `next` is 8: six blanks are written and the cursor
      // ends in column 9.
      int next = (column / 8 + 1) * 8;
      while (column < next) {
        write_byte(' ');
        ++column;
        if (cursor_x_ == left_) break;  // wrapped
      }
      break;
    }
    default:
      cells_[cursor_y_ - 1][cursor_x_ - 1] = ScreenCell{byte, attribute_};
      // The wrap comes at once, so the cursor never rests outside the area, and filling its bottom
      // right cell scrolls it.
      if (++cursor_x_ > right_) {
        cursor_x_ = left_;
        line_feed();
      }
      break;
  }
  // A bell counts as a change too, otherwise the display would see nothing new and not send it.
  ++version_;
}

void Screen::write(const char* text) {
  for (const char* p = text; *p; ++p) write_byte(static_cast<uint8_t>(*p));
}

void Screen::copy_out(uint8_t* bytes) const {
  for (int y = 0; y < SCREEN_ROWS; ++y)
    for (int x = 0; x < SCREEN_COLUMNS; ++x) {
      *bytes++ = cells_[y][x].character;
      *bytes++ = cells_[y][x].attribute;
    }
}

// Replaces cells only; the area, cursor and current attribute stay as they are.
void Screen::copy_in(const uint8_t* bytes) {
  for (int y = 0; y < SCREEN_ROWS; ++y)
    for (int x = 0; x < SCREEN_COLUMNS; ++x) {
      cells_[y][x].character = *bytes++;
      cells_[y][x].attribute = *bytes++;
    }
  ++version_;
}

}  // namespace console
