/*
 * Checks the question box, the cancel poll and the activity marker, with scripted keys in place of
 * a keyboard. Setup puts a line in each window, so the tests can tell whether an interruption
 * leaves text, cursor and current window as they were. Keys in the waiting list are already
 * pressed when the poll looks; those in the later list answer a question that has to wait. The
 * poll asks its question once it finds an ESC, and a yes is remembered in the run state for later
 * polls.
 */
#include "console/interact.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/keys.h"
#include "console/screen.h"
#include "support/run_fixture.h"

using console::KEY_ESC;
using console::screen;
using testing_support::RunTest;

namespace {
std::vector<uint8_t> snapshot() {
  // The copy is given no length, so the buffer must have the full save size. It holds characters
  // and attributes, so a change of colour alone also shows up.
  std::vector<uint8_t> bytes(SCREEN_SAVE_SIZE);
  screen().copy_out(bytes.data());
  return bytes;
}
std::string row_text(int row, int from, int to) {
  std::string s;
  for (int c = from; c <= to; ++c) s += static_cast<char>(screen().cell(c, row).character);
  return s;
}
}  // namespace

class InteractTest : public RunTest {
 protected:
  // The base fixture goes first, then the log file, then the screen that shows its name. The two
  // lines move both windows' cursors off their first rows.
  void SetUp() override {
    RunTest::SetUp();
    create_log_file("q.ctl");
    setup_screen();
    log_line("a line in the log");
    progress_line("working..");
  }
};

TEST_F(InteractTest, QuestionIsDrawnAndTheScreenRestoredExactly) {
  std::vector<uint8_t> before = snapshot();
  int16_t window = run.current_window;
  size_t held = bytes_held();

  // Look at the screen while the question waits for its key.
  struct Peek final : console::KeySource {
    // Saying that no key waits makes the question rely on read_key, which runs while the box is
    // still drawn.
    bool key_waiting() override { return false; }
    int read_key() override {
      title = row_text(9, 12, 19);
      text = row_text(11, 13, 33);
      text_attribute = screen().cell(13, 11).attribute;
      corner = screen().cell(10, 9).character;
      return 'n';
    }
    std::string title, text;
    int text_attribute = 0, corner = 0;
  } peek;
  console::set_key_source(&peek);
  EXPECT_FALSE(ask_question("Ok to cancel (y/n) ? "));
  EXPECT_EQ(peek.title, "Question");
  EXPECT_EQ(peek.text, "Ok to cancel (y/n) ? ");
  // 79 is 4 * 16 + 15, white on red.
  EXPECT_EQ(peek.text_attribute, 79);
  EXPECT_EQ(peek.corner, 0xDA);
  EXPECT_EQ(display_.bells, 1);

  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(run.current_window, window);
  EXPECT_EQ(run.saved_screen, nullptr);
  EXPECT_EQ(bytes_held(), held) << "the screen copy is released";
  // Equal cells do not prove that the cursor came back, so one more line is logged: it must land
  // in row 5, below the line from setup.
  log_line("next");
  EXPECT_EQ(row_text(5, 2, 5), "next") << "the log continues below its last line";
}

TEST_F(InteractTest, AnswersYesOnlyForYy) {
  for (int key : {'y', 'Y'}) {
    keys_.later = {key};
    EXPECT_TRUE(ask_question("?")) << key;
  }
  // The braces around the characters make them int; a list mixing char and int would not compile
  // here. For NO_KEY the script stays empty, and running out of keys counts as no.
  for (int key : {int{'n'}, int{'N'}, int{'x'}, 13, console::NO_KEY}) {
    keys_.later.clear();
    if (key != console::NO_KEY) keys_.later.push_back(key);
    EXPECT_FALSE(ask_question("?")) << key;
  }
}

TEST_F(InteractTest, PollCancelWithScriptedKeys) {
  keys_.waiting = {'a', 'b'};
  EXPECT_FALSE(poll_cancel()) << "keys other than ESC are swallowed";
  EXPECT_TRUE(keys_.waiting.empty());
  EXPECT_EQ(display_.bells, 0);

  // The poll empties the whole queue before asking, so 'c' and the second ESC cannot answer the
  // question; 'n' from the later list does.
  keys_.waiting = {'a', KEY_ESC, 'c', KEY_ESC};
  keys_.later = {'n'};
  EXPECT_FALSE(poll_cancel()) << "n continues";
  EXPECT_EQ(display_.bells, 1) << "one question for several ESCs";

  keys_.waiting = {KEY_ESC};
  keys_.later = {'y'};
  EXPECT_TRUE(poll_cancel());
  EXPECT_EQ(run.cancel_confirmed, 1);
  // The ESC stays in the queue and no bell sounds, because the confirmed flag is tested before any
  // key is read.
  keys_.waiting = {KEY_ESC};
  EXPECT_TRUE(poll_cancel()) << "confirmed: true at once, no key read";
  EXPECT_EQ(keys_.waiting.size(), 1u);
  EXPECT_EQ(display_.bells, 2);
}

TEST_F(InteractTest, ActivityMarkerFlips) {
  show_activity();
  EXPECT_EQ(screen().cell(80, 1).character, 0xDF);
  EXPECT_EQ(screen().cell(80, 1).attribute, 15);
  show_activity();
  EXPECT_EQ(screen().cell(80, 1).character, 0xDC);
  show_activity();
  EXPECT_EQ(screen().cell(80, 1).character, 0xDF);
  // The marker sits at column 80 of row 1, outside the progress window, so drawing it must put
  // window and cursor back. The next progress line then lands in row 19, right below "working..".
  EXPECT_EQ(run.current_window, PROGRESS_WINDOW);
  progress_line("still here");
  EXPECT_EQ(row_text(19, 2, 11), "still here");
}
