// qum-sweep: many seeded starts of one study for each of several K, run by
// the real qum (found next to this program) in parallel on this machine, or
// planned as shell commands for other machines and collected afterwards;
// then per K the best log-likelihood, whether it was reached more than once,
// and the marginal likelihood with its BIC, which chooses K.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/printable.h"
#include "driver/usage.h"
#include "companion/whole_writes.h"
#include "sweep/folders.h"
#include "sweep/runner.h"
#include "sweep/inputs.h"
#include "sweep/sweep_tables.h"

namespace fs = std::filesystem;
using namespace sweep;

namespace {

// Printed at the end of the help text. The numbers it names are those of Status below, so the two
// change together.
const char* FOOTER =
    "Exit status: 0 when every start finished; 1 when the study could not be read (a fault in the\n"
    "control file or the data: nothing is started), a start failed or, with --collect, has not run,\n"
    "or SIGINT, SIGTERM or SIGHUP stopped the sweep (the same command goes on); 2 a wrong command line.";

// The exit statuses of both companions.
enum Status { DONE = 0, FAILED = 1, WRONG_COMMAND_LINE = 2 };

// What the command line asks for.
struct Request {
  // Kept as typed until the whole command line has parsed: k_text then becomes ks, and an empty
  // out_text makes sweep_study derive the folder from the control file's path.
  std::string k_text, out_text, control_text;
  std::vector<int> ks;  // empty: the control file's PROFILES
  int starts = 10;
  uint64_t seed = 1;
  // parse_command_line puts the number of usable CPUs here before it declares -j, so that number
  // is the default in effect.
  int jobs = 1;
  bool plan_only = false, collect = false;
  MarginalStarts marginal_starts = MarginalStarts::Best;
  Fit fit = Fit::Maximum;
};

// "2-8", "2,3,5" or both ("2-4,7"), each K from 1 to 32767.
bool parse_k_list(const std::string& text, std::vector<int>& out) {
  // The set sorts the values and drops repeats: "5,2-4,3" gives 2, 3, 4, 5, so no K is planned
  // twice.
  std::set<int> ks;
  size_t at = 0;
  // With <=, a comma at the end still yields one last, empty part, which matches neither pattern:
  // "2," is refused. After the last part `at` is size + 1 and the loop ends.
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    int from = 0, to = 0;
    char rest = 0;
    // The %c catches leftovers, so the count of conversions tells the forms apart: "2-8" gives 2
    // here, "5" gives 1 in the next test, and "2-4x" gives 3 here and 2 there, so it is refused.
    if (std::sscanf(part.c_str(), "%d-%d%c", &from, &to, &rest) == 2) {
    } else if (std::sscanf(part.c_str(), "%d%c", &from, &rest) == 1) {
      to = from;
    } else {
      return false;
    }
    // sscanf skips leading blanks and takes a plus sign, so " 3" and "+3" get this far; only
    // digits and hyphens may pass.
    if (part.find_first_not_of("0123456789-") != std::string::npos) return false;
    // Tested before the loop below, which bounds it to 32767 rounds for each part. A negative
    // number such as "-5" reads as one value and fails here, as does a reversed range such as
    // "8-2".
    if (from < 1 || to > 32767 || from > to) return false;
    for (int K = from; K <= to; ++K) ks.insert(K);
    at = end + 1;
  }
  out.assign(ks.begin(), ks.end());
  return !out.empty();
}

// Asks the kernel for the running program's own path, so qum is found however the sweep was
// called. If the link cannot be read, the working directory stands in.
fs::path program_folder() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path(".") : self.parent_path();
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(stderr, "%s\n", printable(line).c_str());
}

// One sweep at a time in a sweep folder: the lock is held until the process
// ends. The reason when the folder cannot be taken, or nothing.
std::optional<std::string> lock_folder(const fs::path& dir) {
  const fs::path lock = dir / ".lock";
  // The descriptor is deliberately left open on success, since closing it would give up the lock.
  // O_CLOEXEC keeps qum from inheriting it, and O_NOFOLLOW refuses a .lock that is a symbolic
  // link.
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return printable(lock.string()) + " cannot be opened: " + std::strerror(errno);
  // The lock, not the file, marks the folder as taken: a .lock left by an ended sweep does not
  // block the next. LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
  if (errno == EWOULDBLOCK) return printable(dir.string()) + ": another qum-sweep is using this folder";
  return printable(lock.string()) + " cannot be locked: " + std::strerror(errno);
}

void print_tables(const Plan& plan, const Tables& tables) {
  std::fputs(summary_text(tables).c_str(), stdout);
  std::printf("\nTables: %s, %s; best start of each K: %s/k<K>\n",
              printable((plan.dir / "starts.csv").string()).c_str(),
              printable((plan.dir / "summary.csv").string()).c_str(),
              printable((plan.dir / "best").string()).c_str());
  // Pushes the tables out before the callers write their counts of failed starts to standard
  // error.
  std::fflush(stdout);
}

// Reads the command line into `request`; a status when the program ends here.
std::optional<int> parse_command_line(int argc, char** argv, Request& request) {
  CLI::App app{
      "qum-sweep: fits one study from many seeded starts for each K, with qum, in parallel;\n"
      "tabulates per K the best log-likelihood, how many starts replicated it (within 0.01, the same pure types),\n"
      "and the marginal likelihood with its AIC and BIC; chooses the K of the lowest BIC on the marginal likelihood."};
  app.footer(FOOTER);
  app.set_version_flag("--version", std::string("qum-sweep ") + build_version());
  const int cpu_count = static_cast<int>(usable_cpus().size());
  // Set before -j is declared; the option overwrites it only when given.
  request.jobs = cpu_count;
  app.add_option("-k", request.k_text,
                 "K values: a range 2-8, a list 2,3,5, or both (default: the control file's PROFILES)");
  app.add_option("-n", request.starts, "starts per K")->capture_default_str()->check(CLI::Range(1, 99999));
  app.add_option("--seed", request.seed, "seed of the start generator; with K and the start number it fixes every start")
      ->capture_default_str();
  app.add_option("-j", request.jobs,
                 "starts (and marginal likelihoods) run at a time, each on one CPU while others wait (default: the "
                 "CPUs this process may use, " +
                     std::to_string(cpu_count) + " here)")
      ->check(CLI::Range(1, 4096));
  app.add_option("-o", request.out_text,
                 "the sweep folder (default: the control file's path with its extension replaced by .sweep)");
  auto* plan_flag = app.add_flag("--plan", request.plan_only,
                                 "write the start folders and DIR/jobs.txt (one shell command per start still to "
                                 "run); run nothing");
  app.add_flag("--collect", request.collect,
               "build the tables from the start folders (give the options --plan had); run nothing")
      ->excludes(plan_flag);
  std::string marginal_text = "best";
  app.add_option("--marginal", marginal_text,
                 "the starts whose marginal likelihood is computed: best (each K's best start) or all")
      ->capture_default_str()
      ->check(CLI::IsMember({"best", "all"}));
  std::string fit_text = "em";
  app.add_option("--fit", fit_text,
                 "em: every start fits to the maximum (EM; ACCELERATE; and, unless the control file sets them, "
                 "TOLERANCE 1e-13; ITERATIONS 20000;); as-written: the control file's own updates")
      ->capture_default_str()
      ->check(CLI::IsMember({"em", "as-written"}));
  app.add_option("control", request.control_text, "the study's control file")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive here as exceptions too: exit() prints their text and
    // returns 0, which becomes DONE. Every other parse error becomes 2, whatever code the library
    // has for it.
    return app.exit(e) == 0 ? DONE : WRONG_COMMAND_LINE;
  }
  // IsMember has already refused other words, so what is not "all" is "best"; the same holds for
  // the fit below.
  request.marginal_starts = marginal_text == "all" ? MarginalStarts::All : MarginalStarts::Best;
  request.fit = fit_text == "as-written" ? Fit::AsWritten : Fit::Maximum;
  if (!request.k_text.empty() && !parse_k_list(request.k_text, request.ks)) {
    std::fprintf(stderr, "qum-sweep: -k %s: give K values from 1 to 32767 as a range (2-8) or a list (2,3,5)\n",
                 request.k_text.c_str());
    return WRONG_COMMAND_LINE;
  }
  // Without -k the sweep has exactly one K, the control file's PROFILES, which is not read yet.
  const size_t k_count = request.ks.empty() ? 1 : request.ks.size();
  // Multiplied as long long because the options allow 32767 K values with 99999 starts each, about
  // 3.3 billion, more than an int holds.
  if (static_cast<long long>(k_count) * request.starts > 1000000) {
    std::fprintf(stderr, "qum-sweep: %zu K values x %d starts: at most 1000000 starts in one sweep\n", k_count,
                 request.starts);
    return WRONG_COMMAND_LINE;
  }
  return std::nullopt;
}

// --collect: the tables from the start folders as they are.
int collect_tables(const Plan& plan, const Inputs& study, MarginalStarts marginal_starts) {
  // All folders are checked before any table is written, so a mismatch leaves existing tables
  // alone. A folder that does not exist is no mismatch.
  for (const Start& start : plan.starts) {
    if (fs::exists(start.folder) && !read_start(start, study.control_name).planned) {
      std::fprintf(stderr,
                   "qum-sweep: %s: the folder holds another plan's start (give --collect the -k, -n and --seed "
                   "of --plan, and the same control file)\n",
                   printable(start.folder.string()).c_str());
      return FAILED;
    }
  }
  Tables tables = build_tables(plan, study, study.control_name, marginal_starts);
  write_tables(plan, tables);
  print_tables(plan, tables);
  if (tables.not_run)
    std::fprintf(stderr, "qum-sweep: %d of %zu starts have not run yet\n", tables.not_run, plan.starts.size());
  if (tables.failed) std::fprintf(stderr, "qum-sweep: %d starts failed (see starts.csv)\n", tables.failed);
  return tables.not_run || tables.failed ? FAILED : DONE;
}

// --plan: one shell command per start still to run, in DIR/jobs.txt.
int write_plan(const Plan& plan, const std::vector<const Start*>& todo, int finished, const fs::path& qum,
               const Inputs& study) {
  const fs::path jobs_file = plan.dir / "jobs.txt";
  if (!companion::write_file_whole(jobs_file.string(), plan_commands(todo, qum, study.control_name))) {
    std::fprintf(stderr, "qum-sweep: cannot write %s\n", printable(jobs_file.string()).c_str());
    return FAILED;
  }
  std::printf("%zu commands in %s (%d of %zu starts already finished)\n", todo.size(),
              printable(jobs_file.string()).c_str(), finished,
              plan.starts.size());
  return DONE;
}

// Runs the starts still to run here, then builds the tables.
int run_here(const Plan& plan, const std::vector<const Start*>& todo, RunSetup setup, const Inputs& study,
             MarginalStarts marginal_starts) {
  // The progress line redraws itself with terminal control codes, so it is drawn only when
  // standard error is a terminal.
  setup.progress = isatty(STDERR_FILENO) != 0;
  // Counts the starts finished earlier as well, matching done_before: with 10 of 40 done before,
  // the line begins at 10/40.
  setup.total = static_cast<int>(plan.starts.size());
  setup.ks = plan.ks;
  // Called by the runner when the last start of a K has ended, since only then can its best start
  // be known. The captured references stay valid because run_starts returns before this function
  // does.
  setup.marginal_starts_of = [&](int K) { return marginal_starts_of(plan, K, study.control_name, marginal_starts); };
  const RunReport report = run_starts(todo, setup);
  // The marginal likelihoods the children delivered are handed over; one that a child failed to
  // deliver is computed while the tables are built.
  Tables tables = build_tables(plan, study, study.control_name, marginal_starts, &report.marginals);
  write_tables(plan, tables);
  // Comes after write_tables, so a stopped sweep still leaves its tables on disk, but before
  // print_tables, so no summary of a partial sweep is shown.
  if (report.signal) {
    std::fprintf(stderr, "qum-sweep: stopped; %zu of %zu starts finished; the same command goes on\n",
                 tables.starts.size() - static_cast<size_t>(tables.failed), plan.starts.size());
    return FAILED;
  }
  print_tables(plan, tables);
  if (tables.failed)
    std::fprintf(stderr, "qum-sweep: %d starts failed (see %s)\n", tables.failed,
                 printable((plan.dir / "starts.csv").string()).c_str());
  if (tables.not_run) std::fprintf(stderr, "qum-sweep: %d starts could not be started\n", tables.not_run);
  return tables.failed || tables.not_run ? FAILED : DONE;
}

// The sweep the request asks for, once the study is read.
int sweep_study(Request& request, const fs::path& qum) {
  const fs::path control = request.control_text;
  // Throws on a faulty study before any folder is made, so a refused study leaves nothing behind.
  const Inputs study = read_inputs(control);
  if (request.ks.empty()) request.ks.push_back(study.study.settings.profiles);
  // For "work/study.ctl" this gives "work/study.sweep", next to the control file.
  const fs::path dir =
      request.out_text.empty() ? fs::path(control).replace_extension(".sweep") : fs::path(request.out_text);
  const Plan plan = make_plan(study, dir, request.ks, request.starts, request.seed, request.fit);
  fs::create_directories(dir);
  // Taken before any start folder is read or prepared, so two sweeps never prepare the same folder
  // at once.
  if (const std::optional<std::string> refused = lock_folder(dir)) {
    std::fprintf(stderr, "qum-sweep: %s\n", refused->c_str());
    return FAILED;
  }
  // Leaves before prepare_folder is called: collecting takes the start folders as it finds them.
  if (request.collect) return collect_tables(plan, study, request.marginal_starts);

  // Larger K first: their starts take longest, and the CPUs stay busy to the end.
  RunSetup setup;
  // Points into plan.starts, so the plan must stay unchanged for as long as this list is in use.
  std::vector<const Start*> todo;
  for (const Start& start : plan.starts) {
    // A result means the start finished in an earlier run and is not run again; this is how a
    // repeated command goes on. Its log-likelihood goes into the best values the progress line
    // shows.
    if (const std::optional<StartResult> result = prepare_folder(start, study.control_name)) {
      setup.note_finished(start.K, result->log_likelihood_value);
      ++setup.done_before;
    } else {
      todo.push_back(&start);
    }
  }
  // Stable, so starts of the same K keep the plan's order.
  std::stable_sort(todo.begin(), todo.end(), [](const Start* a, const Start* b) { return a->K > b->K; });
  if (request.plan_only) return write_plan(plan, todo, setup.done_before, qum, study);
  setup.qum = qum;
  setup.control_name = study.control_name;
  setup.jobs = request.jobs;
  setup.cpus = usable_cpus();
  return run_here(plan, todo, setup, study, request.marginal_starts);
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  if (const std::optional<int> status = parse_command_line(argc, argv, request)) return *status;
  const fs::path qum = program_folder() / "qum";
  // Checked for --plan too, since its commands call qum; --collect runs nothing and works without
  // it.
  if (!request.collect && access(qum.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "qum-sweep: %s: qum is not there (it must lie next to qum-sweep)\n",
                 printable(qum.string()).c_str());
    return FAILED;
  }
  try {
    return sweep_study(request, qum);
  } catch (const StudyError& e) {
    print_lines(e.lines);
    return FAILED;
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "qum-sweep: %s\n", printable(e.what()).c_str());
    return FAILED;
  }
}
