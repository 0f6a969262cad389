// The report of a sweep: the K comparison first (best log-likelihood, the
// marginal likelihood and its BIC by K, the chosen K in words, how many
// starts came within 0.01 of the best), then the
// best fit of each K as a single run's report shows it.
#include "report/sweep_report.h"

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/managed_file.h"
#include "companion/choosing_k.h"
#include "companion/csv.h"
#include "companion/matched_types.h"
#include "report/analysis.h"
#include "report/fit.h"

namespace report {

namespace {

// A column read below with row.at belongs in this header: read_csv then reports its absence as a
// ReportError, where at would throw std::out_of_range.
const std::vector<std::string> SUMMARY_COLUMNS = companion::csv_split(companion::SUMMARY_HEADER);
const std::vector<std::string> START_COLUMNS = companion::csv_split(companion::STARTS_HEADER);

// The whole field must be consumed, so "12x" is refused. Empty text needs its own test, because
// strtod reads it as 0 and leaves end on the terminating zero, just as a good number does.
double number_field(const std::string& path, const std::map<std::string, std::string>& row, const std::string& column) {
  const std::string& text = row.at(column);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end) throw ReportError(path, "column " + column + " holds \"" + text + "\", not a number");
  return value;
}

// A field as JSON: a number when it is one, null when empty, else its text.
Json csv_value(const std::string& text) {
  // Tested before strtod, which would turn an empty field into 0 and hide that the table has no
  // value here.
  if (text.empty()) return nullptr;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // JSON has no number for infinity or NaN, so such a field keeps its text.
  if (*end || !std::isfinite(value)) return text;
  // A field written as a whole number stays an integer in the JSON: "12" gives 12, while "12.0"
  // and "1e3" go on as doubles. Below 1e15 a double still holds a whole number exactly, so the
  // cast loses nothing.
  if (value == std::floor(value) && std::fabs(value) < 1e15 && text.find_first_of(".eE") == std::string::npos)
    return static_cast<long long>(value);
  return value;
}

// The control file of a start folder, named from inside it: its one file ending in ".ctl".
std::string control_file_in(const std::string& folder) {
  // The name comes back without the folder, because read_fit takes the folder as an argument of
  // its own.
  DIR* dir = opendir(folder.c_str());
  if (!dir) throw ReportError(folder, "cannot be read: the sweep folder is not complete");
  std::vector<std::string> found;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The size test comes first: on a shorter name size() - 4 would wrap round and compare would
    // throw. It also passes over a file called just ".ctl".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ctl") == 0) found.push_back(name);
  }
  closedir(dir);
  // With several control files the choice would hang on the order readdir happens to give, so
  // anything but exactly one is an error.
  if (found.size() != 1) throw ReportError(folder, "holds " + std::to_string(found.size()) + " control files, not one");
  return found[0];
}

// Builds two charts side by side over the same K axis. A K without a best log-likelihood appears
// in neither; one that has it but lacks a marginal BIC appears on the left alone, which is why the
// halves carry separate data.
Json sweep_chart(const CsvTable& summary, const std::string& path) {
  Json values = Json::array(), criteria = Json::array();
  for (const auto& row : summary.rows) {
    if (row.at("best_log_likelihood").empty()) continue;
    double k = number_field(path, row, "k");
    values.push_back({{"k", k},
                      {"best_log_likelihood", number_field(path, row, "best_log_likelihood")},
                      {"replication", row.at("starts_replicating") + " of " + row.at("starts_finished") + " starts"}});
    if (row.at("marginal_bic").empty()) continue;
    // BIC = -2 l_m + p ln n: its standard error is twice the marginal log-likelihood's.
    const double bic = number_field(path, row, "marginal_bic");
    // A standard error of 0.3 on the marginal log-likelihood becomes 0.6 on the BIC, and the bar
    // then runs from bic - 1.2 to bic + 1.2. A row with a marginal_bic must therefore hold a
    // number here too, or number_field throws.
    const double error = 2.0 * number_field(path, row, "marginal_standard_error");
    criteria.push_back({{"k", k}, {"marginal_bic", bic}, {"low", bic - 2.0 * error}, {"high", bic + 2.0 * error},
                        {"standard_error", error}, {"chosen", row.at("chosen") == "yes"}});
  }
  // K counts types, so ticks never come closer than 1 apart and are printed as integers. The axis
  // need not start at 0, which would squeeze the Ks to one side.
  Json k_axis = {{"field", "k"}, {"type", "quantitative"}, {"title", "K"}, {"axis", {{"tickMinStep", 1}, {"format", "d"}}},
                 {"scale", {{"zero", false}, {"nice", false}, {"padding", 12}}}};
  // The x and y encodings sit above the layers, so line, points and replication text inherit them
  // and share one position per K. The text is lifted 12 pixels to clear its point.
  Json ll = {{"data", {{"values", values}}},
             {"width", 300},
             {"height", 200},
             {"encoding", {{"x", k_axis},
                           {"y", {{"field", "best_log_likelihood"}, {"type", "quantitative"},
                                  {"title", "best log-likelihood"}, {"scale", {{"zero", false}}}}}}},
             {"layer", Json::array({{{"name", "sweep_ll_line"}, {"mark", "line"}},
                                    {{"name", "sweep_ll_points"},
                                     {"mark", {{"type", "point"}, {"filled", true}, {"size", 50}}},
                                     {"encoding", {{"tooltip", Json::array({{{"field", "k"}, {"title", "K"}},
                                                                            {{"field", "best_log_likelihood"}},
                                                                            {{"field", "replication"}}})}}}},
                                    {{"name", "sweep_replication"},
                                     {"mark", {{"type", "text"}, {"dy", -12}, {"fontSize", 10}}},
                                     {"encoding", {{"text", {{"field", "replication"}}}}}}})}};
  // Unlike the left chart, y is set in each layer: the error bar spans low to high, while line and
  // points use marginal_bic itself. The point's shape tells the chosen K from the others.
  Json ic = {{"data", {{"values", criteria}}},
             {"width", 300},
             {"height", 200},
             {"encoding", {{"x", k_axis}}},
             {"layer", Json::array({{{"name", "sweep_bic_error"},
                                     {"mark", "rule"},
                                     {"encoding", {{"y", {{"field", "low"}, {"type", "quantitative"},
                                                          {"title", "BIC on the marginal likelihood (± 2 SE)"},
                                                          {"scale", {{"zero", false}}}}},
                                                   {"y2", {{"field", "high"}}}}}},
                                    {{"name", "sweep_bic_line"},
                                     {"mark", "line"},
                                     {"encoding", {{"y", {{"field", "marginal_bic"}, {"type", "quantitative"}}}}}},
                                    {{"name", "sweep_bic_points"},
                                     {"mark", {{"type", "point"}, {"filled", true}, {"size", 50}}},
                                     {"encoding", {{"y", {{"field", "marginal_bic"}, {"type", "quantitative"}}},
                                                   {"shape", {{"field", "chosen"}, {"type", "nominal"},
                                                              {"title", "chosen"}}},
                                                   {"tooltip", Json::array({{{"field", "k"}, {"title", "K"}},
                                                                            {{"field", "marginal_bic"}},
                                                                            {{"field", "standard_error"}}})}}}}})}};
  return {{"$schema", "https://vega.github.io/schema/vega-lite/v6.json"},
          {"hconcat", Json::array({ll, ic})},
          {"resolve", {{"scale", {{"color", "independent"}}}}}};
}

// The headings and the column list in the loop are matched by position alone, so a column added,
// dropped or moved in one must be changed likewise in the other. Fields are shown as the table
// wrote them, with no rounding, and an empty one gives an empty cell.
std::string sweep_table(const CsvTable& summary) {
  std::string html =
      "<table class=\"sweep\">\n<tr><th>K</th><th>best log-likelihood</th><th>marginal log-likelihood</th>"
      "<th>standard error</th><th>alpha</th><th>parameters</th><th>BIC on the marginal likelihood</th>"
      "<th>best start</th><th>starts within 0.01</th><th>largest type difference</th>"
      "<th>starts with the same types</th><th>starts finished</th><th>replicated</th><th>chosen</th></tr>\n";
  for (const auto& row : summary.rows) {
    html += "<tr>";
    for (const char* column : {"k", "best_log_likelihood", "marginal_log_likelihood", "marginal_standard_error", "alpha",
                               "parameters", "marginal_bic", "best_start", "starts_within_0.01",
                               "largest_type_difference", "starts_replicating", "starts_finished", "replicated",
                               "chosen"})
      html += "<td>" + html_text(row.at(column)) + "</td>";
    html += "</tr>\n";
  }
  return html + "</table>\n";
}

// How the starts of each K fitted: one sentence for the Ks that fitted alike.
std::string fitted_alike_html(const CsvTable& summary) {
  // A vector rather than a map, so that the sentences follow the order in which the settings first
  // appear in the table.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // the words, the Ks
  for (const auto& row : summary.rows) {
    if (row.at("score_update").empty()) continue;
    const std::string words = "scores " + row.at("score_update") + ", probabilities " + row.at("probability_update") +
                              ", acceleration " + row.at("acceleration") + ", tolerance " + row.at("tolerance") +
                              ", iteration limit " + row.at("iteration_limit");
    // Settings are compared as text: a tolerance written "1e-6" in one row and "0.000001" in
    // another makes two groups.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == words; });
    // insert may move the vector's storage, so the iterator it returns must replace the old one
    // before the K is added.
    if (group == groups.end()) group = groups.insert(groups.end(), {words, {}});
    group->second.push_back(row.at("k"));
  }
  std::string html;
  for (const auto& [words, ks] : groups) {
    std::string which;
    for (const std::string& k : ks) which += (which.empty() ? "" : ", ") + k;
    // If K = 2 and 3 fitted alike and 4 did not, the first sentence names "K = 2, 3" and a second
    // one names 4. A single group needs no list, and with no groups the result is empty.
    html += "<p class=\"fit\">" +
            html_text((groups.size() == 1 ? std::string("Every start") : "The starts of K = " + which) +
                      " fitted with " + words + ".") +
            "</p>\n";
  }
  return html;
}

// The choice of K, from the table as qum-sweep wrote it.
companion::KChoice sweep_choice(const CsvTable& summary, const std::string& path) {
  // Rows without a marginal BIC are handed over as well, with bic and standard_error left at
  // KRow's defaults. The two start counts must be numbers in each row, even where no fit is
  // reported.
  std::vector<companion::KRow> rows;
  for (const auto& row : summary.rows) {
    companion::KRow k;
    k.K = static_cast<int>(number_field(path, row, "k"));
    if (!row.at("marginal_bic").empty()) {
      k.bic = number_field(path, row, "marginal_bic");
      k.standard_error = number_field(path, row, "marginal_standard_error");
    }
    // Takes the stricter count, starts_replicating, which also asks for matching pure types, and
    // not the column starts_within_0.01.
    k.within = static_cast<int>(number_field(path, row, "starts_replicating"));
    k.finished = static_cast<int>(number_field(path, row, "starts_finished"));
    rows.push_back(k);
  }
  return companion::choose_k(rows);
}

}  // namespace

// Columns beyond those in `needed` are accepted and kept. A file with just a header gives a table
// without rows, which is no error here; report_sweep refuses it later for want of a fit.
CsvTable read_csv(const std::string& path, const std::vector<std::string>& needed) {
  std::string text;
  if (!read_file_text(path.c_str(), text))
    throw ReportError(path, "cannot be read: is this a folder written by qum-sweep?");
  std::vector<std::vector<std::string>> rows = companion::csv_rows(text);
  if (rows.empty()) throw ReportError(path, "is empty");
  CsvTable table;
  table.header = rows[0];
  for (const std::string& column : needed)
    if (std::find(table.header.begin(), table.header.end(), column) == table.header.end())
      throw ReportError(path, "has no column " + column +
                                  " (a table of an older qum-sweep? qum-sweep --collect with the sweep's options "
                                  "writes the tables anew from the start folders)");
  for (size_t r = 1; r < rows.size(); ++r) {
    // Equal lengths keep the header index below in range and give each row a value for each header
    // column, which the row.at calls rely on. The row number in the message counts the header as
    // row 1, so the first data row is row 2.
    if (rows[r].size() != table.header.size())
      throw ReportError(path, "row " + std::to_string(r + 1) + " has " + std::to_string(rows[r].size()) +
                                  " fields, the header " + std::to_string(table.header.size()));
    std::map<std::string, std::string> row;
    // If the header names a column twice, the later field replaces the earlier one.
    for (size_t c = 0; c < rows[r].size(); ++c) row[table.header[c]] = rows[r][c];
    table.rows.push_back(std::move(row));
  }
  return table;
}

// Reads and builds everything in memory first and writes at the very end, so a ReportError from a
// table or a start folder leaves no half-made report behind.
std::vector<std::string> report_sweep(const std::string& sweep_dir, const std::string& output_dir) {
  const std::string summary_path = sweep_dir + "/summary.csv", starts_path = sweep_dir + "/starts.csv";
  CsvTable summary = read_csv(summary_path, SUMMARY_COLUMNS);
  CsvTable starts = read_csv(starts_path, START_COLUMNS);

  Page page;
  std::vector<std::string> written;
  Json fits = Json::array();
  std::string fit_html;
  std::string name;
  std::vector<std::pair<std::string, std::string>> csv_files;
  for (const auto& row : summary.rows) {
    const std::string& k = row.at("k");
    // A K without a best start gets no section and no CSV files, but still shows in the comparison
    // table and the JSON summary.
    if (row.at("best_log_likelihood").empty() || row.at("best_start").empty()) continue;
    std::string folder;
    // Start numbers are compared as integers, so "03" matches "3", but K is compared as text and
    // must be written alike in both tables. Should several rows match, the last one gives the
    // folder.
    for (const auto& start : starts.rows)
      if (start.at("k") == k && std::atoi(start.at("start").c_str()) == std::atoi(row.at("best_start").c_str()))
        folder = start.at("folder");
    if (folder.empty())
      throw ReportError(starts_path, "has no row for the best start " + row.at("best_start") + " of K = " + k);
    const std::string start_dir = sweep_dir + "/" + folder;
    Fit fit = read_fit(control_file_in(start_dir), start_dir);
    Analysis analysis = analyse(fit);
    // Overwritten at each K: the last one reported names the page and the output files.
    name = fit.study.files.name;
    Page part;
    part.body = "<h2 id=\"k" + html_text(k) + "\">K = " + html_text(k) + ": best start " + html_text(folder) + "</h2>\n";
    // The fits of several K share one page, so each passes a prefix of its own, such as "k3-".
    add_fit_sections(part, fit, analysis, "k" + k + "-");
    // Set aside rather than added to the page now, since the links and the comparison that come
    // before it need the finished loop.
    fit_html += part.body;
    for (Chart& chart : part.charts) page.charts.push_back(std::move(chart));
    fits.push_back({{"k", std::atoi(k.c_str())}, {"folder", folder}, {"fit", fit_json(fit, analysis)}});
    // Just the ending is stored, because the stem is built from the name after the loop;
    // "k3.scores.csv" later becomes name + ".k3.scores.csv".
    csv_files.push_back({"k" + k + ".scores.csv", scores_csv(fit, analysis)});
    csv_files.push_back({"k" + k + ".probabilities.csv", probabilities_csv(fit, analysis)});
  }
  // The name is still empty when the loop passed over each row, or had none.
  if (name.empty()) throw ReportError(summary_path, "names no finished start: there is no fit to report");

  page.title = name + ": choosing K";
  std::string head = "<p>Sweep folder " + html_text(sweep_dir) + ". The best start of each K is shown below:";
  for (const Json& fit : fits) {
    // The link is rebuilt from the integer, so it meets the heading's id as long as the table
    // writes K as a plain integer, "3" and not "03".
    std::string k = std::to_string(fit["k"].get<int>());
    head += " <a href=\"#k" + k + "\">K = " + k + "</a>";
  }
  const companion::KChoice choice = sweep_choice(summary, summary_path);
  page.body = head + ".</p>\n<h2>K comparison</h2>\n<p class=\"choice\">" + html_text(choice.sentence) + "</p>\n";
  for (const std::string& warning : choice.warnings)
    page.body += "<p class=\"warning\">Warning: " + html_text(warning) + "</p>\n";
  page.body += sweep_table(summary) + fitted_alike_html(summary);
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%.2f", companion::SAME_TYPES_DIFFERENCE);
  page.body += "<p class=\"note\">A start replicates the best of its K when its log-likelihood is within 0.01 of the "
               "best's and, its pure types matched with the best's, no probability differs by more than " +
               std::string(threshold) +
               " (the largest such difference over the starts within 0.01 is the table's type difference); a start "
               "stopped at the iteration limit never counts.</p>\n";
  // The chart's name must equal the id of the div added to the body below.
  Chart comparison{"sweep", sweep_chart(summary, summary_path)};
  page.body += "<div class=\"chart\" id=\"sweep\"></div>\n" + fit_html;
  // Put in front of the charts already gathered from the fits, to keep the list in the order of
  // the page.
  page.charts.insert(page.charts.begin(), std::move(comparison));

  Json table = Json::array();
  for (const auto& row : summary.rows) {
    Json entry = Json::object();
    // Goes by the file's own header, so columns that this report does not otherwise use reach the
    // JSON too.
    for (const std::string& column : summary.header) entry[column] = csv_value(row.at(column));
    table.push_back(entry);
  }
  // K is null when choose_k settles on none; the sentence and the warnings are given either way.
  Json choice_json = {{"k", choice.K ? Json(*choice.K) : Json(nullptr)},
                      {"sentence", choice.sentence},
                      {"warnings", choice.warnings}};
  Json document = {{"study", name}, {"sweep", sweep_dir}, {"summary", table}, {"choice", choice_json}, {"fits", fits}};

  const std::string stem = output_dir + "/" + name;
  std::vector<std::pair<std::string, std::string>> files = {{stem + ".html", page_html(page)},
                                                             {stem + ".json", json_text(document, 1) + "\n"}};
  for (const auto& [suffix, text] : csv_files) files.emplace_back(stem + "." + suffix, text);
  write_text_files(files);
  // The caller gets the paths in the order page, JSON, then the scores and probabilities of each K
  // in turn.
  for (const auto& file : files) written.push_back(file.first);
  return written;
}

}  // namespace report
