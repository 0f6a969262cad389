// CSV and JSON of one fit.
#include "report/outputs.h"

#include "companion/csv.h"
#include "companion/whole_writes.h"

#include <algorithm>
#include <cstdio>

namespace report {

// Renders one fit as text for other programs: two CSV tables, and a JSON tree put together from
// one small builder per section. The builders read the Fit and the Analysis without changing them;
// a type index is a 0-based position in the canonical order and is printed as a 1-based number.
// fit_json joins the sections, json_text turns the tree into a string, and write_text_files puts
// finished strings on disk. The CSV tables round scores and probabilities to four decimals, while
// the JSON takes the doubles as they are held.
std::string four_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

namespace {

// Marginal shares get two digits more than probabilities: a level held by 1 of 30000 records
// prints as 0.000033, where four decimals would give 0.0000.
std::string six_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// How a parameter set starts: the log's label, or the start file's name.
std::string start_text(const study::ParameterSetting& p) {
  return p.start == study::StartMode::File ? p.file : study::start_label(p.start);
}

Json settings_json(const Fit& fit) {
  // A default Json() is null, so seed, tolerance and iterations come out as null when the study
  // does not set them. The tolerance and iteration limit in force, defaults included, are in
  // fit_summary_json.
  const study::Settings& s = fit.study.settings;
  return Json{{"case_label", s.case_label},
              {"no_id", s.no_id},
              {"profiles", s.profiles},
              {"max_records", s.max_records},
              {"data_file", s.data_file},
              {"score_start", start_text(s.scores)},
              {"probability_start", start_text(s.probabilities)},
              {"fit_scores", s.scores.fit},
              {"fit_probabilities", s.probabilities.fit},
              {"score_algorithm", study::update_label(s.scores.update)},
              {"probability_algorithm", study::update_label(s.probabilities.update)},
              {"missing_codes", s.missing_codes},
              {"control_file", s.control_file},
              {"inputs", s.inputs},
              {"internal", s.internal},
              {"external", s.external},
              {"seed", s.seed ? Json(*s.seed) : Json()},
              {"tolerance", s.tolerance ? Json(*s.tolerance) : Json()},
              {"iterations", s.iterations ? Json(*s.iterations) : Json()},
              {"outer_iteration_limit", s.outer_iteration_limit},
              // The statements as the run read them: the control file's lines as its log echoes them.
              {"control_lines", fit.study.control_echo}};
}

// The marginal likelihood, alpha in the report's type order.
Json marginal_json(const Analysis& analysis) {
  // Without a result the object holds the reason alone, so a reader of the JSON has to look for
  // "fault" before using the other keys.
  if (!analysis.marginal) return Json{{"fault", analysis.marginal_fault}};
  const companion::RunMarginal& m = *analysis.marginal;
  Json alpha = m.result.alpha;  // in the report's type order
  return Json{{"log_likelihood", m.result.log_likelihood},
              {"standard_error", m.result.standard_error},
              {"exact", m.result.exact},
              {"alpha", alpha},
              {"parameters", m.parameters},
              {"aic", m.aic},
              {"bic", m.bic}};
}

Json fit_summary_json(const Fit& fit) {
  const companion::RunLog& log = fit.run.log;
  // Each update label once, in order of first appearance: lines labelled A, B, A give [A, B].
  Json updates = Json::array();
  for (const companion::IterationLine& line : log.iterations)
    if (std::find(updates.begin(), updates.end(), line.update) == updates.end()) updates.push_back(line.update);
  // The page's header takes its facts from the same function, so the two outputs agree on each
  // value and on where it came from.
  const FitFacts facts = fit_facts(fit);
  return Json{{"records", fit.study.records.size()},
              {"cells", fit.study.cells.size()},
              {"updates", updates},
              {"score_update", facts.score_update},
              {"probability_update", facts.probability_update},
              {"acceleration", facts.acceleration},
              {"tolerance", facts.tolerance},
              {"tolerance_from", facts.tolerance_given ? "TOLERANCE" : "default"},
              {"iteration_limit", facts.iteration_limit},
              {"iteration_limit_from", facts.iterations_given ? "ITERATIONS" : "default"},
              {"undone_lines", facts.undone_lines},
              {"squarem_steps", facts.extrapolations},
              {"squarem_steps_gained", facts.extrapolations_gained},
              {"initial_log_likelihood", log.initial_log_likelihood.value_or(0.0)},
              {"final_log_likelihood", log.final_log_likelihood.value_or(0.0)},
              {"outer_iterations", fit.run.outer_iterations},
              {"end", companion::fit_end_name(fit.run.end)}};
}

Json variables_json(const Fit& fit) {
  Json variables = Json::array();
  for (size_t j = 0; j < fit.study.variables.size(); ++j) {
    const Variable& v = fit.study.variables[j];
    Json levels = Json::array();
    // Levels are held by their distance from the smallest code: with level_min 2, index 0 is code
    // 2 and index 3 is code 5. Every place that prints a code has to add level_min back.
    for (size_t l = 0; l < v.level_weights.size(); ++l)
      levels.push_back({{"code", v.level_min + static_cast<int>(l)},
                        {"records", v.level_weights[l]},
                        {"share", marginal_share(fit, j, l)}});
    variables.push_back({{"name", v.name},
                         {"role", v.internal ? "internal" : "external"},
                         {"levels", levels},
                         {"missing_records", v.missing_weight},
                         {"missing_share", missing_share(fit, j)}});
  }
  return variables;
}

Json pure_types_json(const Fit& fit, const Analysis& analysis) {
  Json types = Json::array();
  for (size_t t = 0; t < analysis.types.size(); ++t) {
    const PureType& type = analysis.types[t];
    Json histogram = Json::array();
    // The edges are worked out from the bin number, not by adding 0.05 again and again, so no
    // rounding error builds up: bin 3 runs from 3/20 = 0.15 to 4/20 = 0.2, and the last bin ends
    // at exactly 1. The histogram is indexed unchecked and must hold HISTOGRAM_BINS entries.
    for (int b = 0; b < HISTOGRAM_BINS; ++b)
      histogram.push_back({{"from", static_cast<double>(b) / HISTOGRAM_BINS},
                           {"to", static_cast<double>(b + 1) / HISTOGRAM_BINS},
                           {"records", type.histogram[b]}});
    Json profile = Json::array();
    // Profiles cover the internal variables, and the loop counts on these standing first in the
    // study's list. variables_json goes through the external ones as well.
    for (size_t j = 0; j < static_cast<size_t>(fit.study.internal_count); ++j) {
      const Variable& v = fit.study.variables[j];
      Json levels = Json::array();
      for (size_t l = 0; l < v.level_weights.size(); ++l)
        levels.push_back({{"code", v.level_min + static_cast<int>(l)},
                          {"probability", analysis.probability(fit, t, j, l)},
                          {"marginal_share", marginal_share(fit, j, l)},
                          {"marked", level_marked(fit, analysis, t, j, l)}});
      profile.push_back({{"variable", v.name}, {"levels", levels}});
    }
    // Both numbers are kept so that a type can be traced back to the run's files: the first type
    // here may well be number 3 there.
    types.push_back({{"type", t + 1},
                     {"file_type", type.file_type},
                     {"mean_score", type.mean_score},
                     {"dominant_share", type.dominant_share},
                     {"histogram", histogram},
                     {"profile", profile}});
  }
  return types;
}

Json iterations_json(const Fit& fit) {
  Json lines = Json::array();
  // Counts log lines from 1 across all updates, undone lines included, so a step is not an outer
  // iteration.
  int step = 0;
  for (const companion::IterationLine& line : fit.run.log.iterations)
    lines.push_back({{"step", ++step},
                     {"update", line.update},
                     {"outer", line.outer},
                     {"inner", line.inner},
                     {"log_likelihood", line.log_likelihood},
                     {"change", line.change},
                     {"undone", line.undone}});
  return lines;
}

Json convergence_json(const Fit& fit) {
  Json points = Json::array();
  // These are the points the page's convergence chart draws, from the same call.
  for (const TracePoint& point : convergence_trace(fit))
    points.push_back({{"outer_iterations_done", point.done},
                      {"log_likelihood", point.log_likelihood},
                      {"below_last", point.below_last},
                      {"kind", point.kind},
                      {"line", point.line}});
  return points;
}

Json records_json(const Fit& fit, const Analysis& analysis) {
  Json records = Json::array();
  for (const Record& record : fit.study.records) {
    Json codes = Json::object();
    for (size_t j = 0; j < fit.study.variables.size(); ++j) {
      const int code = record.codes[j];
      // A missing answer becomes null and keeps its key, so every record's object has the same
      // variables.
      codes[fit.study.variables[j].name] = study::is_missing(fit.study.settings, code) ? Json() : Json(code);
    }
    Json scores = Json::array();
    // Cell numbers start at 1 and the arrays at 0, hence the subtraction. Scores are held per
    // cell, so records of one cell repeat the same values.
    for (size_t t = 0; t < analysis.types.size(); ++t)
      scores.push_back(analysis.score(fit, static_cast<size_t>(record.cell - 1), t));
    records.push_back({{"key", record.key},
                       {"cell", record.cell},
                       {"codes", codes},
                       {"scores", scores},
                       {"dominant", analysis.cell_dominant[static_cast<size_t>(record.cell - 1)]}});
  }
  return records;
}

}  // namespace

namespace {

// One CSV row being built, field by field.
struct CsvRow {
  // The caller's string, which has to outlive the row; fields are appended to it directly.
  std::string& out;
  bool first = true;
  // The comma is written before each field but the first, so a line never ends in a stray comma
  // and an empty text still takes its place. The text is added as it is: names and keys must be
  // quoted by the caller.
  void field(const std::string& text) {
    if (!first) out += ',';
    out += text;
    first = false;
  }
  // To be called once, after the last field. It does not set first back, so the next line needs a
  // new CsvRow.
  void end() { out += '\n'; }
};

}  // namespace

std::string scores_csv(const Fit& fit, const Analysis& analysis) {
  std::string out;
  CsvRow header{out};
  // The header and the rows below are built separately and must add their fields in the same
  // order: key, cell, variables, scores, dominant.
  header.field("key");
  header.field("cell");
  for (const Variable& v : fit.study.variables) header.field(companion::csv_quote(v.name));
  for (size_t t = 0; t < analysis.types.size(); ++t) header.field("score_" + std::to_string(t + 1));
  header.field("dominant");
  header.end();
  for (const Record& record : fit.study.records) {
    const size_t c = static_cast<size_t>(record.cell - 1);
    CsvRow row{out};
    row.field(companion::csv_quote(record.key));
    row.field(std::to_string(record.cell));
    for (int code : record.codes)  // a missing answer is an empty field, as R and pandas read it
      row.field(study::is_missing(fit.study.settings, code) ? "" : std::to_string(code));
    for (size_t t = 0; t < analysis.types.size(); ++t) row.field(four_decimals(analysis.score(fit, c, t)));
    // The canonical number, matching the column names: 2 here means that score_2 is the record's
    // largest.
    row.field(std::to_string(analysis.cell_dominant[c]));
    row.end();
  }
  return out;
}

std::string probabilities_csv(const Fit& fit, const Analysis& analysis) {
  // One row per type and level of an internal variable: 3 types and two variables with 2 and 4
  // levels give 3 x 6 = 18 rows. The marginal share does not depend on the type and repeats for
  // each.
  std::string out = "type,variable,code,probability,marginal_share\n";
  for (size_t t = 0; t < analysis.types.size(); ++t)
    for (size_t j = 0; j < static_cast<size_t>(fit.study.internal_count); ++j) {
      const Variable& v = fit.study.variables[j];
      for (size_t l = 0; l < v.level_weights.size(); ++l) {
        CsvRow row{out};
        row.field(std::to_string(t + 1));
        row.field(companion::csv_quote(v.name));
        row.field(std::to_string(v.level_min + static_cast<int>(l)));
        row.field(four_decimals(analysis.probability(fit, t, j, l)));
        row.field(six_decimals(marginal_share(fit, j, l)));
        row.end();
      }
    }
  return out;
}

Json fit_json(const Fit& fit, const Analysis& analysis) {
  Json warnings = Json::array();
  for (const std::string& w : analysis.warnings) warnings.push_back(w);
  // Json is an ordered type, so the keys reach the file in the order written here, with the long
  // list of records last.
  return Json{{"study", fit.study.files.name},
              {"control_file", fit.study.files.control},
              {"files",
               {{"data", fit.study.files.data},
                {"log", fit.study.files.log},
                {"cells", fit.study.files.cells},
                {"scores", fit.study.files.scores},
                {"probabilities", fit.study.files.probabilities}}},
              {"settings", settings_json(fit)},
              {"fit", fit_summary_json(fit)},
              {"marginal", marginal_json(analysis)},
              {"warnings", warnings},
              {"variables", variables_json(fit)},
              {"pure_types", pure_types_json(fit, analysis)},
              {"iterations", iterations_json(fit)},
              {"convergence", convergence_json(fit)},
              {"records", records_json(fit, analysis)}};
}

std::string json_text(const Json& json, int indent) {
  // An indent of -1 gives one compact line, as the page embeds it; 1 puts each value on its own
  // line. The false keeps characters beyond ASCII as UTF-8. The last argument matters, since the
  // default handler throws on bytes that are not UTF-8 and a single odd record key would stop the
  // report.
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// All of them to temporaries first, then renamed over their names: a full
// disk or any other failure leaves the earlier set as it was, never a new
// page beside older CSV and JSON files, nor a cut file under a name.
void write_text_files(const std::vector<std::pair<std::string, std::string>>& files) {
  // A value comes back only on failure. Thrown as ReportError, it lets main name the file before
  // the reason.
  if (const auto failure = companion::write_files_whole(files))
    throw ReportError(failure->file, "cannot be written: " + failure->reason);
}

}  // namespace report
