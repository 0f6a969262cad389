// The terminal display: the screen model drawn on a real terminal, in its
// alternate screen, code page 437 bytes as UTF-8 and attribute bytes as
// 16-colour SGR. A redraw happens at most a few times a second unless forced
// (before every wait for a key and at exit).
#include "console/terminal.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void append_sgr(std::string& out, uint8_t attribute) {
  int fg = attribute & 0x0F;
  int bg = (attribute >> 4) & 0x07;
  out += "\x1b[0;";
  out += std::to_string(fg >= 8 ? 90 + ANSI_OF_DOS[fg - 8] : 30 + ANSI_OF_DOS[fg]);
  out += ';';
  out += std::to_string(40 + ANSI_OF_DOS[bg]);
  out += 'm';
}

class TerminalDisplay final : public Display {
 public:
  void show(const Screen& s, bool force) override {
    double t = now_seconds();
    if (!force && (s.version() == drawn_version_ || t - last_draw_ < 0.2)) return;
    if (force && s.version() == drawn_version_ && started_) return;
    draw(s);
    last_draw_ = t;
    drawn_version_ = s.version();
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

  void bell() override {
    std::fputs("\a", stdout);
    std::fflush(stdout);
  }

  void shutdown(int status) override {
    if (started_) {
      show(screen(), true);
      std::fputs("\x1b[0m\x1b[?25h\x1b[?1049l", stdout);
      started_ = false;
    }
    if (status != 0 && !printed_.empty()) std::fputs(printed_.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  void draw(const Screen& s) {
    std::string out;
    if (!started_) {
      out += "\x1b[?1049h";
      started_ = true;
    }
    out += "\x1b[?25l";
    int last_attr = -1;
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
      out += "\x1b[" + std::to_string(row) + ";1H";
      for (int col = 1; col <= SCREEN_COLUMNS; ++col) {
        const ScreenCell& c = s.cell(col, row);
        if (c.attribute != last_attr) {
          append_sgr(out, c.attribute);
          last_attr = c.attribute;
        }
        out += cp437_to_utf8(c.character);
      }
    }
    out += "\x1b[0m\x1b[" + std::to_string(s.absolute_cursor_row()) + ";" +
           std::to_string(s.absolute_cursor_column()) + "H";
    if (s.cursor_shape() == CursorShape::Underline) out += "\x1b[?25h";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  bool started_ = false;
  double last_draw_ = -1.0;
  uint64_t drawn_version_ = UINT64_MAX;
  std::string printed_;
};

}  // namespace

const char* cp437_to_utf8(uint8_t byte) {
  static char ascii[128][2];
  if (byte >= 128) return CP437_HIGH[byte - 128];
  if (byte < 32 || byte == 127) return " ";
  ascii[byte][0] = static_cast<char>(byte);
  ascii[byte][1] = '\0';
  return ascii[byte];
}

Display& terminal_display() {
  static TerminalDisplay terminal;
  return terminal;
}

}  // namespace console
