// Screen windows, the log and progress channels and the error reports.
#include "console/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/alloc.h"
#include "base/ending.h"
#include "base/line_text.h"
#include "base/managed_file.h"
#include "base/printable.h"
#include "base/run_state.h"
#include "console/display.h"
#include "console/screen.h"
#include "console/signals.h"

using console::CursorShape;
using console::screen;

void format_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(run.message_buffer, MESSAGE_BUFFER_SIZE, format, args);
  va_end(args);
}

std::string format_text(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  append_formatted_list(text, format, args);
  va_end(args);
  return text;
}

void define_window(int16_t index, int16_t left, int16_t top, int16_t right, int16_t bottom,
                   int16_t clear_attribute, int16_t text_attribute, int16_t frame_attribute) {
  ScreenWindow& w = run.windows[index];
  w.left = left;
  w.top = top;
  w.right = right;
  w.bottom = bottom;
  w.clear_attribute = clear_attribute;
  w.text_attribute = text_attribute;
  w.frame_attribute = frame_attribute;
  w.cursor_column = 1;
  w.cursor_row = 1;
}

void setup_screen() {
  define_window(LOG_WINDOW, 1, 3, 80, 16, 7, 15, 14);
  define_window(PROGRESS_WINDOW, 1, 17, 80, 22, 48, 63, 49);
  define_window(QUESTION_WINDOW, 10, 9, 70, 13, 71, 79, 78);
  screen().set_whole_screen_area();
  screen().clear_area();
  put_text_at(15, 1, 1, run.title);
  // The title may be longer than the message buffer allows; build it apart.
  std::string title = std::string("Log File (") + (run.log_file_name ? run.log_file_name : "") + ")";
  format_message("%s", title.c_str());
  draw_window(LOG_WINDOW, run.message_buffer);
  draw_window(PROGRESS_WINDOW, "Progress");
  select_window(PROGRESS_WINDOW);
  present_screen();
}

void draw_window(int16_t index, const char* title) {
  const ScreenWindow& w = run.windows[index];
  auto& s = screen();
  s.set_whole_screen_area();
  s.set_attribute(static_cast<uint8_t>(w.frame_attribute));
  auto put = [&](int column, int row, uint8_t ch) {
    s.move_cursor(column, row);
    s.write_byte(ch);
  };
  put(w.left, w.top, 0xDA);
  put(w.left, w.bottom, 0xC0);
  put(w.right, w.top, 0xBF);
  put(w.right, w.bottom, 0xD9);
  for (int column = w.left + 1; column <= w.right - 1; ++column) {
    put(column, w.top, 0xC4);
    put(column, w.bottom, 0xC4);
  }
  for (int row = w.top + 1; row <= w.bottom - 1; ++row) {
    put(w.left, row, 0xB3);
    put(w.right, row, 0xB3);
  }
  s.move_cursor(w.left + 2, w.top);
  s.write(title);
  s.set_area(w.left + 1, w.top + 1, w.right - 1, w.bottom - 1);
  s.set_attribute(static_cast<uint8_t>(w.clear_attribute));
  s.clear_area();
}

void select_window(int16_t index) {
  const ScreenWindow& w = run.windows[index];
  auto& s = screen();
  s.set_cursor_shape(CursorShape::Hidden);
  s.set_area(w.left + 1, w.top + 1, w.right - 1, w.bottom - 1);
  s.move_cursor(w.cursor_column, w.cursor_row);
  s.set_attribute(static_cast<uint8_t>(w.text_attribute));
  run.current_window = index;
}

void put_text_at(int16_t attribute, int16_t row, int16_t column, const char* text) {
  auto& s = screen();
  s.move_cursor(column, row);
  s.set_attribute(static_cast<uint8_t>(attribute));
  s.write(text);
}

namespace {

// Writes CR, the text, LF, CR in the window and keeps its cursor.
void window_line(int16_t index, const char* text) {
  select_window(index);
  auto& s = screen();
  s.write_byte('\r');
  s.write(text);
  s.write("\n\r");
  ScreenWindow& w = run.windows[index];
  w.cursor_column = static_cast<int16_t>(s.cursor_column());
  w.cursor_row = static_cast<int16_t>(s.cursor_row());
}

}  // namespace

void log_line(const char* text) {
  window_line(LOG_WINDOW, text);
  if (run.log_file) {
    // An ending signal waits until the line is on disk.
    console::SignalHold hold;
    if (!append_whole_line(run.log_file, text)) writing_failed(run.log_file->name);
  }
  present_screen();
}

void progress_line(const char* text) {
  window_line(PROGRESS_WINDOW, text);
  present_screen();
}

void show_free_memory() {
  format_message("%lu bytes free.", static_cast<unsigned long>(free_memory()));
  progress_line(run.message_buffer);
}

void fatal_error(const char* text) {
  // The fatal path writes nothing more to the log, not even a signal's line.
  console::note_log_descriptor(-1);
  auto& s = screen();
  s.set_whole_screen_area();
  s.set_attribute(15);
  s.clear_area();
  // The message may carry a file name or a data token: its control
  // characters are shown escaped, not sent to the terminal.
  std::string report = std::string("\n\n") + CRASH_HEADING + "\n\n\t" + printable(text, true) + "\n\n";
  print_to_stdout(report.c_str());
  restore_screen_and_exit(1);
}

void open_failed(const char* name, const char* text, const char* reason) {
  const int error = errno;
  const std::string line = std::string("qum: cannot open ") + name + ": " + (reason ? reason : std::strerror(error));
  std::string message = text;  // the caller's text may be the message buffer
  run.open_failure = static_cast<char*>(guarded_alloc(line.size() + 1));
  std::memcpy(run.open_failure, line.c_str(), line.size() + 1);
  fatal_error(message.c_str());
}

void note_error(const char* text) {
  std::string whole = text;  // the caller's text may be the message buffer itself
  format_message("Error: %s", whole.c_str());
  log_line(run.message_buffer);
  log_line("");
  // The count stops at its largest value: wrapped to 0 it would let a run
  // with faults go on.
  if (run.error_count < INT16_MAX) run.error_count = static_cast<int16_t>(run.error_count + 1);
}

void writing_failed(const char* name) {
  std::string message = std::string("Error writing ") + name + ".";
  fatal_error(message.c_str());
}

void check_written(const ManagedTextFile* file) {
  if (!write_succeeded(file)) writing_failed(file->name);
}

void flush_written(ManagedTextFile* file) {
  if (!flush_managed_file(file)) writing_failed(file->name);
}

void close_log_file() {
  if (!run.log_file) return;
  console::note_log_descriptor(-1);
  std::string name = run.log_file->name;
  if (!close_written_file(run.log_file)) writing_failed(name.c_str());
}

char* log_name_for(const char* argument) {
  // The name part follows the last "/"; a "." that begins it (".hidden")
  // cuts nothing, and the directory is kept as given.
  const char* slash = std::strrchr(argument, '/');
  const size_t from = slash ? static_cast<size_t>(slash + 1 - argument) : 0;
  const char* dot = argument[from] ? std::strchr(argument + from + 1, '.') : nullptr;
  const size_t stem = dot ? static_cast<size_t>(dot - argument) : std::strlen(argument);
  char* name = static_cast<char*>(guarded_alloc(stem + 5 < 80 ? 80 : stem + 5));
  std::memcpy(name, argument, stem);
  // Only the file's own name is lower-cased: a directory's case is part of
  // its name on this system.
  for (size_t i = from; i < stem; ++i)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  std::memcpy(name + stem, ".log", 5);
  return name;
}

void create_log_file(const char* argument) {
  if (!run.log_file_name) run.log_file_name = log_name_for(argument);
  bool held_elsewhere = false;
  const char* refusal = nullptr;
  run.log_file = open_locked_file(run.log_file_name, &held_elsewhere, &refusal);
  if (held_elsewhere) {
    std::string message = std::string("Another run is using ") + run.log_file_name + ".";
    fatal_error(message.c_str());
  }
  if (run.log_file) console::note_log_descriptor(fileno(run.log_file->stream));
  if (!run.log_file) {
    std::string message = std::string("Could not open LOG file ") + run.log_file_name;
    if (refusal) message += std::string(": ") + refusal;
    format_message("%s", message.c_str());
    open_failed(run.log_file_name, run.message_buffer, refusal);
  }
}
