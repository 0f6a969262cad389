// The terminal display: the screen model drawn on a real terminal, in its
// alternate screen, code page 437 bytes as UTF-8 and attribute bytes as
// 16-colour SGR. Only what changed is sent, at most about 30 frames a second
// unless forced (before every wait for a key and at exit), so that the
// activity marker of the fit costs a clock read and nothing more. On leaving,
// the normal screen comes back; after a fatal end the texts printed on
// standard output (the crash report) are printed again there, so that they
// stay readable once the program is gone.
#include "console/terminal.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/keys.h"
#include "console/signals.h"

namespace console {

namespace {

const char* const CP437_HIGH[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

// DOS colour number to ANSI colour number (DOS: 1 blue, 4 red; ANSI swaps them).
const int ANSI_OF_DOS[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Alternate screen, auto-wrap off, cleared. And back: colours reset, auto-wrap
// on, cursor shown, normal screen.
const char ENTER_SCREEN[] = "\x1b[?1049h\x1b[?7l\x1b[0m\x1b[H\x1b[2J";
const char LEAVE_SCREEN[] = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

// Frames closer together than this are skipped (unless forced).
constexpr long long FRAME_INTERVAL_MS = 33;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void write_all(const std::string& bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void append_number(std::string& out, int n) {
  char digits[12];
  int len = std::snprintf(digits, sizeof digits, "%d", n);
  out.append(digits, static_cast<size_t>(len));
}

void append_move(std::string& out, int column, int row) {
  out += "\x1b[";
  append_number(out, row);
  out += ';';
  append_number(out, column);
  out += 'H';
}

void append_sgr(std::string& out, uint8_t attribute) {
  int fg = attribute & 0x0F;
  int bg = (attribute >> 4) & 0x07;
  out += "\x1b[0;";
  append_number(out, fg >= 8 ? 90 + ANSI_OF_DOS[fg - 8] : 30 + ANSI_OF_DOS[fg]);
  out += ';';
  append_number(out, 40 + ANSI_OF_DOS[bg]);
  out += 'm';
}

}  // namespace

const char* cp437_to_utf8(uint8_t byte) {
  static const char* const ASCII =
      "                                "
      " !\"#$%&'()*+,-./0123456789:;<=>?"
      "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
      "`abcdefghijklmnopqrstuvwxyz{|}~ ";
  static char single[128][2];
  if (byte >= 128) return CP437_HIGH[byte - 128];
  single[byte][0] = ASCII[byte];
  single[byte][1] = '\0';
  return single[byte];
}

// ---------------------------------------------------------------------------
// Renderer

void TerminalRenderer::resize(int columns, int rows) {
  columns_ = columns;
  rows_ = rows;
  valid_ = false;
}

void TerminalRenderer::render(const Screen& s, std::string& out) {
  if (!valid_) {
    for (auto& row : shown_)
      for (auto& c : row) c = Shown{0, -1};
    attribute_ = -1;
    cursor_visible_ = -1;
    valid_ = true;
  }
  const int columns = columns_ < SCREEN_COLUMNS ? columns_ : SCREEN_COLUMNS;
  const int rows = rows_ < SCREEN_ROWS ? rows_ : SCREEN_ROWS;
  bool changed = false;
  int at_column = -1, at_row = -1;  // where the terminal's cursor stands
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column) {
      const ScreenCell& cell = s.cell(column, row);
      Shown& shown = shown_[row - 1][column - 1];
      if (shown.attribute == cell.attribute && shown.character == cell.character) continue;
      if (!changed) {
        changed = true;
        // No cursor jumping about while the cells are written.
        if (cursor_visible_ != 0) out += "\x1b[?25l";
        cursor_visible_ = 0;
      }
      if (at_row != row || at_column != column) append_move(out, column, row);
      if (attribute_ != cell.attribute) {
        append_sgr(out, cell.attribute);
        attribute_ = cell.attribute;
      }
      out += cp437_to_utf8(cell.character);
      shown = Shown{cell.character, cell.attribute};
      at_row = row;
      at_column = column + 1;
    }
  }
  const int cursor_column = s.absolute_cursor_column();
  const int cursor_row = s.absolute_cursor_row();
  bool visible = s.cursor_shape() == CursorShape::Underline && cursor_column <= columns &&
                 cursor_row <= rows;
  if (visible) {
    if (changed || cursor_visible_ != 1 || cursor_column != cursor_column_ || cursor_row != cursor_row_)
      append_move(out, cursor_column, cursor_row);
    if (cursor_visible_ != 1) out += "\x1b[?25h";
    cursor_visible_ = 1;
    cursor_column_ = cursor_column;
    cursor_row_ = cursor_row;
  } else if (cursor_visible_ != 0) {
    out += "\x1b[?25l";
    cursor_visible_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Display

namespace {

class TerminalDisplay final : public Display {
 public:
  void show(const Screen& s, bool force) override {
    bool resized = resize_count() != resizes_seen_;
    bool resumed = resume_count() != resumes_seen_;
    if (started_ && !resized && !resumed && s.version() == drawn_version_) return;
    long long now = now_ms();
    if (!force && started_ && !resized && !resumed && now - last_draw_ms_ < FRAME_INTERVAL_MS) return;
    draw(s, resized, resumed);
    last_draw_ms_ = now;
  }

  void print(const char* text) override {
    // On screen the text lands at the cursor, as on a console; it is also
    // kept to be printed on the normal screen once the alternate one is left.
    printed_ += text;
    Screen& s = screen();
    for (const char* p = text; *p; ++p) {
      if (*p == '\n') s.write_byte('\r');
      s.write_byte(static_cast<uint8_t>(*p));
    }
    show(s, true);
  }

  void bell() override { write_all("\a"); }

  bool print_after_end(const char* text) override {
    write_all(text);
    return true;
  }

  void shutdown(int status) override {
    SignalHold hold;
    if (started_) {
      show(screen(), true);
      leave();
    }
    if (status != 0 && !printed_.empty()) write_all(printed_);
  }

  void leave() {
    if (!started_) return;
    SignalHold hold;
    write_all(LEAVE_SCREEN);
    note_screen_taken(nullptr);
    started_ = false;
  }

 private:
  void draw(const Screen& s, bool resized, bool resumed) {
    SignalHold hold;
    out_.clear();
    if (!started_ || resumed) {
      // First frame, or the first after a stop gave the terminal back.
      if (!started_ && !atexit_registered_) {
        atexit_registered_ = true;
        std::atexit([] { static_cast<TerminalDisplay&>(terminal_display()).leave(); });
      }
      install_signal_handlers();
      take_keyboard();
      resumes_seen_ = resume_count();
      out_ += ENTER_SCREEN;
      note_screen_taken(LEAVE_SCREEN);
      started_ = true;
      take_size();
    } else if (resized) {
      out_ += "\x1b[0m\x1b[2J";
      take_size();
    }
    renderer_.render(s, out_);
    int bells = screen().take_bells();
    for (int i = 0; i < bells && i < 3; ++i) out_ += '\a';
    write_all(out_);
    drawn_version_ = s.version();
  }

  void take_size() {
    resizes_seen_ = resize_count();
    struct winsize ws {};
    int columns = SCREEN_COLUMNS, rows = SCREEN_ROWS;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      columns = ws.ws_col;
      rows = ws.ws_row;
    }
    renderer_.resize(columns, rows);
  }

  TerminalRenderer renderer_;
  std::string out_;
  bool started_ = false;
  bool atexit_registered_ = false;
  long long last_draw_ms_ = 0;
  uint64_t drawn_version_ = 0;
  int resizes_seen_ = 0;
  int resumes_seen_ = 0;
  std::string printed_;
};

}  // namespace

Display& terminal_display() {
  static TerminalDisplay terminal;
  return terminal;
}

}  // namespace console
