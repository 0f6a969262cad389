/*
 * Exercises the in-memory text screen on its own. Writing, scrolling and cursor moves work
 * relative to the active area, while cells are read by whole-screen column and row, both counted
 * from 1.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

using console::Screen;

TEST(ScreenModel, WrapsAndScrollsInsideTheArea) {
  Screen s;
  s.set_area(11, 5, 15, 7);  // 5 columns, 3 rows
  s.set_attribute(0x1F);
  s.write("abcdefg\r\nhi\nj");
  // "abcde" fills the row and wraps, "fg" follows, CR LF to row 3, "hi", LF
  // on the last row scrolls, "j" stays in column 3.
  EXPECT_EQ(s.cell(11, 5).character, 'f');
  EXPECT_EQ(s.cell(12, 5).character, 'g');
  EXPECT_EQ(s.cell(11, 6).character, 'h');
  EXPECT_EQ(s.cell(12, 6).character, 'i');
  EXPECT_EQ(s.cell(13, 7).character, 'j');
  EXPECT_EQ(s.cell(11, 6).attribute, 0x1F);
  // The cursor is on the area's last row, so this scrolls again: 'h' moves from row 6 to 5, 'j'
  // from 7 to 6, and a blank row enters below.
  s.write("\n");
  EXPECT_EQ(s.cell(11, 5).character, 'h');
  EXPECT_EQ(s.cell(13, 6).character, 'j');
  EXPECT_EQ(s.cell(11, 7).character, ' ');
  EXPECT_EQ(s.cell(10, 5).character, ' ') << "nothing outside the area";
  EXPECT_EQ(s.cell(16, 5).character, ' ');
}

TEST(ScreenModel, CursorIsRelativeAndClampedToTheArea) {
  Screen s;
  s.set_area(2, 4, 79, 15);
  s.move_cursor(3, 2);
  // Column 3 of an area starting at column 2 is 2 + 3 - 1 = 4; row 2 from row 4 is 5.
  EXPECT_EQ(s.absolute_cursor_column(), 4);
  EXPECT_EQ(s.absolute_cursor_row(), 5);
  EXPECT_EQ(s.cursor_column(), 3);
  // Out-of-range values go to the nearest edge: column 0 becomes 1, and row 100 becomes 12, the
  // area's height (15 - 4 + 1).
  s.move_cursor(0, 100);
  EXPECT_EQ(s.cursor_column(), 1);
  EXPECT_EQ(s.cursor_row(), 12);
  s.set_whole_screen_area();
  s.move_cursor(-5, 1);
  s.write("x");
  EXPECT_EQ(s.cell(1, 1).character, 'x');
}

TEST(ScreenModel, ClearToEndOfLineAndCopyRoundTrip) {
  Screen s;
  s.write("hello world");
  s.move_cursor(6, 1);
  // Set after the text was written, so only the cleared cells take it.
  s.set_attribute(0x4F);
  s.clear_to_end_of_line();
  EXPECT_EQ(s.cell(5, 1).character, 'o');
  EXPECT_EQ(s.cell(6, 1).character, ' ');
  EXPECT_EQ(s.cell(80, 1).attribute, 0x4F);
  // 80 columns by 25 rows at two bytes a cell, the character before its attribute.
  uint8_t saved[4000];
  s.copy_out(saved);
  EXPECT_EQ(saved[0], 'h');
  EXPECT_EQ(saved[1], 7);
  // Wiping the screen first ensures that the checks below see what was copied in, not what was
  // left.
  s.reset();
  s.copy_in(saved);
  EXPECT_EQ(s.cell(1, 1).character, 'h');
  EXPECT_EQ(s.cell(80, 1).attribute, 0x4F);
}
