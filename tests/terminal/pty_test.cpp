// Runs build/qum in a real 80x25 pseudo-terminal: a private tmux server
// (its own socket, no configuration but the status line off) with one pane.
// The pane runs a small script that starts qum, then records its exit status
// and the terminal's input mode (stty -a) and sets the pane title to
// "finished", so that a test knows that tmux has taken in every byte qum
// wrote. Every wait has a deadline; none relies on a fixed delay.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "companion/finished_run.h"
#include "study/study.h"
#include "support/cpus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {


// One cell as tmux shows it: its character (UTF-8) and the DOS attribute
// that its colours stand for (-1: default colours).
struct Cell {
  std::string text = " ";
  int attribute = -1;
};

struct Capture {
  std::vector<std::vector<Cell>> cells;  // [row 0..][column 0..], padded to the pane size
  // Characters of row `row` (1-based) from `from` to `to` (1-based, inclusive).
  std::string text(int row, int from = 1, int to = 80) const;
  int attribute(int column, int row) const { return cells[row - 1][column - 1].attribute; }
  bool contains(const std::string& s) const;
};

class Pane {
 public:
  Pane();
  ~Pane();

  std::filesystem::path dir;  // the run's working directory

  // Starts qum with `args` in a pane of `columns` x `rows`; with
  // `stdout_file`, standard output goes to that file in `dir` instead.
  // With `job_control`, qum runs as a job of a job-control shell.
  void start(const std::vector<std::string>& args, int columns = 80, int rows = 25,
             const std::string& stdout_file = "", bool job_control = false);

  Capture capture();
  // The pane's rows as text, wrapped rows joined, trailing blanks and empty
  // rows at the end left out.
  std::vector<std::string> lines();
  // Waits until `text` shows on the pane; false after the deadline.
  bool wait_for_text(const std::string& text, double seconds = 60);
  bool wait_until_gone(const std::string& text, double seconds = 60);
  // Waits for qum to end and for tmux to have shown all it wrote; the status.
  int wait_exit(double seconds = 120);
  void keys(const std::vector<std::string>& tmux_keys);
  void resize(int columns, int rows);
  // A tmux format of the pane, such as "#{cursor_flag}".
  std::string format(const std::string& f);
  pid_t qum_pid();
  std::string stty_after_exit();  // stty -a in the pane after qum ended
  std::string stty_now();         // stty -a of the pane's terminal, read now
  std::string file(const std::string& name);

 private:
  std::string tmux(const std::vector<std::string>& args);
  std::filesystem::path root_;
  std::string socket_;
};



namespace {

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void pause_briefly() {
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Runs a program, returns its standard output.
std::string run_program(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// DOS colour number of an ANSI colour number (the two orders differ).
const int DOS_OF_ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Splits a line of `capture-pane -e` into cells, following its SGR changes.
std::vector<Cell> parse_line(const std::string& line, int& fg, int& bg) {
  std::vector<Cell> cells;
  size_t i = 0;
  while (i < line.size()) {
    unsigned char b = static_cast<unsigned char>(line[i]);
    if (b == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = i + 2;
      while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7e)) ++end;
      if (end < line.size() && line[end] == 'm') {
        std::stringstream params(line.substr(i + 2, end - i - 2));
        std::string p;
        bool any = false;
        while (std::getline(params, p, ';')) {
          any = true;
          int v = p.empty() ? 0 : std::atoi(p.c_str());
          if (v == 0) fg = bg = -1;
          else if (v >= 30 && v <= 37) fg = DOS_OF_ANSI[v - 30];
          else if (v >= 90 && v <= 97) fg = 8 + DOS_OF_ANSI[v - 90];
          else if (v == 39) fg = -1;
          else if (v >= 40 && v <= 47) bg = DOS_OF_ANSI[v - 40];
          else if (v == 49) bg = -1;
        }
        if (!any) fg = bg = -1;
      }
      i = end + 1;
      continue;
    }
    size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    Cell c;
    c.text = line.substr(i, len);
    c.attribute = (fg < 0 || bg < 0) ? -1 : fg + 16 * bg;
    cells.push_back(c);
    i += len;
  }
  return cells;
}

}  // namespace

std::string Capture::text(int row, int from, int to) const {
  std::string s;
  if (row < 1 || row > static_cast<int>(cells.size())) return s;
  for (int c = from; c <= to && c <= static_cast<int>(cells[row - 1].size()); ++c) s += cells[row - 1][c - 1].text;
  return s;
}

bool Capture::contains(const std::string& s) const {
  for (size_t r = 1; r <= cells.size(); ++r)
    if (text(static_cast<int>(r)).find(s) != std::string::npos) return true;
  return false;
}

Pane::Pane() {
  char tmpl[] = "/tmp/qumpty.XXXXXX";
  root_ = mkdtemp(tmpl);
  socket_ = (root_ / "sock").string();
  dir = root_ / "run";
  fs::create_directory(dir);
  std::ofstream(root_ / "tmux.conf") << "set -g status off\n";
}

Pane::~Pane() {
  tmux({"kill-server"});
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string Pane::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", (root_ / "tmux.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}


void Pane::start(const std::vector<std::string>& args, int columns, int rows, const std::string& stdout_file,
                 bool job_control) {
  // qum runs on one CPU, so that its fit takes as long on a machine of many
  // cores as on a small one and the tests that wait at its question have
  // time to look.
  std::string command = "sh -c 'echo $$ > qum.pid; exec \"$0\" \"$@\"' taskset -c ";
  command += std::to_string(testing_support::own_cpu());
  command += ' ';
  command += quoted(QUM_BINARY);
  for (const auto& a : args) {
    command += ' ';
    command += quoted(a);
  }
  if (!stdout_file.empty()) {
    command += " > ";
    command += quoted(stdout_file);
  }
  std::ofstream script(dir / "run.sh");
  if (job_control) {
    // qum runs as a job of its own, as under an interactive shell: a stop
    // then really stops it (a process group without a parent shell in the
    // session ignores stops). Once continued it is brought back to the
    // foreground until it ends.
    script << "set -m\n"
           << command << " &\n"
           << "fg %1 > /dev/null\n"
           << "st=$?\n"
           << "while [ $st -eq 148 ]; do\n"
           << "  while grep -q '^State:.*T' /proc/$(cat qum.pid)/status 2>/dev/null; do sleep 0.02; done\n"
           << "  fg %1 > /dev/null\n"
           << "  st=$?\n"
           << "done\n"
           << "echo $st > status.tmp\n";
  } else {
    script << command << "\n"
           << "echo $? > status.tmp\n";
  }
  script << "stty -a > stty.txt 2>&1\n"
         << "mv status.tmp status\n"
         << "printf '\\033]2;finished\\033\\\\'\n"
         << "exec sleep 100000\n";
  script.close();
  tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "-c", dir.string(),
        job_control ? "bash run.sh" : "sh run.sh"});
}

Capture Pane::capture() {
  std::string out = tmux({"capture-pane", "-p", "-e", "-t", "0"});
  int width = std::atoi(format("#{pane_width}").c_str());
  int height = std::atoi(format("#{pane_height}").c_str());
  Capture c;
  std::stringstream lines(out);
  std::string line;
  int fg = -1, bg = -1;
  while (std::getline(lines, line) && static_cast<int>(c.cells.size()) < height) {
    c.cells.push_back(parse_line(line, fg, bg));  // colours carry over to the next line
  }
  c.cells.resize(static_cast<size_t>(height));
  for (auto& row : c.cells) row.resize(static_cast<size_t>(width));
  return c;
}

std::vector<std::string> Pane::lines() {
  std::stringstream out(tmux({"capture-pane", "-p", "-J", "-t", "0"}));
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(out, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    rows.push_back(line);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

bool Pane::wait_for_text(const std::string& text, double seconds) {
  double deadline = now_seconds() + seconds;
  while (now_seconds() < deadline) {
    if (capture().contains(text)) return true;
    pause_briefly();
  }
  return false;
}

bool Pane::wait_until_gone(const std::string& text, double seconds) {
  double deadline = now_seconds() + seconds;
  while (now_seconds() < deadline) {
    if (!capture().contains(text)) return true;
    pause_briefly();
  }
  return false;
}

int Pane::wait_exit(double seconds) {
  double deadline = now_seconds() + seconds;
  while (now_seconds() < deadline) {
    if (fs::exists(dir / "status") && format("#{pane_title}") == "finished")
      return std::atoi(file("status").c_str());
    pause_briefly();
  }
  ADD_FAILURE() << "qum did not end in time";
  return -1;
}

void Pane::keys(const std::vector<std::string>& tmux_keys) {
  std::vector<std::string> args = {"send-keys", "-t", "0"};
  args.insert(args.end(), tmux_keys.begin(), tmux_keys.end());
  tmux(args);
}

void Pane::resize(int columns, int rows) {
  tmux({"resize-window", "-t", "0", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::string Pane::format(const std::string& f) {
  std::string out = tmux({"display-message", "-p", "-t", "0", f});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

pid_t Pane::qum_pid() {
  double deadline = now_seconds() + 30;
  while (now_seconds() < deadline) {
    std::string s = file("qum.pid");
    if (!s.empty() && s.back() == '\n') return static_cast<pid_t>(std::atoi(s.c_str()));
    pause_briefly();
  }
  return -1;
}

std::string Pane::stty_after_exit() { return file("stty.txt"); }

std::string Pane::stty_now() { return run_program({"stty", "-a", "-F", format("#{pane_tty}")}); }

std::string Pane::file(const std::string& name) {
  std::ifstream in(dir / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


}  // namespace

namespace {

// The crash report as a terminal shows it: tabs to the next multiple of 8.
std::vector<std::string> as_rows(const std::string& printed) {
  std::vector<std::string> rows(1);
  for (char ch : printed) {
    if (ch == '\n') rows.emplace_back();
    else if (ch == '\t') rows.back().append(8 - rows.back().size() % 8, ' ');
    else if (ch != '\r') rows.back() += ch;
  }
  return rows;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool restored_input_mode(const std::string& stty) {
  auto has = [&](const char* flag) {
    std::string f = std::string(" ") + flag;
    return stty.find(f + " ") != std::string::npos || stty.find(f + "\n") != std::string::npos;
  };
  return has("echo") && has("icanon") && !has("-echo") && !has("-icanon");
}

// The rows of the log window's inside as the log file gives them: every line
// wrapped at 78 columns, the last 11 rows, the bottom row empty.
std::vector<std::string> log_window_rows(const std::string& log) {
  std::vector<std::string> rows;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    do {
      rows.push_back(line.substr(0, 78));
      line = line.size() > 78 ? line.substr(78) : "";
    } while (!line.empty());
    at = end + 2;
  }
  while (rows.size() < 11) rows.insert(rows.begin(), "");
  rows.erase(rows.begin(), rows.end() - 11);
  rows.push_back("");
  return rows;
}

// A frame drawn with its title, in the frame attribute.
void expect_frame(const Capture& c, int left, int top, int right, int bottom, const std::string& title,
                  int attribute) {
  SCOPED_TRACE("frame " + title);
  std::string top_row = "┌─" + title;
  for (int col = left + 2 + static_cast<int>(title.size()); col < right; ++col) top_row += "─";
  top_row += "┐";
  EXPECT_EQ(c.text(top, left, right), top_row);
  std::string bottom_row = "└";
  for (int col = left + 1; col < right; ++col) bottom_row += "─";
  bottom_row += "┘";
  EXPECT_EQ(c.text(bottom, left, right), bottom_row);
  for (int row = top + 1; row < bottom; ++row) {
    EXPECT_EQ(c.text(row, left, left), "│") << "row " << row;
    EXPECT_EQ(c.text(row, right, right), "│") << "row " << row;
    EXPECT_EQ(c.attribute(left, row), attribute) << "row " << row;
  }
  EXPECT_EQ(c.attribute(left, top), attribute);
  EXPECT_EQ(c.attribute(right, bottom), attribute);
}

// A study whose fit runs for long and logs seldom: pseudo-random answers
// to 30 items, twelve pure types from a random start, both sets fitted by
// the gradient updates (a line every few tenths of a second on one CPU, and
// far from converged after a minute).
void write_study(const fs::path& dir) {
  std::ofstream ctl(dir / "study.ctl");
  std::string names;
  for (int v = 1; v <= 30; ++v) names += " V" + std::to_string(v);
  ctl << "INFILE study.dat;\nINPUT ID" << names << ";\nINTERNAL" << names
      << ";\nPROFILES 12;\nRECORDS 16249;\nINLAMBDA RANDOM;\nGRADIENT;\n";
  std::ofstream dat(dir / "study.dat");
  uint32_t x = 12345;
  for (int record = 1; record <= 16249; ++record) {
    dat << record;
    for (int v = 0; v < 30; ++v) {
      x = x * 1103515245u + 12345u;
      dat << ' ' << 1 + (x >> 16) % 3;
    }
    dat << '\n';
  }
}

// Starts the study and waits for its question: the ESC is typed as soon as
// the first frame is up (the keyboard is raw from then on), and the fit finds
// it waiting at its first poll.
void start_until_question(Pane& pane, bool job_control = false) {
  write_study(pane.dir);
  pane.start({"study.ctl"}, 80, 25, "", job_control);
  ASSERT_TRUE(pane.wait_for_text("QUM 3.4 (Aug 92)"));
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_for_text("Ok to cancel (y/n) ? "));
}

const char* const QUESTION = "Ok to cancel (y/n) ? ";

}  // namespace

// After a fatal end the crash report stands on the normal screen, and below
// it, when the run had a log, the log's errors and the log's name; the
// terminal is back in its own mode with the cursor shown. The same run with
// standard output in a file writes only the report there, the errors and the
// log's name on standard error, and no escape sequence anywhere.
TEST(TerminalExit, CrashReportStaysReadableAndTheTerminalIsRestored) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* control;  // written as bad.ctl when set
    const char* reason;
    std::vector<std::string> below;  // what follows the report in a terminal
  };
  const Case cases[] = {
      {"no argument", {}, nullptr, "No control file specified", {}},
      {"control file fault",
       {"bad.ctl"},
       "PROFILES 0;\nNOSUCH 1;\n",
       "Fatal error(s) found in control file.",
       {"Error: INPUT statement missing or invalid.", "Error: INTERNAL statement missing or invalid.",
        "Error: INFILE statement missing or invalid.", "Error: PROFILES statement missing or invalid.",
        "Log file: bad.log"}},
      {"data file that cannot be opened",
       {"bad.ctl"},
       "INFILE missing.dat;\nINPUT ID A;\nINTERNAL A;\nPROFILES 2;\n",
       "Error opening input data file.",
       {"qum: cannot open missing.dat: No such file or directory", "Log file: bad.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pane headless;
    if (c.control) std::ofstream(headless.dir / "bad.ctl") << c.control;
    headless.start(c.args, 80, 25, "out.txt");
    EXPECT_EQ(headless.wait_exit(), 1);
    std::string printed = headless.file("out.txt");
    EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
    EXPECT_NE(printed.find("QUM crashed for the following reason:"), std::string::npos);
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << "escape sequence in headless output";
    EXPECT_EQ(printed.find("Log file"), std::string::npos) << "summary in headless output";
    // Standard error, here still the terminal, carries what a terminal shows
    // below the report, and nothing of the screen.
    Capture quiet = headless.capture();
    for (int row = 1; row <= 25; ++row) {
      std::string want = row <= static_cast<int>(c.below.size()) ? c.below[static_cast<size_t>(row - 1)] : "";
      EXPECT_EQ(trimmed(quiet.text(row)), want) << "row " << row << " of the headless run's terminal";
    }
    EXPECT_TRUE(restored_input_mode(headless.stty_after_exit())) << headless.stty_after_exit();

    Pane terminal;
    if (c.control) std::ofstream(terminal.dir / "bad.ctl") << c.control;
    terminal.start(c.args);
    EXPECT_EQ(terminal.wait_exit(), 1);
    Capture after = terminal.capture();
    std::vector<std::string> expected = as_rows(printed);
    expected.pop_back();  // the row the report leaves the cursor on
    expected.insert(expected.end(), c.below.begin(), c.below.end());
    for (int row = 1; row <= 25; ++row) {
      std::string want = row <= static_cast<int>(expected.size()) ? trimmed(expected[row - 1]) : "";
      EXPECT_EQ(trimmed(after.text(row)), want) << "row " << row;
    }
    EXPECT_EQ(terminal.format("#{alternate_on} #{cursor_flag}"), "0 1");
    EXPECT_TRUE(restored_input_mode(terminal.stty_after_exit())) << terminal.stty_after_exit();
  }
}

// A data value holding an escape sequence (one that would set the
// terminal's title) reaches the error lines under the crash report: there
// it shows escaped, and the terminal only prints it.
TEST(TerminalExit, ErrorLinesShowControlCharactersEscaped) {
  Pane terminal;
  std::ofstream(terminal.dir / "study.ctl") << "INFILE study.dat;\nINPUT ID A B;\nINTERNAL A B;\nPROFILES 2;\n";
  std::ofstream(terminal.dir / "study.dat") << "1 1 2\n2 \x1b]2;owned\x07\x1b[2J 1\n";
  terminal.start({"study.ctl"});
  EXPECT_EQ(terminal.wait_exit(), 1);
  std::vector<std::string> lines = terminal.lines();
  const std::string shown =
      "Error: Value \"\\x1b]2;owned\\x07\\x1b[2J\" of A in line 2 of study.dat is not a code from -128 to 127.";
  EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end()) << testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Log file: study.log"), lines.end());
}

// The screen of a run at its cancel question: title row, the framed log and
// progress windows, the question window, the status row; the log window shows
// the last lines of the log file, earlier ones having scrolled away.
TEST(TerminalScreen, LayoutAtTheCancelQuestion) {
  Pane pane;
  start_until_question(pane);
  Capture c = pane.capture();

  EXPECT_EQ(c.text(1, 1, 16), "QUM 3.4 (Aug 92)");
  EXPECT_EQ(c.attribute(1, 1), 15);
  EXPECT_EQ(c.text(1, 36, 44), "study.ctl");  // centred: column (81 - 9) / 2
  EXPECT_EQ(trimmed(c.text(2)), "");
  EXPECT_EQ(trimmed(c.text(23)), "");
  EXPECT_EQ(trimmed(c.text(24)), "");
  EXPECT_EQ(trimmed(c.text(25)), "press ESC to cancel");
  EXPECT_EQ(c.attribute(1, 25), 15);
  std::string marker = c.text(1, 80, 80);
  EXPECT_TRUE(marker == "▀" || marker == "▄" || marker == " ") << marker;

  expect_frame(c, 1, 3, 80, 16, "Log File (study.log)", 14);
  expect_frame(c, 1, 17, 80, 22, "Progress", 49);
  expect_frame(c, 10, 9, 70, 13, "Question", 78);
  EXPECT_EQ(c.text(11, 13, 33), QUESTION);
  EXPECT_EQ(c.attribute(13, 11), 79);
  EXPECT_EQ(c.attribute(40, 11), 71);
  EXPECT_EQ(c.attribute(2, 18), 63);
  EXPECT_EQ(pane.format("#{cursor_flag} #{cursor_x} #{cursor_y}"), "1 33 10");

  // The log window: the last rows of the log, where the question leaves them uncovered.
  std::vector<std::string> rows = log_window_rows(pane.file("study.log"));
  for (int row = 4; row <= 15; ++row) {
    std::string want = rows[static_cast<size_t>(row - 4)];
    want.resize(78, ' ');
    if (row >= 9 && row <= 13) {
      EXPECT_EQ(c.text(row, 2, 9), want.substr(0, 8)) << "row " << row;
      EXPECT_EQ(c.text(row, 71, 79), want.substr(69, 9)) << "row " << row;
    } else {
      EXPECT_EQ(c.text(row, 2, 79), want) << "row " << row;
    }
  }
  pane.keys({"y"});
  EXPECT_EQ(pane.wait_exit(), 0);
}

// The tests below wait at the cancel question of a fit.

namespace {

double seconds_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits until `ready` holds for a capture of the pane.
template <typename Ready>
bool wait_for_screen(Pane& pane, Ready ready, double seconds = 60) {
  double deadline = seconds_now() + seconds;
  while (seconds_now() < deadline) {
    if (ready(pane.capture())) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

// The texts of the top left `columns` x `rows` of two captures agree.
bool same_text(const Capture& a, const Capture& b, int columns, int rows) {
  for (int row = 1; row <= rows; ++row)
    if (a.text(row, 1, columns) != b.text(row, 1, columns)) return false;
  return true;
}

bool in_question_window(int column, int row) { return row >= 9 && row <= 13 && column >= 10 && column <= 70; }

// The finished run of `control` in the pane's folder, read back as the
// companions read it, and its study's number of cells.
struct RunRead {
  companion::FinishedRun run;
  size_t cells = 0;
};
RunRead read_back(const Pane& pane, const std::string& control) {
  RunRead out;
  study::Outcome<study::Study> read = study::read_study(control, {.folder = pane.dir.string()});
  EXPECT_TRUE(read) << (read.faults.empty() ? "" : read.faults.front().text());
  if (!read) return out;
  out.run = companion::read_finished_run(*read.value);
  out.cells = read.value->cells.size();
  EXPECT_TRUE(out.run.finished) << (out.run.fault ? out.run.fault->text() : "");
  return out;
}

// Ends a run that waits at its question with y.
void cancel(Pane& pane) {
  pane.keys({"y"});
  EXPECT_EQ(pane.wait_exit(), 0);
}

void expect_terminal_restored(Pane& pane) {
  EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1");
  EXPECT_TRUE(restored_input_mode(pane.stty_after_exit())) << pane.stty_after_exit();
}

}  // namespace

TEST(TerminalCancel, EscapeThenYesCancelsTheFitAndWritesTheResults) {
  Pane pane;
  start_until_question(pane);
  cancel(pane);
  std::string log = pane.file("study.log");
  size_t cancelled = log.find("\r\n*cancelled*\r\n");
  size_t final_line = log.find("Final log-likelihood is ");
  ASSERT_NE(cancelled, std::string::npos) << log;
  ASSERT_NE(final_line, std::string::npos);
  EXPECT_LT(cancelled, final_line);
  for (const char* result : {"study.cel", "study.gam", "study.lam"})
    EXPECT_FALSE(pane.file(result).empty()) << result;
  // The normal screen shows the summary of the cancelled fit and the files.
  const RunRead back = read_back(pane, "study.ctl");
  char head[160];
  std::snprintf(head, sizeof head,
                "study.ctl: K=12, 16249 records, %zu cells; final log-likelihood %s after %d outer iteration%s "
                "(cancelled) in ",
                back.cells, back.run.log.final_log_likelihood_text.c_str(), back.run.outer_iterations,
                back.run.outer_iterations == 1 ? "" : "s");
  std::vector<std::string> lines = pane.lines();
  ASSERT_EQ(lines.size(), 5u) << pane.capture().text(1);
  EXPECT_EQ(lines[0].substr(0, std::string(head).size()), head);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), " s");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"  log            study.log", "  cells          study.cel",
                                      "  scores         study.gam", "  probabilities  study.lam"}));
  expect_terminal_restored(pane);
}

// After n the question is gone and the screen is the one it covered. The fit
// goes on meanwhile, so the comparison is made once the log file shows that
// no line was logged between the question and the look at the screen; when
// one was, the question is asked again.
TEST(TerminalCancel, EscapeThenNoRestoresTheScreenAndTheFitGoesOn) {
  Pane pane;
  start_until_question(pane);
  std::string log_at_first_question = pane.file("study.log");
  bool compared = false;
  bool asking = true;
  for (int round = 0; round < 10 && asking && !compared; ++round) {
    Capture question = pane.capture();
    std::string log = pane.file("study.log");
    pane.keys({"n"});
    ASSERT_TRUE(pane.wait_until_gone(QUESTION));
    Capture after = pane.capture();
    if (pane.file("study.log") == log && !fs::exists(pane.dir / "status")) {
      compared = true;
      for (int row = 1; row <= 25; ++row)
        for (int column = 1; column <= 80; ++column) {
          if (in_question_window(column, row) || (row == 1 && column == 80)) continue;
          ASSERT_EQ(after.text(row, column, column), question.text(row, column, column)) << column << "," << row;
          // A capture leaves out the blanks that end a row, and with them
          // their attributes: until the activity mark first shows, the title
          // row's blanks after the file name have none to compare.
          if (row == 1 && column > 44 && trimmed(question.text(1, 80, 80)).empty()) continue;
          ASSERT_EQ(after.attribute(column, row), question.attribute(column, row)) << column << "," << row;
        }
      std::vector<std::string> rows = log_window_rows(log);
      for (int row = 9; row <= 13; ++row) {
        std::string want = rows[static_cast<size_t>(row - 4)];
        want.resize(78, ' ');
        EXPECT_EQ(after.text(row, 10, 70), want.substr(8, 61)) << "row " << row;
        for (int column = 10; column <= 70; ++column) EXPECT_LT(after.attribute(column, row), 64) << column;
      }
      EXPECT_EQ(pane.format("#{cursor_flag}"), "0");
    }
    pane.keys({"Escape"});
    asking = wait_for_screen(pane, [&](const Capture& c) {
      return c.contains(QUESTION) || fs::exists(pane.dir / "status");
    });
    asking = asking && !fs::exists(pane.dir / "status");
  }
  EXPECT_TRUE(compared) << "the log never stood still long enough to compare";
  if (asking) cancel(pane);
  else EXPECT_EQ(pane.wait_exit(), 0);
  std::string log = pane.file("study.log");
  EXPECT_GT(log.size(), log_at_first_question.size());
  EXPECT_NE(log.find("fit_", log_at_first_question.size()), std::string::npos) << "the fit did not go on";
}

// An ending signal gives the terminal back and ends the run with status 1;
// the log on disk holds every line logged before it and then says why.
TEST(TerminalSignals, EndingSignalsRestoreTheTerminalAndEndWithStatusOne) {
  const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signal_number, signal_name] : signals) {
    SCOPED_TRACE(signal_name);
    Pane pane;
    start_until_question(pane);
    std::string log = pane.file("study.log");
    ASSERT_EQ(kill(pane.qum_pid(), signal_number), 0);
    EXPECT_EQ(pane.wait_exit(), 1);
    expect_terminal_restored(pane);
    EXPECT_EQ(pane.file("study.log"), log + "Run ended by signal " + signal_name + ".\r\n");
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  }
}

// SIGTSTP gives the terminal back and stops; SIGCONT takes it again and
// redraws the screen as it was.
TEST(TerminalSignals, StopGivesTheTerminalBackAndContinueRedraws) {
  Pane pane;
  start_until_question(pane, true);
  Capture question = pane.capture();
  pid_t pid = pane.qum_pid();
  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(wait_for_screen(pane, [&](const Capture&) { return pane.format("#{alternate_on}") == "0"; }));
  EXPECT_TRUE(restored_input_mode(pane.stty_now())) << pane.stty_now();
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(wait_for_screen(pane, [&](const Capture& c) {
    return pane.format("#{alternate_on}") == "1" && same_text(c, question, 80, 25);
  })) << "the screen was not redrawn";
  EXPECT_FALSE(restored_input_mode(pane.stty_now())) << "raw input not taken again";
  cancel(pane);
  // The input mode after the end is the job-control shell's business here.
  EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1");
}

// A terminal smaller than 80x25 shows the top left part of the screen,
// unbroken; back at full size the whole screen returns.
TEST(TerminalSignals, ResizeRedrawsClippedAndWhole) {
  Pane pane;
  start_until_question(pane);
  Capture question = pane.capture();
  pane.resize(60, 20);
  EXPECT_TRUE(wait_for_screen(pane, [&](const Capture& c) {
    return c.cells.size() == 20 && c.cells[0].size() == 60 && same_text(c, question, 60, 20);
  })) << "no clipped redraw";
  pane.resize(80, 25);
  EXPECT_TRUE(wait_for_screen(pane, [&](const Capture& c) {
    return c.cells.size() == 25 && same_text(c, question, 80, 25);
  })) << "no whole redraw";
  cancel(pane);
}

// The end of a run in a terminal: the screen is put back and the normal
// screen shows how the fit ended and the files written, and under them, on
// standard error, a warning when the pure types ended identical (as from a
// DEFAULT start). With standard output in a file, the file stays empty and
// the terminal shows the warning alone, or nothing after a clean run.
TEST(TerminalSummary, FinishedRunShowsTheFitTheFilesAndTheWarnings) {
  struct Case {
    const char* what;
    const char* start;  // replaces the shipped INLAMBDA statement
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"start file", "INLAMBDA survey_start.lam;", {}},
      {"DEFAULT start",
       "",
       {"Warning: pure types 1, 2 and 3 are identical: start from a file, RANDOM, or use several starts"}},
  };
  auto write_survey = [](const Pane& pane, const char* start) {
    const fs::path examples = fs::path(QUM_SOURCE_DIR) / "examples";
    fs::copy_file(examples / "survey.dat", pane.dir / "survey.dat");
    fs::copy_file(examples / "survey_start.lam", pane.dir / "survey_start.lam");
    std::ifstream in(examples / "survey.ctl");
    std::ofstream out(pane.dir / "survey.ctl");
    std::string line;
    while (std::getline(in, line)) out << (line.rfind("INLAMBDA", 0) == 0 ? start : line) << "\n";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pane terminal;
    write_survey(terminal, c.start);
    terminal.start({"survey.ctl"});
    ASSERT_EQ(terminal.wait_exit(), 0);
    const RunRead back = read_back(terminal, "survey.ctl");
    ASSERT_TRUE(back.run.finished);
    char head[160];
    std::snprintf(head, sizeof head,
                  "survey.ctl: K=3, 400 records, 362 cells; final log-likelihood %s after %d outer iterations "
                  "(converged) in ",
                  back.run.log.final_log_likelihood_text.c_str(), back.run.outer_iterations);
    std::vector<std::string> lines = terminal.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].substr(0, std::string(head).size()), head);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), " s");
    std::vector<std::string> rest = {"  log            survey.log", "  cells          survey.cel",
                                     "  scores         survey.gam", "  probabilities  survey.lam"};
    rest.insert(rest.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), rest);
    EXPECT_EQ(terminal.format("#{alternate_on} #{cursor_flag}"), "0 1");

    Pane headless;
    write_survey(headless, c.start);
    headless.start({"survey.ctl"}, 80, 25, "out.txt");
    ASSERT_EQ(headless.wait_exit(), 0);
    EXPECT_EQ(headless.file("out.txt"), "");
    EXPECT_EQ(headless.lines(), c.warnings);
    for (const char* file : {"survey.log", "survey.gam", "survey.lam"})
      EXPECT_EQ(headless.file(file), terminal.file(file)) << file;
  }
}

// In a terminal the help is plain text on the normal screen, the same as
// in a file, and leaves no file behind.
TEST(TerminalSummary, HelpInATerminalIsPlainText) {
  Pane to_file;
  to_file.start({"--help"}, 80, 60, "help.txt");
  ASSERT_EQ(to_file.wait_exit(), 0);
  std::vector<std::string> expected;
  std::stringstream help(to_file.file("help.txt"));
  for (std::string line; std::getline(help, line);) expected.push_back(trimmed(line));
  ASSERT_GT(expected.size(), 20u);
  Pane terminal;
  terminal.start({"--help"}, 80, 60);
  ASSERT_EQ(terminal.wait_exit(), 0);
  EXPECT_EQ(terminal.lines(), expected);
  for (const Pane* pane : {&to_file, &terminal})
    for (const char* left : {"--help.log", "scratch.tmp"}) EXPECT_FALSE(fs::exists(pane->dir / left)) << left;
}
