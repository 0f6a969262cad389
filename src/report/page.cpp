// The page and the charts of one fit. Marks carry names (heatmap_cells,
// histogram_bars, trace_points, ...) so the drawn SVG can be checked
// against the data.
#include "report/page.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "companion/csv.h"
#include "report/assets.h"

namespace report {

namespace {

// Builds one HTML page of text sections and Vega-Lite charts that carries its data and libraries
// inside it. add_fit_sections appends HTML to page.body and, through add_chart, pairs an empty div
// with a chart specification under the same id. page_html then writes the libraries, the body and
// all specifications as one JSON block, and a closing script draws each chart into its div. Text
// from the data is escaped by the place it lands in: html_text for HTML, script_json for the JSON
// block, script_code for library code.
const char* const SCHEMA = "https://vega.github.io/schema/vega-lite/v6.json";

// The format must hold exactly one conversion, for a double; a result longer than 63 characters
// would be cut.
std::string number_text(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// JSON inside a <script> element: "<" written as its escape, so no text of
// the data can close the element.
std::string script_json(const Json& json) {
  std::string text = json_text(json, -1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // In JSON a "<" can stand only inside a string, where this escape is allowed, and JSON.parse
    // turns it back: a variable named "a<b" reaches its chart unchanged.
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// A library's code inside a <script> element. Only "</script" could end the
// element early; the pinned bundles hold none, and one written as "<\/script"
// would still mean the same inside a string.
std::string script_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    out += code[i];
    // The backslash lands between "<" and the slash, which the next rounds copy as usual. At the
    // last character i + 1 equals the size, for which substr gives an empty view and does not
    // throw.
    if (code[i] == '<' && code.substr(i + 1, 7) == "/script") out += '\\';
  }
  return out;
}

// The pure types the charts draw: the first MAX_CHARTED_TYPES in the
// report's order. The chart library fails on views of thousands of types
// (its recursion runs out of stack near K = 2000), and no reader takes in a
// heat map that wide; every type stays in the CSV and JSON files.
size_t charted_types(const Analysis& analysis) { return std::min(analysis.types.size(), MAX_CHARTED_TYPES); }

Json type_sort(const Analysis& analysis) {
  // Vega-Lite sorts ordinal text alphabetically unless told otherwise, which would put type 10
  // before type 2. The explicit list keeps the canonical order; it works only while its labels
  // equal those in the chart data, so both come from type_label.
  Json labels = Json::array();
  for (size_t t = 0; t < charted_types(analysis); ++t) labels.push_back(type_label(analysis, t));
  return labels;
}

std::string level_row(const Variable& v, size_t l) {
  // This text is the key by which the heat map and the share bars find the same row. Name "smoke",
  // level_min 1 and l = 2 give "smoke = 3".
  return v.name + " = " + std::to_string(v.level_min + static_cast<int>(l));
}

Json profile_chart(const Fit& fit, const Analysis& analysis) {
  // Filled in one pass: rows fixes the row order, shares gets one entry per level for the bars,
  // and cells one per level and charted type for the heat map. Four levels and three types make 4
  // shares and 12 cells.
  Json cells = Json::array(), shares = Json::array(), rows = Json::array();
  for (size_t j = 0; j < static_cast<size_t>(fit.study.internal_count); ++j) {
    const Variable& v = fit.study.variables[j];
    for (size_t l = 0; l < v.level_weights.size(); ++l) {
      std::string row = level_row(v, l);
      rows.push_back(row);
      shares.push_back({{"row", row}, {"variable", v.name}, {"share", marginal_share(fit, j, l)}});
      for (size_t t = 0; t < charted_types(analysis); ++t)
        cells.push_back({{"row", row},
                         {"type", type_label(analysis, t)},
                         {"probability", analysis.probability(fit, t, j, l)},
                         {"share", marginal_share(fit, j, l)},
                         {"marked", level_marked(fit, analysis, t, j, l)}});
    }
  }
  // Sorting by rows keeps the study's order of variables and levels.
  Json y = {{"field", "row"}, {"type", "ordinal"}, {"sort", rows}, {"title", nullptr}};
  Json x = {{"field", "type"}, {"type", "ordinal"}, {"sort", type_sort(analysis)},
            {"title", "pure type (file type)"}, {"axis", {{"orient", "top"}, {"labelAngle", 0}}}};
  // Two layers over the same data: the coloured rectangles, then a triangle on those cells whose
  // marked is true. The colour domain is fixed at 0 to 1, so a shade means the same probability in
  // every fit and is not stretched to the largest value. Sizes are given as steps, so the chart
  // grows with types and levels; the triangle's shift of 20 pixels stays within the 28 from a
  // cell's centre to its edge.
  Json heat = {
      {"data", {{"values", cells}}},
      {"width", {{"step", 56}}},
      {"height", {{"step", 16}}},
      {"layer",
       Json::array(
           {{{"name", "heatmap_cells"},
             {"mark", {{"type", "rect"}, {"stroke", "white"}}},
             {"encoding",
              {{"x", x},
               {"y", y},
               {"color", {{"field", "probability"}, {"type", "quantitative"}, {"title", "probability"},
                          {"scale", {{"domain", {0, 1}}, {"scheme", "blues"}}}}},
               {"tooltip", Json::array({{{"field", "row"}, {"title", "level"}},
                                        {{"field", "type"}, {"title", "pure type"}},
                                        {{"field", "probability"}, {"format", ".4f"}},
                                        {{"field", "share"}, {"title", "marginal share"}, {"format", ".4f"}}})}}}},
            {{"name", "heatmap_marks"},
             {"transform", Json::array({{{"filter", "datum.marked"}}})},
             {"mark", {{"type", "text"}, {"text", "\u25B2"}, {"fontSize", 10}, {"color", "#d62728"}, {"dx", 20}}},
             {"encoding", {{"x", x}, {"y", y}}}}})}};
  // The row step of 16 and the sort must match those of the heat map, because the bars have no row
  // labels of their own and are read against the rows beside them.
  Json bars = {{"data", {{"values", shares}}},
               {"name", "marginal_bars"},
               {"width", 120},
               {"height", {{"step", 16}}},
               {"mark", {{"type", "bar"}, {"color", "#9e9e9e"}}},
               {"encoding",
                {{"y", {{"field", "row"}, {"type", "ordinal"}, {"sort", rows}, {"axis", nullptr}}},
                 {"x", {{"field", "share"}, {"type", "quantitative"}, {"title", "marginal share"},
                        {"scale", {{"domain", {0, 1}}}}, {"axis", {{"orient", "top"}, {"format", ".0%"}}}}},
                 {"tooltip", Json::array({{{"field", "row"}, {"title", "level"}},
                                          {{"field", "share"}, {"title", "marginal share"}, {"format", ".4f"}}})}}}};
  // Views set side by side get separate scales by default; sharing y holds the two on one list of
  // rows.
  return {{"$schema", SCHEMA}, {"hconcat", Json::array({heat, bars})}, {"resolve", {{"scale", {{"y", "shared"}}}}}};
}

Json histogram_chart(const Fit&, const Analysis& analysis) {
  // One entry per charted type and bin, empty bins included, so at most 50 x 20 = 1000. The
  // counting is already done in the analysis, and the chart takes both edges of a bin from the
  // data through x and x2 without binning again.
  Json values = Json::array();
  for (size_t t = 0; t < charted_types(analysis); ++t)
    for (int b = 0; b < HISTOGRAM_BINS; ++b)
      values.push_back({{"type", type_label(analysis, t)},
                        {"from", static_cast<double>(b) / HISTOGRAM_BINS},
                        {"to", static_cast<double>(b + 1) / HISTOGRAM_BINS},
                        {"records", analysis.types[t].histogram[b]}});
  // One small chart per pure type, five to a row (fifty side by side made a
  // page 8,000 pixels wide): the facet channel splits the bars by type, and
  // draws them in the child view "histogram_bars_child".
  return {{"$schema", SCHEMA},
          {"data", {{"values", values}}},
          {"name", "histogram_bars"},
          {"width", 150},
          {"height", 110},
          {"mark", {{"type", "rect"}, {"color", "#4c78a8"}}},
          {"encoding",
           {{"facet", {{"field", "type"}, {"type", "ordinal"}, {"sort", type_sort(analysis)},
                       {"title", "pure type (file type)"}, {"columns", 5}}},
            {"x", {{"field", "from"}, {"type", "quantitative"}, {"title", "score"}, {"scale", {{"domain", {0, 1}}}}}},
            {"x2", {{"field", "to"}}},
            {"y", {{"field", "records"}, {"type", "quantitative"}, {"title", "records"}}},
            {"tooltip", Json::array({{{"field", "from"}, {"title", "score from"}},
                                     {{"field", "to"}, {"title", "to"}},
                                     {{"field", "records"}}})}}}};
}

Json membership_chart(const Fit&, const Analysis& analysis) {
  // Both measures sit in one entry per type, and the two panels draw from this one list at the top
  // of the specification.
  Json values = Json::array();
  for (size_t t = 0; t < charted_types(analysis); ++t)
    values.push_back({{"type", type_label(analysis, t)},
                      {"mean_score", analysis.types[t].mean_score},
                      {"dominant_share", analysis.types[t].dominant_share}});
  auto panel = [&](const char* name, const char* field, const char* title, const char* color) {
    // The axis shows percentages and the tooltip the plain fraction: 0.25 reads 25% on the axis
    // and 0.2500 in the tooltip.
    return Json{{"name", name},
                {"width", {{"step", 56}}},
                {"height", 140},
                {"mark", {{"type", "bar"}, {"color", color}}},
                {"encoding",
                 {{"x", {{"field", "type"}, {"type", "ordinal"}, {"sort", type_sort(analysis)},
                         {"title", "pure type (file type)"}, {"axis", {{"labelAngle", 0}}}}},
                  {"y", {{"field", field}, {"type", "quantitative"}, {"title", title},
                         {"axis", {{"format", ".0%"}}}}},
                  {"tooltip", Json::array({{{"field", "type"}, {"title", "pure type"}},
                                           {{"field", field}, {"title", title}, {"format", ".4f"}}})}}}};
  };
  return {{"$schema", SCHEMA},
          {"data", {{"values", values}}},
          {"hconcat", Json::array({panel("membership_mean", "mean_score", "mean score", "#4c78a8"),
                                   panel("membership_dominant", "dominant_share",
                                         "records whose largest score it is", "#f58518")})}};
}

// The log-likelihood by outer iteration: a line through the value each
// outer iteration leaves, from the start; a mark per outer iteration by what
// its last line was (an extrapolation that gained or not), and a mark of its
// own for every line whose step was undone, at the value it had. Below, the
// same on a log scale as the distance from the last value, where the last
// steps and the undone ones show.
Json trace_chart(const Fit& fit) {
  Json values = Json::array();
  // The kinds this run has, each once. They are held as std::string so that find compares the
  // text; a TracePoint holds const char*, where equal words need not share an address.
  std::vector<std::string> kinds;
  for (const TracePoint& point : convergence_trace(fit)) {
    values.push_back({{"done", point.done},
                      {"log_likelihood", point.log_likelihood},
                      {"below_last", point.below_last},
                      {"kind", point.kind},
                      {"line", point.line}});
    if (std::find(kinds.begin(), kinds.end(), point.kind) == kinds.end()) kinds.push_back(point.kind);
  }
  // Every kind keeps its colour and shape whichever others a run has.
  const std::vector<std::tuple<const char*, const char*, const char*>> styles = {
      {TRACE_START, "#7f7f7f", "square"},
      {TRACE_OUTER, "#4c78a8", "circle"},
      {TRACE_EXTRAPOLATED, "#2ca02c", "triangle-up"},
      {TRACE_NOT_EXTRAPOLATED, "#bcbd22", "triangle-down"},
      {TRACE_UNDONE, "#d62728", "cross"}};
  // Parallel lists: entry i of each belongs to the same kind, so they must grow together. Kinds
  // the run lacks are left out, which keeps them off the legend: a run with plain steps only gets
  // the grey square and the blue circle.
  Json domain = Json::array(), colours = Json::array(), shapes = Json::array();
  for (const auto& [kind, colour, shape] : styles)
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) {
      domain.push_back(kind);
      colours.push_back(colour);
      shapes.push_back(shape);
    }
  // Iterations are whole numbers; without a smallest tick step of 1 a short run could get ticks at
  // halves, which the "d" format would print as repeated numbers.
  Json x = {{"field", "done"}, {"type", "quantitative"}, {"title", "outer iterations done"},
            {"axis", {{"tickMinStep", 1}, {"format", "d"}}}};
  Json tooltip = Json::array({{{"field", "kind"}, {"title", "point"}},
                              {{"field", "done"}, {"title", "outer iterations done"}},
                              {{"field", "line"}, {"title", "log line"}},
                              {{"field", "log_likelihood"}, {"title", "log-likelihood"}, {"format", ".5f"}},
                              {{"field", "below_last"}, {"title", "below the last value"}, {"format", ".5g"}}});
  // This is an expression in the chart's own language with the kind between single quotes, so the
  // text of TRACE_UNDONE must not contain an apostrophe.
  Json standing = {{"filter", std::string("datum.kind != '") + TRACE_UNDONE + "'"}};
  auto panel = [&](const std::string& name, Json y, Json filter) {
    // The line skips undone points, whose values the run did not keep, while the point layer still
    // draws them. A filter given by the caller applies to both layers; null means there is none.
    Json line_transform = Json::array({standing}), point_transform = Json::array();
    if (!filter.is_null()) {
      line_transform.push_back(filter);
      point_transform.push_back(filter);
    }
    return Json{
        {"width", 620},
        {"height", 200},
        {"encoding", {{"x", x}, {"y", y}}},
        {"layer",
         Json::array({{{"name", name + "_line"},
                       {"transform", line_transform},
                       {"mark", {{"type", "line"}, {"strokeWidth", 1}, {"color", "#9e9e9e"}}}},
                      {{"name", name + "_points"},
                       {"transform", point_transform},
                       {"mark", {{"type", "point"}, {"filled", true}, {"size", 30}, {"opacity", 0.9}}},
                       {"encoding",
                        {{"color", {{"field", "kind"}, {"type", "nominal"}, {"title", "point"},
                                    {"scale", {{"domain", domain}, {"range", colours}}},
                                    {"legend", {{"labelLimit", 400}}}}},
                         {"shape", {{"field", "kind"}, {"type", "nominal"}, {"title", "point"},
                                    {"scale", {{"domain", domain}, {"range", shapes}}}}},
                         {"tooltip", tooltip}}}}})}};
  };
  // The axis need not include 0: log-likelihoods usually lie far from it, and the changes between
  // iterations would flatten into one line.
  Json value_y = {{"field", "log_likelihood"}, {"type", "quantitative"}, {"title", "log-likelihood"},
                  {"scale", {{"zero", false}}}};
  // A log scale has no place for 0 or less, hence the filter on the second panel below. The last
  // outer iteration lies 0 below itself and so appears in the upper panel alone, as does a point
  // above the last value.
  Json gap_y = {{"field", "below_last"}, {"type", "quantitative"}, {"title", "below the last value (log scale)"},
                {"scale", {{"type", "log"}}}, {"axis", {{"tickCount", 6}, {"format", "~g"}}}};
  // With x shared, a point in the upper panel stands straight above its distance in the lower one.
  return {{"$schema", SCHEMA},
          {"data", {{"values", values}}},
          {"vconcat", Json::array({panel("trace", value_y, nullptr),
                                   panel("trace_gap", gap_y, {{"filter", "datum.below_last > 0"}})})},
          {"resolve", {{"scale", {{"x", "shared"}}}}}};
}

// With MISSING: which codes were left out of the fit, and each variable's
// share of records that did not answer it.
std::string missing_html(const Fit& fit) {
  const std::vector<int>& codes = fit.study.settings.missing_codes;
  // Without MISSING codes the page gets neither the note nor the table.
  if (codes.empty()) return "";
  std::string listed;
  for (size_t i = 0; i < codes.size(); ++i) listed += (i ? ", " : "") + std::to_string(codes[i]);
  std::string html = "<p class=\"note\">Missing answers (MISSING codes " + html_text(listed) +
                     ") are left out of the fit: the profiles show the answered levels only, and a level's marginal "
                     "share is its share of the records that answer the variable.</p>\n"
                     "<table class=\"facts missing\">\n<tr><th>variable</th><th>missing answers</th></tr>\n";
  // All variables are listed, external ones too, though the profiles show the internal ones alone.
  for (size_t j = 0; j < fit.study.variables.size(); ++j) {
    const Variable& v = fit.study.variables[j];
    // The share is a fraction and is printed as a percentage, so 0.125 becomes 12.5%; the count
    // beside it is held as a double and printed without decimals.
    html += "<tr><td>" + html_text(v.name) + "</td><td>" + number_text(100.0 * missing_share(fit, j), "%.1f") +
            "% (" + number_text(v.missing_weight, "%.0f") + " records)</td></tr>\n";
  }
  return html + "</table>\n";
}

std::string header_html(const Fit& fit, const Analysis& analysis) {
  const companion::RunLog& log = fit.run.log;
  std::string updates;
  for (const companion::IterationLine& line : log.iterations)
    if (updates.find(line.update) == std::string::npos) updates += (updates.empty() ? "" : ", ") + line.update;
  // Takes the place of an empty list, which would leave bare brackets in the updates row.
  if (updates.empty()) updates = "no iteration lines";
  const FitFacts facts = fit_facts(fit);
  const std::string tolerance = companion::shortest_number(facts.tolerance);
  // Escapes both cells, so callers hand over plain text; markup passed in would show up as text on
  // the page.
  auto row = [](const std::string& name, const std::string& value) {
    return "<tr><th>" + html_text(name) + "</th><td>" + html_text(value) + "</td></tr>\n";
  };
  std::string html = "<table class=\"facts\">\n";
  html += row("study", fit.study.files.control);
  html += row("K (pure types)", std::to_string(fit.study.settings.profiles));
  html += row("records", std::to_string(fit.study.records.size()));
  html += row("cells", std::to_string(fit.study.cells.size()));
  html += row("updates", "scores " + facts.score_update + ", probabilities " + facts.probability_update +
                             " (lines " + updates + ")");
  html += row("acceleration", facts.acceleration);
  html += row("tolerance", tolerance + (facts.tolerance_given ? " (TOLERANCE)" : " (qum's default)"));
  html += row("iteration limit", std::to_string(facts.iteration_limit) +
                                     (facts.iterations_given ? " (ITERATIONS)" : " (qum's default)"));
  html += row("outer iterations", std::to_string(fit.run.outer_iterations));
  html += row("undone iterations", std::to_string(facts.undone_lines) + " (lines whose step was put back)");
  // A run without SQUAREM lines gets no row here, instead of "0 of 0 gained".
  if (facts.extrapolations)
    html += row("SQUAREM steps", std::to_string(facts.extrapolations_gained) + " of " +
                                     std::to_string(facts.extrapolations) + " gained");
  // The text from the log is shown, not the double that goes into the JSON, so formatting cannot
  // change its digits.
  html += row("final log-likelihood", log.final_log_likelihood_text);
  html += row("fit", companion::fit_end_name(fit.run.end));
  if (const auto& m = analysis.marginal) {
    char text[128];
    // The exact form has one conversion but still gets both numbers: printf functions evaluate
    // surplus arguments and ignore them, so one call serves both forms.
    std::snprintf(text, sizeof text, m->result.exact ? "%.4f (exact)" : "%.4f (standard error %.4f)",
                  m->result.log_likelihood, m->result.standard_error);
    html += row("marginal log-likelihood", text);
    html += row("alpha (the scores' Dirichlet, pure types 1..K)", companion::alpha_text(m->result.alpha));
    // The buffer can be used again because row has already copied the earlier text. The %lld
    // conversion ties parameters to long long; a change of that type has to change the format too.
    std::snprintf(text, sizeof text, "%.4f (%lld parameters); AIC %.4f", m->bic, m->parameters, m->aic);
    html += row("BIC on the marginal likelihood", text);
  } else {
    html += row("marginal log-likelihood", "not computed: " + analysis.marginal_fault);
  }
  html += "</table>\n";
  for (const std::string& warning : analysis.warnings)
    html += "<p class=\"warning\">Warning: " + html_text(warning) + "</p>\n";
  return html + missing_html(fit);
}

}  // namespace

std::string html_text(const std::string& text) {
  std::string out;
  // A single pass, so the ampersands of the entities it writes are not escaped again. Bytes of
  // UTF-8 characters beyond ASCII pass through unchanged. Single quotes are not replaced, so an
  // attribute holding this text must be put in double quotes, as add_chart does.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string type_label(const Analysis& analysis, size_t t) {
  // Index 0 with file type 3 gives "1 (file 3)". The charts use the label as the type's key, and
  // the leading number keeps it unique.
  return std::to_string(t + 1) + " (file " + std::to_string(analysis.types[t].file_type) + ")";
}

void add_chart(Page& page, const std::string& id, Json view) {
  // The id ties the div to its specification, and the closing script looks it up as the selector
  // "#" + id. It must therefore be unique on the page and valid in a selector without escaping, so
  // it should not begin with a digit.
  page.body += "<div class=\"chart\" id=\"" + html_text(id) + "\"></div>\n";
  page.charts.push_back({id, std::move(view)});
}

void add_fit_sections(Page& page, const Fit& fit, const Analysis& analysis, const std::string& prefix) {
  // The facts and warnings come first, then four charts, each after its heading and note. The
  // prefix goes before each chart id, so that several fits can share a page: "k3-" would give
  // "k3-profiles", while a single run passes an empty one.
  page.body += header_html(fit, analysis);
  // The same limit as in charted_types: K = 80 draws types 1 to 50 and says so here, K = 50 draws
  // them all without a note.
  if (analysis.types.size() > MAX_CHARTED_TYPES)
    page.body += "<p class=\"warning\">K = " + std::to_string(analysis.types.size()) +
                 ": the charts below show pure types 1 to " + std::to_string(MAX_CHARTED_TYPES) +
                 " (by mean score) only; every pure type is in the CSV and JSON files.</p>\n";
  // The ratio is taken from the constant, so the wording follows when the rule changes. At 1.2, a
  // level with a marginal share of 0.30 is marked from a probability of 0.36 upwards.
  page.body += "<h3>Pure type profiles</h3>\n<p class=\"note\">Probability of each level for each pure type, "
               "beside the level's share of the records that answer the variable; \u25B2 marks a level whose probability is at least " +
               number_text(PROFILE_MARK_RATIO, "%.1f") + " times its marginal share.</p>\n";
  add_chart(page, prefix + "profiles", profile_chart(fit, analysis));
  page.body += "<h3>Score distributions</h3>\n<p class=\"note\">Records by score, per pure type.</p>\n";
  add_chart(page, prefix + "histograms", histogram_chart(fit, analysis));
  page.body += "<h3>Membership</h3>\n<p class=\"note\">Mean score over records, and the share of records whose "
               "largest score is the type's.</p>\n";
  add_chart(page, prefix + "membership", membership_chart(fit, analysis));
  page.body += "<h3>Convergence</h3>\n<p class=\"note\">Log-likelihood after each outer iteration (one pass of "
               "each update; with ACCELERATE, the SQUAREM step that ends every second one), from the start; a red "
               "cross marks a line whose step was undone (its value fell below the one before, so the step was put "
               "back), at the value it had. Below: how far each lies below the last value, on a log scale.</p>\n";
  add_chart(page, prefix + "convergence", trace_chart(fit));
}

std::string page_html(const Page& page) {
  // Collects the specifications in the order they were added. Each id is the plain text given to
  // add_chart, not its HTML form, because the script uses it after JSON.parse.
  Json charts = Json::array();
  for (const Chart& chart : page.charts) charts.push_back({{"id", chart.id}, {"view", chart.view}});
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>" + html_text(page.title) + "</title>\n";
  html += "<style>\n"
          "body { font-family: sans-serif; margin: 1.5em 2em; color: #222; max-width: 1100px; }\n"
          "h1 { font-size: 1.5em; } h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #ccc; }\n"
          "h3 { font-size: 1.05em; margin: 1.6em 0 0.2em; }\n"
          "table.facts, table.sweep { border-collapse: collapse; margin: 0.5em 0; }\n"
          "table.facts th, table.facts td, table.sweep th, table.sweep td { padding: 2px 10px; "
          "border-bottom: 1px solid #eee; text-align: left; }\n"
          "table.sweep td { text-align: right; }\n"
          ".warning { color: #a40000; font-weight: bold; } .note { color: #555; margin: 0.2em 0; }\n"
          ".chart { margin: 0.5em 0 1em; }\n"
          "</style>\n";
  // The order counts: vega-lite builds on vega, and vega-embed expects both to be there as
  // globals. All three stand in the head, ahead of the script that calls vegaEmbed.
  html += "<script>\n" + script_code(vega_js()) + "\n</script>\n";
  html += "<script>\n" + script_code(vega_lite_js()) + "\n</script>\n";
  html += "<script>\n" + script_code(vega_embed_js()) + "\n</script>\n";
  html += "</head>\n<body>\n<h1>" + html_text(page.title) + "</h1>\n";
  // Goes in as it is, since it is already HTML; whoever appends to the body has to escape the text
  // put there.
  html += page.body;
  html += "<p class=\"note\">Written by qum-report; charts drawn with " + html_text(std::string(library_versions())) +
          ", built into this page.</p>\n";
  // The type keeps the browser from running this block as code; the script below fetches it by its
  // id and parses it.
  html += "<script type=\"application/json\" id=\"qum-charts\">" + script_json(charts) + "</script>\n";
  // Stands at the end of the body because the divs and the JSON block must exist when it runs.
  // Once every chart is drawn, data-drawn is set to their number and qumReportDrawn resolves to
  // it, so a program driving a browser can wait for either. One failing chart rejects the whole:
  // the error is logged and thrown again, so the promise stays rejected and data-drawn is never
  // set.
  html += "<script>\n"
          "(function () {\n"
          "  var charts = JSON.parse(document.getElementById('qum-charts').textContent);\n"
          "  var drawn = charts.map(function (chart) {\n"
          "    return vegaEmbed('#' + chart.id, chart.view, {renderer: 'svg', actions: false});\n"
          "  });\n"
          "  window.qumReportDrawn = Promise.all(drawn).then(function () {\n"
          "    document.body.setAttribute('data-drawn', String(charts.length));\n"
          "    return charts.length;\n"
          "  }, function (error) {\n"
          "    console.error('A chart could not be drawn: ' + error);\n"
          "    throw error;\n"
          "  });\n"
          "})();\n"
          "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace report
