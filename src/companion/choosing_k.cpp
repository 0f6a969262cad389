// Building the marginal likelihood's input from a finished run, and the
// choice of K.
#include "companion/choosing_k.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace companion {

// Turns a finished run into the marginal likelihood's flat float input, puts AIC and BIC on the
// result, and picks among several K by BIC. run_marginal sorts the pure types first and hands the
// reordered copy to marginal_input, so probabilities and scores reach the likelihood in one order.
// choose_k calls neither of them: it works on KRow values alone, and a row without a BIC cannot
// win but still counts as a K tried.
MarginalInput marginal_input(const study::Study& study, const FinishedRun& run) {
  const int J = study.internal_count;
  MarginalInput in;
  in.K = static_cast<int>(run.probabilities.size());
  for (int j = 0; j < J; ++j) in.levels.push_back(study.variables[j].levels());
  for (const study::Cell& cell : study.cells) {
    in.frequencies.push_back(cell.weight);
    for (int j = 0; j < J; ++j) {
      // Codes become zero-based levels: with level_min 1, code 3 is level 2.
      const int level = cell.codes[j] - study.variables[j].level_min;
      const bool answered = !study::is_missing(study.settings, cell.codes[j]) && level >= 0 && level < in.levels[j];
      // One flat array, J entries per cell: cell c's answer on variable j is at c * J + j, so a
      // missing answer must still take its place.
      in.answers.push_back(answered ? level : MISSING_ANSWER);
    }
  }
  in.lambda.assign(in.K, std::vector<std::vector<float>>(J));
  for (int k = 0; k < in.K; ++k)
    for (int j = 0; j < J; ++j)
      for (double v : run.probabilities[k][j]) in.lambda[k][j].push_back(static_cast<float>(v));
  for (int j = 0; j < J; ++j)
    for (int l = 0; l < in.levels[j]; ++l) {
      if (!(study.variables[j].level_weights[l] > 0.0)) continue;
      bool given = false;
      for (int k = 0; k < in.K; ++k) given = given || in.lambda[k][j][l] > 0.0f;
      // The floor applies only when all K values are zero: 0 and 0 become 0.00005 each, while 0
      // and 0.03 stay as they are, since one type can still give that level.
      if (!given)
        for (int k = 0; k < in.K; ++k) in.lambda[k][j][l] = 0.00005f;
    }
  for (const std::vector<double>& row : run.scores)
    for (double v : row) in.scores.push_back(static_cast<float>(v));
  in.records = study.total_weight;
  return in;
}

RunMarginal run_marginal(const study::Study& study, const FinishedRun& run) {
  // The pure types in the report's order, descending mean score over the
  // records (of equal ones the file's first): two runs that found the same
  // types in another order give the same input, so the same bits.
  const size_t K = run.probabilities.size();
  std::vector<double> mean(K, 0.0);
  for (size_t t = 0; t < K; ++t) {
    double sum = 0.0;
    // A cell stands for weight records, so scores 0.2 and 0.6 in cells of weight 3 and 1 average
    // 0.3 over 4 records, not 0.4.
    for (size_t c = 0; c < study.cells.size() && c < run.scores.size(); ++c) sum += study.cells[c].weight * run.scores[c][t];
    mean[t] = sum / study.total_weight;
  }
  std::vector<size_t> order(K);
  for (size_t t = 0; t < K; ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return mean[a] > mean[b]; });
  FinishedRun ordered;
  for (size_t t : order) ordered.probabilities.push_back(run.probabilities[t]);
  for (const std::vector<double>& row : run.scores) {
    std::vector<double> scores;
    // Each score row takes the same permutation as the probabilities; otherwise column t would
    // belong to another pure type.
    for (size_t t : order) scores.push_back(row[t]);
    ordered.scores.push_back(scores);
  }
  RunMarginal m;
  m.result = marginal_likelihood(marginal_input(study, ordered));
  m.parameters = marginal_parameters(static_cast<int>(run.probabilities.size()), study::observed_free_levels(study));
  m.aic = information_criterion_aic(m.result.log_likelihood, m.parameters);
  m.bic = information_criterion_bic(m.result.log_likelihood, m.parameters, study.total_weight);
  return m;
}

std::string alpha_text(const std::vector<double>& alpha) {
  std::string text;
  for (double a : alpha) {
    char number[32];
    std::snprintf(number, sizeof number, "%.4f", a);
    if (!text.empty()) text += ' ';
    text += number;
  }
  return text;
}

// One pass keeps the two lowest BICs as pointers into rows. The strict comparison lets the earlier
// row win a tie, which is the smaller K when rows ascend.
KChoice choose_k(const std::vector<KRow>& rows) {
  KChoice choice;
  const KRow* best = nullptr;
  const KRow* second = nullptr;
  for (const KRow& row : rows) {
    if (!row.bic) continue;
    if (!best || *row.bic < *best->bic) {
      // The old best must move down before it is overwritten: BICs 120, 110, 115 leave 110 as best
      // and 115 as second.
      second = best;
      best = &row;
    } else if (!second || *row.bic < *second->bic) {
      second = &row;
    }
  }
  if (!best) {
    choice.sentence = "No K chosen: no K has a marginal likelihood.";
    return choice;
  }
  choice.K = best->K;
  const std::string k = "K = " + std::to_string(best->K);
  choice.sentence = k + ": lowest BIC on the marginal likelihood, best start replicated " +
                    std::to_string(best->within) + " of " + std::to_string(best->finished);
  int smallest = best->K, largest = best->K;
  for (const KRow& row : rows) {
    smallest = std::min(smallest, row.K);
    largest = std::max(largest, row.K);
  }
  if (best->K == largest && rows.size() > 1)
    choice.warnings.push_back("the lowest BIC is at the largest K tried: try larger K");
  else if (best->K == smallest && best->K > 1 && rows.size() > 1)
    choice.warnings.push_back("the lowest BIC is at the smallest K tried: try smaller K");
  else if (rows.size() == 1)
    choice.warnings.push_back("only one K was tried: try K on both sides of it");
  if (best->within < 2)
    choice.warnings.push_back("the best start of " + k + " was not replicated: run more starts");
  if (second) {
    // BIC holds minus twice the log-likelihood, so one factor 2 carries the errors over to BIC and
    // the other takes two of them. Standard errors 0.3 and 0.4 combine to 0.5, so a BIC gap up to
    // 2.0 warns.
    const double error = 2.0 * 2.0 * std::hypot(best->standard_error, second->standard_error);
    if (*second->bic - *best->bic <= error)
      choice.warnings.push_back("the BIC of K = " + std::to_string(second->K) + " is within two standard errors of " +
                                k + "'s");
  }
  return choice;
}

}  // namespace companion
