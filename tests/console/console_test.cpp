/*
 * Drives the console through its public calls and checks what lands on the in-memory screen, in
 * the log file and in the printed output of a fatal exit. A log line goes to both the log window
 * and the file, a progress line only to its window, and each window keeps its own place while the
 * other is written. The log file has to be opened before the screen is set up, because the
 * window's title shows its name.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/alloc.h"
#include "base/run_state.h"
#include "console/interact.h"
#include "console/screen.h"
#include "support/run_fixture.h"

using console::screen;
using testing_support::RunTest;

namespace {

// The characters of a screen row between two columns (inclusive).
std::string row_text(int row, int from = 1, int to = 80) {
  std::string s;
  // The cell is addressed column first, the reverse of this helper's own order. The cast keeps
  // line-drawing codes as single bytes, so a test can compare with "\xC4".
  for (int c = from; c <= to; ++c) s += static_cast<char>(screen().cell(c, row).character);
  return s;
}

// Strips only trailing spaces, so text that starts in the wrong column still fails a comparison. A
// blank row becomes an empty string.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

class ConsoleTest : public RunTest {
 protected:
  // Leaves a run with run1.log open and both windows drawn, the progress window being current.
  void start(const char* argument = "RUN1.CTL") {
    create_log_file(argument);
    setup_screen();
  }
};

// The directory part is kept as given. The file name is lower-cased, cut at its first dot after
// the first character, and given ".log": "Sub/.x.y.z" keeps ".x" and becomes "Sub/.x.log", while
// the dot in "Sub.D/" cuts nothing.
TEST_F(ConsoleTest, LogFileNames) {
  struct Case {
    const char* argument;
    const char* log_name;
  };
  const Case cases[] = {
      {"Run1.Ctl", "run1.log"},
      {"RUN1", "run1.log"},
      {"Sub/Run1.CTL", "Sub/run1.log"},
      {"Sub.D/RUN.CTL", "Sub.D/run.log"},
      {"./k2R.ctl", "./k2r.log"},
      {"runs/a.b/x.ctl", "runs/a.b/x.log"},
      {".hidden.ctl", ".hidden.log"},
      {".Hidden", ".hidden.log"},
      {"Sub/.x.y.z", "Sub/.x.log"},
      {"a.b.c", "a.log"},
      {"'Q'.ctl", "'q'.log"},
  };
  // The directories must exist first, since a log file that cannot be opened ends the program.
  for (const char* dir : {"Sub", "Sub.D", "runs/a.b"}) std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    testing_support::discard_run();
    create_log_file(c.argument);
    EXPECT_STREQ(run.log_file_name, c.log_name) << c.argument;
  }
  // With the extension the name has 204 characters, which a fixed short name buffer would cut.
  std::string long_stem(200, 'A');
  testing_support::discard_run();
  create_log_file((long_stem + ".ctl").c_str());
  EXPECT_EQ(std::string(run.log_file_name), std::string(200, 'a') + ".log") << "never cut";
}

TEST_F(ConsoleTest, UnwritableLogFileIsFatal) {
  // The directory is deliberately not created. The call runs inside expect_exit because the
  // failure ends the program with status 1.
  std::string printed = expect_exit(1, [] { create_log_file("no-such-dir/x.ctl"); });
  EXPECT_EQ(printed, "\n\nQUM crashed for the following reason:\n\n\tCould not open LOG file no-such-dir/x.log\n\n");
}

TEST_F(ConsoleTest, ScreenLayoutAfterSetup) {
  start();
  const auto& s = screen();
  EXPECT_EQ(trimmed(row_text(1)), "QUM 3.4 (Aug 92)");
  // An attribute is background * 16 + text colour: 15 is white on black, and 49 in the progress
  // frame below is 3 * 16 + 1, blue on cyan.
  EXPECT_EQ(s.cell(1, 1).attribute, 15);
  // Log window frame: corners, lines and title in yellow on black.
  EXPECT_EQ(s.cell(1, 3).character, 0xDA);
  EXPECT_EQ(s.cell(80, 3).character, 0xBF);
  EXPECT_EQ(s.cell(1, 16).character, 0xC0);
  EXPECT_EQ(s.cell(80, 16).character, 0xD9);
  EXPECT_EQ(s.cell(40, 16).character, 0xC4);
  EXPECT_EQ(s.cell(1, 10).character, 0xB3);
  EXPECT_EQ(s.cell(80, 10).character, 0xB3);
  // The title fills columns 3 to 21; the last character read, in column 22, shows that the frame's
  // line resumes right after it.
  EXPECT_EQ(row_text(3, 3, 22), "Log File (run1.log)\xC4");
  EXPECT_EQ(s.cell(3, 3).attribute, 14);
  EXPECT_EQ(s.cell(1, 3).attribute, 14);
  EXPECT_EQ(s.cell(2, 4).attribute, 7) << "log inside cleared light grey on black";
  // Progress window in cyan.
  EXPECT_EQ(s.cell(1, 17).character, 0xDA);
  EXPECT_EQ(s.cell(80, 22).character, 0xD9);
  EXPECT_EQ(row_text(17, 3, 10), "Progress");
  EXPECT_EQ(s.cell(3, 17).attribute, 49);
  EXPECT_EQ(s.cell(2, 18).attribute, 48);
  // These rows lie outside both windows, which take rows 3 to 16 and 17 to 22.
  for (int row : {2, 23, 24, 25}) EXPECT_EQ(trimmed(row_text(row)), "") << row;
  EXPECT_EQ(run.current_window, PROGRESS_WINDOW);
  EXPECT_EQ(s.cursor_shape(), console::CursorShape::Hidden);
}

TEST_F(ConsoleTest, LogWindowShowsTheLastElevenLinesAndTheFileKeepsAll) {
  start();
  std::string expected_file;
  for (int i = 1; i <= 20; ++i) {
    std::string line = "line " + std::to_string(i);
    log_line(line.c_str());
    expected_file += line + "\r\n";
  }
  for (int row = 4; row <= 14; ++row)
    EXPECT_EQ(trimmed(row_text(row, 2, 79)), "line " + std::to_string(row + 6)) << row;
  EXPECT_EQ(trimmed(row_text(15, 2, 79)), "") << "the bottom row waits for the next line";
  EXPECT_EQ(screen().cell(2, 4).attribute, 15);
  EXPECT_EQ(read_file("run1.log"), expected_file) << "flushed after every line";
}

TEST_F(ConsoleTest, LogAndProgressLinesContinueInTheirOwnWindows) {
  start();
  log_line("first log");
  progress_line("first progress");
  // The leading line feed leaves row 5 blank and becomes a CR LF of its own in the file. The line
  // lands below "first log" only if the log window's cursor survived the progress line in between.
  log_line("\nsecond log");
  progress_line("second progress");
  EXPECT_EQ(trimmed(row_text(4, 2, 79)), "first log");
  EXPECT_EQ(trimmed(row_text(5, 2, 79)), "");
  EXPECT_EQ(trimmed(row_text(6, 2, 79)), "second log");
  EXPECT_EQ(trimmed(row_text(18, 2, 79)), "first progress");
  EXPECT_EQ(trimmed(row_text(19, 2, 79)), "second progress");
  EXPECT_EQ(screen().cell(2, 18).attribute, 63);
  EXPECT_EQ(read_file("run1.log"), "first log\r\n\r\nsecond log\r\n");
}

TEST_F(ConsoleTest, NoteErrorLogsTheWholeMessageAndCounts) {
  start();
  format_message("INTERNAL variable %s not found.", "AGE");
  note_error(run.message_buffer);
  std::string long_name(250, 'N');
  // The full text would be 18 + 250 + 11 = 279 characters, more than the 254 that are kept.
  format_message("INTERNAL variable %s not found.", long_name.c_str());
  EXPECT_EQ(std::strlen(run.message_buffer), 254u) << "cut, never overrun";
  note_error(run.message_buffer);
  EXPECT_EQ(run.error_count, 2);
  // "Error: " takes 7 characters and the message 247, together 254: the prefix counts towards the
  // limit, so the end of the message is lost.
  std::string cut = "Error: " + ("INTERNAL variable " + long_name).substr(0, 247);
  EXPECT_EQ(read_file("run1.log"), "Error: INTERNAL variable AGE not found.\r\n\r\n" + cut + "\r\n\r\n");
}

TEST_F(ConsoleTest, FatalErrorClearsTheScreenAndKeepsTheLog) {
  start();
  log_line("before");
  std::string printed = expect_exit(1, [] { fatal_error("Error opening control file."); });
  EXPECT_EQ(printed, "\n\nQUM crashed for the following reason:\n\n\tError opening control file.\n\n");
  EXPECT_EQ(trimmed(row_text(1)), "") << "screen cleared";
  // The reason is printed but not logged; the file keeps just what was written before the failure.
  EXPECT_EQ(read_file("run1.log"), "before\r\n");
}

TEST_F(ConsoleTest, FreeMemoryLine) {
  start();
  // A fixed budget makes the figure predictable: with 1000 bytes held, the line would read "999000
  // bytes free."
  set_memory_budget_for_testing(1000000);
  show_free_memory();
  // The bytes held are read after the line was shown, so showing it must not leave memory
  // allocated.
  std::string expected = std::to_string(1000000 - bytes_held()) + " bytes free.";
  EXPECT_EQ(trimmed(row_text(18, 2, 79)), expected) << "the budget minus the bytes held";
}
