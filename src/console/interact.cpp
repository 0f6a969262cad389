// Question, cancel poll, activity marker and beep.
#include "console/interact.h"


#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "console/keys.h"
#include "console/screen.h"

using console::CursorShape;
using console::keys;
using console::screen;

// The screen is saved whole and put back after the answer, so the windows need no redrawing. Any
// key but y or Y counts as no.
bool ask_question(const char* text) {
  int16_t remembered = run.current_window;
  run.saved_screen = static_cast<uint8_t*>(guarded_alloc(SCREEN_SAVE_SIZE));
  screen().set_whole_screen_area();
  screen().copy_out(run.saved_screen);
  select_window(remembered);

  draw_window(QUESTION_WINDOW, "Question");
  // Relative to the inside of the window, which draw_window has just made the output area: with
  // its corner at column 10, row 9, the text starts at column 13, row 11.
  put_text_at(run.windows[QUESTION_WINDOW].text_attribute, 2, 3, text);
  screen().set_cursor_shape(CursorShape::Underline);
  beep();
  // Forced, since a throttled drawing could be skipped and leave the user with an unseen question.
  present_screen(true);
  int key = keys().read_key();

  screen().set_whole_screen_area();
  screen().copy_in(run.saved_screen);
  select_window(remembered);
  release_block(run.saved_screen);
  run.saved_screen = nullptr;
  select_window(remembered);
  present_screen(true);
  return key == 'y' || key == 'Y';
}

bool poll_cancel() {
  if (run.cancel_confirmed) return true;
  bool escape = false;
  // All waiting keys are taken before asking, so that one typed earlier cannot answer the
  // question. One ESC among them is enough.
  while (keys().key_waiting()) {
    if (keys().read_key() == console::KEY_ESC) escape = true;
  }
  if (!escape) return false;
  if (ask_question("Ok to cancel (y/n) ? ")) {
    run.cancel_confirmed = 1;
    return true;
  }
  return false;
}

void show_activity() {
  auto& s = screen();
  s.set_whole_screen_area();
  s.set_attribute(15);
  s.move_cursor(80, 1);
  s.write_byte(run.activity_phase == 1 ? 0xDC : 0xDF);
  // Drawing the marker moved the output area and cursor, so the current window is selected again
  // for the next text.
  select_window(run.current_window);
  run.activity_phase = static_cast<int16_t>(1 - run.activity_phase);
  present_screen();
}

void beep() { console::display().bell(); }
