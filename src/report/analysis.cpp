// The canonical order and the per-type summaries. Every figure comes from
// the numbers as the files print them, summed over cells in cell order, so
// a run whose pure types are numbered differently gives the same figures.
#include "report/analysis.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace report {

namespace {

// The bin of a score printed with four decimals, from its ten-thousandths,
// so a score on a bin's edge always falls in the same bin.
int histogram_bin(double score) {
  long units = std::lround(score * 10000.0);
  long bin = units / (10000 / HISTOGRAM_BINS);
  return static_cast<int>(std::clamp(bin, 0L, static_cast<long>(HISTOGRAM_BINS - 1)));
}

bool same_profile(const Fit& fit, int a, int b) {
  return fit.run.probabilities[a] == fit.run.probabilities[b];
}

}  // namespace

Analysis analyse(const Fit& fit) {
  Analysis analysis;
  try {
    analysis.marginal = companion::run_marginal(fit.study, fit.run);
  } catch (const companion::MarginalInputError& e) {
    analysis.marginal_fault = e.what();
  }
  const size_t k = static_cast<size_t>(fit.study.settings.profiles);
  const size_t cells = fit.study.cells.size();
  std::vector<double> mean(k, 0.0);
  for (size_t t = 0; t < k; ++t) {
    double sum = 0.0;
    for (size_t c = 0; c < cells; ++c) sum += fit.study.cells[c].weight * fit.run.scores[c][t];
    mean[t] = sum / fit.study.total_weight;
  }
  std::vector<int> order(k);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return mean[a] > mean[b]; });
  for (int file_index : order) {
    PureType type;
    type.file_type = file_index + 1;
    type.mean_score = mean[file_index];
    type.histogram.assign(HISTOGRAM_BINS, 0.0);
    analysis.types.push_back(type);
  }

  std::vector<double> dominant(k, 0.0);
  for (size_t c = 0; c < cells; ++c) {
    size_t best = 0;
    for (size_t t = 0; t < k; ++t) {
      double s = analysis.score(fit, c, t);
      if (s > analysis.score(fit, c, best)) best = t;
      analysis.types[t].histogram[histogram_bin(s)] += fit.study.cells[c].weight;
    }
    analysis.cell_dominant.push_back(static_cast<int>(best + 1));
    dominant[best] += fit.study.cells[c].weight;
  }
  for (size_t t = 0; t < k; ++t) analysis.types[t].dominant_share = dominant[t] / fit.study.total_weight;

  // Groups of types whose profiles agree everywhere, as "1, 2 and 3".
  std::vector<bool> grouped(k, false);
  for (size_t a = 0; a < k; ++a) {
    if (grouped[a]) continue;
    std::vector<size_t> group = {a};
    for (size_t b = a + 1; b < k; ++b)
      if (!grouped[b] && same_profile(fit, analysis.types[a].file_type - 1, analysis.types[b].file_type - 1)) {
        grouped[b] = true;
        group.push_back(b);
      }
    if (group.size() < 2) continue;
    std::string types, files;
    for (size_t i = 0; i < group.size(); ++i) {
      const char* joint = i == 0 ? "" : i + 1 == group.size() ? " and " : ", ";
      types += joint + std::to_string(group[i] + 1);
      files += joint + std::to_string(analysis.types[group[i]].file_type);
    }
    analysis.warnings.push_back("pure types " + types + " (file types " + files +
                                ") are identical: start from a file, RANDOM, or use several starts");
  }
  return analysis;
}

double marginal_share(const Fit& fit, size_t j, size_t l) {
  return fit.study.variables[j].level_weights[l] / fit.study.total_weight;
}

// A level no record has (a code between two others) has a share of 0, and
// a probability of 0 is "at least 1.2 times" it; such a level tells nothing
// of the type and is not marked.
bool level_marked(const Fit& fit, const Analysis& analysis, size_t t, size_t j, size_t l) {
  const double p = analysis.probability(fit, t, j, l);
  return p > 0.0 && p >= PROFILE_MARK_RATIO * marginal_share(fit, j, l);
}

}  // namespace report
