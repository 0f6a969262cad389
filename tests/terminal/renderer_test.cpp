// The terminal renderer: frames replayed on a small model of a terminal must
// give the screen model, send only what changed, and stay inside a terminal
// smaller than 80x25.
#include "console/terminal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console/screen.h"

using console::CursorShape;
using console::Screen;
using console::TerminalRenderer;

namespace {

// Understands just what the renderer sends: CUP, SGR, cursor show/hide and
// UTF-8 text, with auto-wrap off. Anything else fails the test.
struct Terminal {
  // The "?" fill is a colour no SGR can produce, so a cell the renderer failed to send cannot
  // match in expect_shows, even where the screen itself holds a question mark.
  Terminal(int columns, int rows)
      : columns(columns), rows(rows), text(rows, std::vector<std::string>(columns, "?")),
        colours(rows, std::vector<std::string>(columns, "?")) {}

  // Position, colour and cursor visibility carry over from one call to the next, but a
  // half-received sequence does not: each call must get whole escape sequences and whole UTF-8
  // characters. A failed ASSERT leaves only this function, so the rest of that frame is dropped
  // and the test goes on.
  void feed(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1b) {
        ASSERT_LT(i + 1, bytes.size());
        ASSERT_EQ(bytes[i + 1], '[');
        size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
        ASSERT_LT(end, bytes.size());
        std::string params = bytes.substr(i + 2, end - i - 2);
        char final = bytes[end];
        if (final == 'H') {
          int r = 0, c = 0;
          // Both numbers are required, so the short forms of CUP that a real terminal accepts fail
          // here.
          ASSERT_EQ(std::sscanf(params.c_str(), "%d;%d", &r, &c), 2);
          EXPECT_TRUE(r >= 1 && r <= rows && c >= 1 && c <= columns) << "move to " << params;
          row = r;
          column = c;
        } else if (final == 'm') {
          // Kept as raw text and replaced whole, so every SGR must state the complete colour; one
          // that changed only the foreground would not compare equal.
          colour = params;
        } else if (params == "?25" && (final == 'h' || final == 'l')) {
          cursor_visible = final == 'h';
        } else {
          ADD_FAILURE() << "unexpected sequence " << params << final;
        }
        i = end + 1;
        continue;
      }
      // The lead byte gives the length: 0xe2 starts the three bytes of "▀", which are stored
      // together as one cell.
      size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
      EXPECT_TRUE(row >= 1 && row <= rows && column >= 1 && column <= columns)
          << "text written outside the terminal at " << column << "," << row;
      // The EXPECT above does not stop the function, so this test keeps the indexing within the
      // vectors.
      if (row >= 1 && row <= rows && column >= 1 && column <= columns) {
        text[row - 1][column - 1] = bytes.substr(i, len);
        colours[row - 1][column - 1] = colour;
      }
      if (column < columns) ++column;  // auto-wrap is off: the last column stays
      else column = columns + 1;       // marks "past the edge": more text there is a fault
      i += len;
    }
  }

  int columns, rows;
  // Counted from 1 as in CUP, hence the "- 1" wherever the vectors are indexed.
  int row = 1, column = 1;
  bool cursor_visible = true;
  std::string colour;
  std::vector<std::vector<std::string>> text, colours;
};

// The SGR the renderer uses for an attribute, taken from a one-cell frame.
std::string colour_of(uint8_t attribute) {
  // An empty string means "not worked out yet", so each attribute is normally rendered just once
  // per run.
  static std::string known[256];
  if (!known[attribute].empty()) return known[attribute];
  Screen s;
  s.set_attribute(attribute);
  s.write("x");
  TerminalRenderer r;
  std::string out;
  r.render(s, out);
  Terminal t(80, 25);
  t.feed(out);
  // This is the renderer's own answer, so expect_shows proves only that colours are consistent;
  // DosColoursAsSgr pins the actual values.
  return known[attribute] = t.colours[0][0];
}

// Compares only the part that terminal and screen share: 60x20 cells on a 60x20 terminal, 80x25 on
// a 132x50 one. The first mismatch ends the comparison for that frame.
void expect_shows(const Terminal& t, const Screen& s, const char* when) {
  for (int row = 1; row <= t.rows && row <= 25; ++row)
    for (int column = 1; column <= t.columns && column <= 80; ++column) {
      const auto& cell = s.cell(column, row);
      ASSERT_EQ(t.text[row - 1][column - 1], console::cp437_to_utf8(cell.character))
          << when << " at " << column << "," << row;
      ASSERT_EQ(t.colours[row - 1][column - 1], colour_of(cell.attribute))
          << when << " at " << column << "," << row;
    }
}

// Random screen work of the kinds the program does.
void scribble(Screen& s, std::mt19937& rng) {
  std::uniform_int_distribution<int> any(0, 255), col(1, 80), row(1, 25), op(0, 4);
  for (int n = 0; n < 20; ++n) {
    switch (op(rng)) {
      case 0: s.set_area(col(rng), row(rng), 80, 25); break;
      case 1: s.set_attribute(static_cast<uint8_t>(any(rng) & 0x7f)); break;
      case 2: s.move_cursor(col(rng), row(rng)); break;
      case 3: s.write("some text\r\n that scrolls"); break;
      // Setting the top bit gives 128 to 255, which keeps control bytes such as CR and LF out of
      // this case.
      case 4: s.write_byte(static_cast<uint8_t>(any(rng) | 0x80)); break;
    }
  }
  s.set_cursor_shape(op(rng) < 2 ? CursorShape::Underline : CursorShape::Hidden);
}

}  // namespace

TEST(TerminalRenderer, FramesReplayToTheScreenInAnyTerminalSize) {
  struct Size {
    int columns, rows;
  };
  // An exact fit, a larger terminal, a smaller one and a single cell.
  for (Size size : {Size{80, 25}, Size{132, 50}, Size{60, 20}, Size{1, 1}}) {
    SCOPED_TRACE(testing::Message() << size.columns << "x" << size.rows);
    // Reseeded for each size, so all sizes replay the same screen work.
    std::mt19937 rng(7);
    Screen s;
    TerminalRenderer r;
    r.resize(size.columns, size.rows);
    Terminal t(size.columns, size.rows);
    // Screen, renderer and terminal live through all 40 frames: a frame may hold only differences,
    // so it makes sense only on top of those before it.
    for (int frame = 0; frame < 40; ++frame) {
      scribble(s, rng);
      std::string out;
      r.render(s, out);
      t.feed(out);
      expect_shows(t, s, "after a frame");
      bool cursor_inside = s.absolute_cursor_column() <= size.columns && s.absolute_cursor_row() <= size.rows;
      bool want = s.cursor_shape() == CursorShape::Underline && cursor_inside;
      EXPECT_EQ(t.cursor_visible, want);
      // A hidden cursor may be left anywhere, so its position is checked only when it shows.
      if (want) {
        EXPECT_EQ(t.column, s.absolute_cursor_column());
        EXPECT_EQ(t.row, s.absolute_cursor_row());
      }
    }
  }
}

TEST(TerminalRenderer, SendsOnlyWhatChanged) {
  Screen s;
  s.set_attribute(0x1f);
  s.clear_area();
  s.set_cursor_shape(CursorShape::Hidden);
  TerminalRenderer r;
  std::string first;
  r.render(s, first);
  // 80 x 25 is 2000 cells of at least one byte each, and the escape sequences push the total above
  // that.
  EXPECT_GT(first.size(), 2000u);

  std::string same;
  r.render(s, same);
  EXPECT_EQ(same, "") << "an unchanged screen sends nothing";

  // The activity marker: one cell.
  s.set_attribute(15);
  s.move_cursor(80, 1);
  s.write_byte(0xDF);
  std::string marker;
  r.render(s, marker);
  EXPECT_NE(marker.find("\xe2\x96\x80"), std::string::npos);
  // For example, ESC[1;80H is 7 bytes, ESC[0;97;40m is 10 and the character is 3: 20 in all.
  EXPECT_LT(marker.size(), 40u) << "one changed cell is a move, a colour and a character";

  // After a resize (the terminal redraws itself) everything is sent again.
  r.resize(80, 25);
  // The size is the same as before, so it is the call to resize itself that forces the full frame.
  std::string whole;
  r.render(s, whole);
  EXPECT_GT(whole.size(), 2000u);
}

TEST(TerminalRenderer, Cp437BytesAsUtf8) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  // Control bytes must become a space: a raw 0x1b would start an escape sequence, and the others
  // would not fill their one column.
  const Case cases[] = {{'A', "A"},          {0xDA, "┌"}, {0xC4, "─"}, {0xBF, "┐"}, {0xB3, "│"},
                        {0xC0, "└"},         {0xD9, "┘"}, {0xDC, "▄"}, {0xDF, "▀"}, {0x82, "é"},
                        {0xE1, "ß"},         {0x07, " "}, {0x1b, " "}, {0x7f, " "}, {0xFF, " "}};
  for (const Case& c : cases) EXPECT_STREQ(console::cp437_to_utf8(c.byte), c.utf8) << int(c.byte);
}

TEST(TerminalRenderer, DosColoursAsSgr) {
  struct Case {
    uint8_t attribute;
    const char* sgr;
  };
  // The low four bits are the foreground, the high ones the background. DOS and SGR number red and
  // blue the other way round: 49 is 0x31, blue (1) on cyan (3), giving 34 and 46. Foregrounds from
  // 8 up use the 90s, so 0x4C gives 91 on 41.
  const Case cases[] = {
      {7, "0;37;40"},   {15, "0;97;40"},  {14, "0;93;40"},  {48, "0;30;46"},
      {63, "0;97;46"},  {49, "0;34;46"},  {71, "0;37;41"},  {79, "0;97;41"},
      {78, "0;93;41"},  {0x12, "0;32;44"}, {0x4C, "0;91;41"},
  };
  for (const Case& c : cases) EXPECT_EQ(colour_of(c.attribute), c.sgr) << int(c.attribute);
}
