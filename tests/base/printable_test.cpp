// Escaping control characters in texts printed outside the screen.
#include <gtest/gtest.h>

#include <string>

#include "base/printable.h"

// Runs each text through printable twice, with layout off and on, and compares the result with the
// exact bytes expected. Bytes that form a valid UTF-8 letter stay; a stray byte is judged alone,
// so in the cut E2 82 the E2 stays and 82 is escaped.
TEST(Printable, ControlCharactersEscapedLettersKept) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
    std::string shown_with_layout;
  };
  // The row with a NUL passes its length, 10, or the string would end at the NUL. Literals are
  // split after some hex escapes, which would otherwise swallow a following digit.
  const Case cases[] = {
      {"plain ASCII", "Value \"x\" of Q3", "Value \"x\" of Q3", "Value \"x\" of Q3"},
      {"a title sequence", "a\x1b]0;owned\x07z", "a\\x1b]0;owned\\x07z", "a\\x1b]0;owned\\x07z"},
      {"line feed, tab, CR, NUL and DEL", std::string("1\n2\t3\r4\0" "5\x7f", 10), "1\\x0a2\\x093\\x0d4\\x005\\x7f",
       "1\n2\t3\\x0d4\\x005\\x7f"},
      {"UTF-8 letters", "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"C1 controls in UTF-8", "x\xC2\x9B" "31m\xC2\x85\xC2\xA0", "x\\xc2\\x9b31m\\xc2\\x85\xC2\xA0", "x\\xc2\\x9b31m\\xc2\\x85\xC2\xA0"},
      {"8-bit C1 bytes and Latin-1 letters", "\x9B" "2J Q\xE9 \xFF \x80", "\\x9b2J Q\xE9 \xFF \\x80", "\\x9b2J Q\xE9 \xFF \\x80"},
      {"a cut UTF-8 character at the end", "ab\xE2\x82", "ab\xE2\\x82", "ab\xE2\\x82"},
      {"overlong and surrogate forms are no characters", "\xC0\x9B \xED\xA0\x80", "\xC0\\x9b \xED\xA0\\x80",
       "\xC0\\x9b \xED\xA0\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.text), c.shown);
    // With layout on, line feed and tab stay, but CR is still escaped.
    EXPECT_EQ(printable(c.text, true), c.shown_with_layout);
  }
}
