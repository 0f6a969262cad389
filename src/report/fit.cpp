// Reading a run back through the study API and the finished-run reader.
#include "report/fit.h"

namespace report {

Fit read_fit(const std::string& control, const std::string& folder) {
  study::Outcome<study::Study> read = study::read_study(control, {.folder = folder, .data = true});
  if (!read) throw StudyFaults(read.faults);
  Fit fit;
  fit.study = std::move(*read.value);
  fit.run = companion::read_finished_run(fit.study);
  if (!fit.run.finished) throw ReportError(*fit.run.fault);
  return fit;
}

}  // namespace report
