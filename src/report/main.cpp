// qum-report: after a run, `qum-report study.ctl` reads the run back and
// writes study.html (the page a researcher reads a fit by), study.scores.csv,
// study.probabilities.csv and study.json beside its result files; after a
// sweep, `qum-report study.sweep` writes the same for the best start of
// each K, with the K comparison first. The run's own files are only read.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/printable.h"
#include "driver/usage.h"
#include "report/analysis.h"
#include "report/outputs.h"
#include "report/page.h"
#include "report/fit.h"
#include "report/sweep_report.h"

namespace {

// Turns a command line into one of two reports: a directory goes to report_sweep, anything else to
// report_run, and both return the names of the files written, which main prints one per line.
// report_run reads the fit, analyses it, builds the page in memory and only then hands every text
// to one write call. Failures travel as exceptions to main, which turns them into messages on
// standard error and exit status 1; command line errors end with 2 before a run is read.
bool is_directory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}


std::vector<std::string> report_run(const std::string& control, const std::string& output_dir) {
  report::Fit fit = report::read_fit(control, "");
  report::Analysis analysis = report::analyse(fit);
  // Without an output folder the study's own stem is used as it stands; with one, only the study's
  // name is joined to it, so "out" and a study named "a" give out/a.html.
  std::string stem = output_dir.empty() ? fit.study.files.stem : output_dir + "/" + fit.study.files.name;
  report::Page page;
  page.title = fit.study.files.name + ": a fit with K = " + std::to_string(fit.study.settings.profiles);
  report::add_fit_sections(page, fit, analysis, "");
  // The write below picks these by index, and main prints them in this order.
  std::vector<std::string> written = {stem + ".html", stem + ".scores.csv", stem + ".probabilities.csv",
                                      stem + ".json"};
  // The four texts are made as arguments, before anything is written, so an exception while making
  // one leaves the earlier files untouched.
  report::write_text_files({{written[0], report::page_html(page)},
                            {written[1], report::scores_csv(fit, analysis)},
                            {written[2], report::probabilities_csv(fit, analysis)},
                            {written[3], report::json_text(report::fit_json(fit, analysis), 1) + "\n"}});
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "qum-report: one HTML page with the plots of a fit, and CSV and JSON of its results.\n"
      "  qum-report study.ctl     after a run of qum on study.ctl (run from the folder qum was run from)\n"
      "  qum-report study.sweep   after qum-sweep: the K comparison and the best fit of each K\n"
      "Writes <name>.html, <name>.scores.csv, <name>.probabilities.csv and <name>.json (after a sweep\n"
      "<name>.k<K>.scores.csv and <name>.k<K>.probabilities.csv) and prints their names. The run's\n"
      "own files are only read. If the data no longer gives the run's cell file, nothing is written.\n"
      "Exit status: 0 written; 1 the run could not be reported (the reason on standard error);\n"
      "2 a wrong command line (an unknown option, no study, an output folder that is not there).",
      "qum-report"};
  app.set_version_flag("--version", std::string("qum-report ") + build_version());
  std::string input;
  std::string output_dir;
  app.add_option("study", input, "control file of a finished run, or a sweep folder")->required();
  app.add_option("-o,--output", output_dir,
                 "folder to write into (default: beside the run's result files; a sweep's own folder)")
      ->default_str("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by throwing too, and exit returns 0 for them. Every other
    // code is folded into 2, which keeps a wrong command line apart from the 1 of a run that could
    // not be reported.
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (!output_dir.empty() && !is_directory(output_dir)) {
    std::fprintf(stderr, "qum-report: %s: no such folder\n", printable(output_dir).c_str());
    return 2;
  }

  try {
    std::vector<std::string> written;
    if (is_directory(input)) {
      // Trailing slashes go, so "runs//" becomes "runs"; stopping at one character keeps the root
      // folder "/" intact.
      std::string dir = input;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      written = report::report_sweep(dir, output_dir.empty() ? dir : output_dir);
    } else {
      written = report_run(input, output_dir);
    }
    for (const std::string& file : written) std::printf("%s\n", printable(file).c_str());
  } catch (const report::StudyFaults& e) {
    for (const study::Fault& fault : e.faults)
      std::fprintf(stderr, "qum-report: %s\n", printable(fault.text()).c_str());
    return 1;
  } catch (const report::ReportError& e) {
    std::fprintf(stderr, "qum-report: %s: %s\n", printable(e.file).c_str(), printable(e.what()).c_str());
    return 1;
  } catch (const std::exception& e) {
    // This handler must stay last: both report types above derive from std::runtime_error, and
    // here only the input's name is at hand, not the file at fault.
    std::fprintf(stderr, "qum-report: %s: %s\n", printable(input).c_str(), printable(e.what()).c_str());
    return 1;
  }
  return 0;
}
