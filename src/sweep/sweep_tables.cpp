// Building and writing the sweep's tables.
#include "sweep/sweep_tables.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "companion/csv.h"
#include "companion/matched_types.h"
#include "companion/whole_writes.h"

namespace fs = std::filesystem;

namespace sweep {

namespace {

// Log-likelihoods as printed have four decimals: compared in those units,
// "within 0.01" is exact.
long long ten_thousandths(double value) { return std::llround(value * 10000.0); }

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// How a start fitted, as the tables' last columns: score_update,
// probability_update, acceleration, tolerance, iteration_limit.
std::vector<std::string> fit_cells(const StartResult& r) {
  return {r.score_update, r.probability_update, r.accelerate ? "SQUAREM" : "none", companion::shortest_number(r.tolerance),
          std::to_string(r.iteration_limit)};
}
// Must equal the number of cells fit_cells returns: summary_cells writes this many blanks for a K
// without a start that ran, and summary_text cuts this many columns off the end.
constexpr size_t FIT_COLUMNS = 5;

// One row per K, its cells in the order of SUMMARY_HEADER. The order is a contract: summary_text
// looks a column up by its header name and takes the cell at the same index, so a column added
// here needs its name at the same place there.
std::vector<std::vector<std::string>> summary_cells(const Tables& tables) {
  std::vector<std::vector<std::string>> rows;
  for (const SummaryRow& s : tables.summary) {
    std::vector<std::string> row{std::to_string(s.K), std::to_string(s.records), std::to_string(s.cells)};
    // An empty value for the reference below to bind to when the K has no finished start, so that
    // the cells after it need to test only m.
    const std::optional<companion::RunMarginal> none;
    const std::optional<companion::RunMarginal>& m = s.best ? s.best->marginal : none;
    if (s.best) {
      row.push_back(s.best->result.log_likelihood);
      row.push_back(std::to_string(s.best->start->number));
    } else {
      row.insert(row.end(), {"", ""});
    }
    row.push_back(std::to_string(s.within));
    row.push_back(std::to_string(s.finished));
    row.push_back(std::to_string(s.parameters));
    row.push_back(m ? fixed(m->result.log_likelihood, 4) : std::string());
    row.push_back(m ? fixed(m->result.standard_error, 4) : std::string());
    row.push_back(m ? companion::alpha_text(m->result.alpha) : std::string());
    row.push_back(m ? fixed(m->aic, 4) : std::string());
    row.push_back(m ? fixed(m->bic, 4) : std::string());
    // The best start goes through the same count as the others, unless it stopped at the iteration
    // limit, so a K with a single finished start cannot reach 2.
    row.push_back(s.replicating >= 2 ? "yes" : "not replicated");
    row.push_back(tables.choice.K && *tables.choice.K == s.K ? "yes" : "");
    row.push_back(s.largest_type_difference ? fixed(*s.largest_type_difference, 4) : std::string());
    row.push_back(std::to_string(s.replicating));
    // Taken from the first start of the K that ran, finished or not, so a K whose starts all
    // failed still shows its fit settings.
    const std::vector<std::string> fit = s.any ? fit_cells(s.any->result) : std::vector<std::string>(FIT_COLUMNS);
    row.insert(row.end(), fit.begin(), fit.end());
    rows.push_back(row);
  }
  return rows;
}

// Where a tolerance or an iteration limit came from.
std::string source(bool in_control_file, const Plan& plan) {
  // The control file is asked first: a value it states itself is never credited to the sweep's
  // option, even under Fit::Maximum.
  if (in_control_file) return "the control file's";
  if (plan.fit == Fit::Maximum) return std::string("added by qum-sweep ") + fit_option(plan.fit);
  return "qum's default";
}

// The values come from what the start reports, while their origin comes from whether the study's
// own control file set them.
std::string fit_words(const Plan& plan, const Inputs& inputs, const StartResult& r) {
  const study::Settings& own = inputs.study.settings;
  return "Starts fitted with scores " + r.score_update + ", probabilities " + r.probability_update +
         (r.accelerate ? ", ACCELERATE (SQUAREM)" : ", no acceleration") + "; tolerance " +
         companion::shortest_number(r.tolerance) + " (" + source(own.tolerance.has_value(), plan) + "), iteration limit " +
         std::to_string(r.iteration_limit) + " (" + source(own.iterations.has_value(), plan) + ").";
}

// In the units of the printed probabilities (four decimals), so that the
// threshold is exact.
bool same_types(double difference) {
  return std::llround(difference * 10000.0) <= std::llround(companion::SAME_TYPES_DIFFERENCE * 10000.0);
}

// Whether a finished start's log-likelihood is above the best's so far, in
// the printed units (of equal ones the first stays the best).
bool beats(const StartResult& row, const StartResult* best) {
  // With no best yet any start wins. Of -1234.56781 and -1234.56784 neither beats the other, as
  // both round to -12345678 units.
  return !best || ten_thousandths(row.log_likelihood_value) > ten_thousandths(best->log_likelihood_value);
}

}  // namespace

// Computes from the start's own folder, not from the results already read. An unreadable study, an
// unfinished run and a MarginalInputError each give an outcome with a fault text and no marginal;
// other exceptions pass through to the caller.
MarginalOutcome start_marginal(const Start& start, const std::string& control_name) {
  MarginalOutcome out;
  const study::Outcome<study::Study> read =
      study::read_study(control_name, {.folder = start.folder.string(), .data = true});
  if (!read) {
    out.fault = read.faults.front().text();
    return out;
  }
  const companion::FinishedRun run = companion::read_finished_run(*read.value);
  // The run's own fault is the more telling text, so the general one serves only when there is
  // none.
  if (!run.finished) {
    out.fault = run.fault ? run.fault->text() : "the run is not finished";
    return out;
  }
  try {
    out.marginal = companion::run_marginal(*read.value, run);
  } catch (const companion::MarginalInputError& e) {
    out.fault = e.what();
  }
  return out;
}

// Reads the results of the K's starts afresh and chooses by the same rule and in the same plan
// order as build_tables, so that the marginals computed ahead are the ones the tables look up. The
// pointers returned point into plan.starts, so the plan must outlive them and stay unchanged.
std::vector<const Start*> marginal_starts_of(const Plan& plan, int K, const std::string& control_name,
                                             MarginalStarts marginal_starts) {
  std::vector<const Start*> wanted;
  std::optional<StartResult> best;
  for (const Start& start : plan.starts) {
    if (start.K != K) continue;
    StartResult result = read_start(start, control_name);
    if (!result.planned || !result.ran || !result.finished) continue;
    if (marginal_starts == MarginalStarts::All) {
      wanted.push_back(&start);
    } else if (beats(result, best ? &*best : nullptr)) {
      // Replaces the earlier candidate, so that without MarginalStarts::All at most one start is
      // returned, and none when no start has finished.
      wanted.assign(1, &start);
      best = std::move(result);
    }
  }
  return wanted;
}

// Works in two passes: first every start's result is read into a row, then each K finds its best
// start, compares the others with it and attaches the marginals. The order within a K matters,
// since the differences and the choice of marginals both need the final best. A start found in
// computed is not computed again.
Tables build_tables(const Plan& plan, const Inputs& inputs, const std::string& control_name,
                    MarginalStarts marginal_starts, const ComputedMarginals* computed) {
  Tables tables;
  tables.starts.reserve(plan.starts.size());
  for (const Start& start : plan.starts) {
    StartResult result = read_start(start, control_name);
    // Such a start is only counted and gets no row, while one that ran and failed keeps its row in
    // the starts table.
    if (!result.planned || !result.ran) {
      ++tables.not_run;
      continue;
    }
    if (!result.finished) ++tables.failed;
    // The marginal, its fault and the type difference are filled in per K below. All rows are
    // added before any pointer to one is taken: the summary's any and best point into this vector,
    // so it must not grow later.
    tables.starts.push_back({&start, std::move(result), std::nullopt, {}, std::nullopt});
  }
  const long long free_levels = study::observed_free_levels(inputs.study);
  std::vector<companion::KRow> choice_rows;
  for (int K : plan.ks) {
    SummaryRow s;
    s.K = K;
    s.parameters = companion::marginal_parameters(K, free_levels);
    s.records = static_cast<int>(inputs.study.records.size());
    s.cells = static_cast<int>(inputs.study.cells.size());
    for (const StartRow& row : tables.starts) {
      if (row.start->K != K) continue;
      if (!s.any) s.any = &row;
      if (!row.result.finished) continue;
      ++s.finished;
      // Only a strictly higher value replaces the best, so among equal ones the first in plan
      // order stays.
      if (beats(row.result, s.best ? &s.best->result : nullptr)) s.best = &row;
    }
    // Without a finished start there is nothing to compare with: the counts stay 0 and the K
    // enters the choice without a BIC.
    if (s.best) {
      const long long best = ten_thousandths(s.best->result.log_likelihood_value);
      for (StartRow& row : tables.starts) {
        if (row.start->K != K || !row.result.finished) continue;
        try {
          // Computed before the 0.01 test, so that the starts table shows the difference for
          // distant starts and for those stopped at the limit too.
          row.type_difference =
              companion::matched_type_difference(row.result.probabilities, s.best->result.probabilities);
        } catch (const std::invalid_argument&) {
          // Not one study's types: no difference to give.
        }
        // A start stopped at the iteration limit did not reach its maximum:
        // it never counts towards replication.
        if (row.result.end == companion::FitEnd::Limit ||
            best - ten_thousandths(row.result.log_likelihood_value) > 100)
          continue;
        // The limit of 100 units is 0.01, inclusive: with a best of -1234.5678, a start at
        // -1234.5778 is 100 units below and counts, one at -1234.5779 is 101 below and does not.
        ++s.within;
        // A start whose types could not be compared counts as within 0.01 but not as replicating.
        if (row.type_difference && same_types(*row.type_difference)) ++s.replicating;
        // The best is left out, as it would be compared with itself; with no other comparable
        // start in range the value stays empty and its cell blank.
        if (&row != s.best && row.type_difference)
          s.largest_type_difference = std::max(s.largest_type_difference.value_or(0.0), *row.type_difference);
      }
      for (StartRow& row : tables.starts)
        if (row.start->K == K && row.result.finished &&
            (&row == s.best || marginal_starts == MarginalStarts::All)) {
          // Falls back to computing here when nothing was handed over or this start is missing
          // from it. An outcome that holds a fault is taken as it is and not tried again.
          MarginalOutcome m = computed && computed->count(row.start->name)
                                  ? computed->at(row.start->name)
                                  : start_marginal(*row.start, control_name);
          row.marginal = std::move(m.marginal);
          row.marginal_fault = std::move(m.fault);
        }
    }
    // A K without a marginal for its best start still takes part, with an empty BIC, so that
    // choose_k sees every K of the plan.
    companion::KRow k{K, std::nullopt, 0.0, s.replicating, s.finished};
    if (s.best && s.best->marginal) {
      k.bic = s.best->marginal->bic;
      k.standard_error = s.best->marginal->result.standard_error;
    }
    choice_rows.push_back(k);
    tables.summary.push_back(s);
  }
  tables.choice = companion::choose_k(choice_rows);
  if (!tables.starts.empty()) tables.fit_sentence = fit_words(plan, inputs, tables.starts.front().result);
  return tables;
}

// Cells follow the order of STARTS_HEADER, the fit cells last. Optional values that are missing
// become empty cells, which keeps every row at the same number of columns.
std::string starts_csv(const Plan& plan, const Tables& tables) {
  std::string text = std::string(companion::STARTS_HEADER) + "\n";
  for (const StartRow& row : tables.starts) {
    const StartResult& r = row.result;
    const std::optional<companion::RunMarginal>& m = row.marginal;
    std::vector<std::string> cells{std::to_string(row.start->K),
                                   std::to_string(row.start->number),
                                   std::to_string(plan.seed),
                                   r.log_likelihood,
                                   std::to_string(r.outer_iterations),
                                   r.finished ? companion::fit_end_name(r.end) : "failed",
                                   r.reason,
                                   r.seconds ? fixed(*r.seconds, 2) : std::string(),
                                   row.start->name,
                                   m ? fixed(m->result.log_likelihood, 4) : std::string(),
                                   m ? fixed(m->result.standard_error, 4) : std::string(),
                                   m ? fixed(m->bic, 4) : std::string(),
                                   row.type_difference ? fixed(*row.type_difference, 4) : std::string()};
    for (const std::string& cell : fit_cells(r)) cells.push_back(cell);
    for (size_t i = 0; i < cells.size(); ++i) text.append(i ? "," : "").append(companion::csv_quote(cells[i]));
    text += "\n";
  }
  return text;
}

std::string summary_csv(const Tables& tables) {
  std::string text = std::string(companion::SUMMARY_HEADER) + "\n";
  for (const auto& row : summary_cells(tables)) {
    for (size_t i = 0; i < row.size(); ++i) text.append(i ? "," : "").append(companion::csv_quote(row[i]));
    text += "\n";
  }
  return text;
}

// Uses the same cells as summary_csv, then reorders and pads them for reading and adds the fit
// sentence, the choice and the warnings below.
std::string summary_text(const Tables& tables) {
  std::vector<std::vector<std::string>> rows = summary_cells(tables);
  rows.insert(rows.begin(), companion::csv_split(companion::SUMMARY_HEADER));
  // The way the starts fitted is the same for every K: one sentence below
  // the table instead of its columns. The replication columns stand beside
  // the count within 0.01, "chosen" last.
  const std::vector<std::string> header = rows.front();
  // Gives header.size() for a name not found, which is no valid index, so the names used below
  // must be in SUMMARY_HEADER.
  const auto at = [&](const char* name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  std::vector<size_t> order;
  // Written as a sum because the sizes are unsigned: subtracting would wrap round if the header
  // were shorter than FIT_COLUMNS.
  for (size_t i = 0; i + FIT_COLUMNS < header.size(); ++i) {
    // These two are skipped at their own place because they are inserted right after the count
    // within 0.01; otherwise they would appear twice.
    if (i == at("largest_type_difference") || i == at("starts_replicating")) continue;
    order.push_back(i);
    if (i == at("starts_within_0.01")) order.insert(order.end(), {at("largest_type_difference"), at("starts_replicating")});
  }
  // The header is rows.front(), so it is reordered and later measured together with the data and
  // stays above its columns.
  for (auto& row : rows) {
    std::vector<std::string> shown;
    for (size_t i : order) shown.push_back(row[i]);
    row = shown;
  }
  std::vector<size_t> width(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      const std::string pad(width[i] - row[i].size(), ' ');
      // Numbers are padded on the left so that their digits line up; the blanks this leaves after
      // the last column are stripped before the line is added.
      line += i + 1 == row.size() ? row[i] + pad : pad + row[i];  // the last column is text
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  if (!tables.fit_sentence.empty()) text += "\n" + tables.fit_sentence + "\n";
  text += "\n" + tables.choice.sentence + "\n";
  for (const std::string& warning : tables.choice.warnings) text += "Warning: " + warning + "\n";
  // A K with no finished start gets no warning here, since it has no best start whose fault could
  // be given.
  for (const SummaryRow& s : tables.summary)
    if (s.best && !s.best->marginal)
      text += "Warning: K = " + std::to_string(s.K) + " has no marginal likelihood: " + s.best->marginal_fault + "\n";
  return text;
}

// Writes the two tables first and the links to the best starts after them, so a failed table write
// throws before a link is touched. Running it again brings the links up to date with the current
// best starts.
void write_tables(const Plan& plan, const Tables& tables) {
  // Both tables as one set, each through a temporary created new.
  if (const auto failure = companion::write_files_whole({{(plan.dir / "starts.csv").string(), starts_csv(plan, tables)},
                                                         {(plan.dir / "summary.csv").string(), summary_csv(tables)}}))
    throw StudyError({"qum-sweep: cannot write " + failure->file + ": " + failure->reason});
  const fs::path best = plan.dir / "best";
  fs::create_directories(best);
  for (const SummaryRow& s : tables.summary) {
    const fs::path link = best / std::string("k").append(std::to_string(s.K));
    std::error_code ignored;
    // A link left by an earlier call would name a start that is no longer the best, so it goes;
    // there being none to remove is no error.
    if (!s.best) {
      fs::remove(link, ignored);
      continue;
    }
    // Relative to the best folder, so that the links still hold when the whole sweep folder is
    // moved: best/k3 points to the start's folder one level up.
    const fs::path target = fs::path("..") / s.best->start->name;
    // The test for a link comes first because read_symlink throws on anything else. A link that
    // already has the right target is left alone.
    if (fs::is_symlink(link) && fs::read_symlink(link) == target) continue;
    if (!companion::link_whole(link.string(), target.string()))
      throw StudyError({"qum-sweep: cannot make the link " + link.string()});
  }
}

}  // namespace sweep
