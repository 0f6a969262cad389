// The canonical order and the per-type summaries. Every figure comes from
// the numbers as the files print them, summed over cells in cell order, so
// a run whose pure types are numbered differently gives the same figures.
#include "report/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "fit/fit.h"
#include "model/model.h"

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

  // Types whose profiles agree everywhere, in the canonical numbers and the files'.
  const auto file_type = [&](int t) { return analysis.types[static_cast<size_t>(t - 1)].file_type; };
  for (const std::vector<int>& group : identical_groups(static_cast<int>(k), [&](int a, int b) {
         return same_profile(fit, file_type(a) - 1, file_type(b) - 1);
       })) {
    std::vector<int> files;
    for (int t : group) files.push_back(file_type(t));
    analysis.warnings.push_back("pure types " + numbers_text(group) + " (file types " + numbers_text(files) + ") " +
                                IDENTICAL_TYPES_ADVICE);
  }
  return analysis;
}

namespace {

// A difference of two values printed with five decimals, as exact as they are.
double five_decimals(double value) { return std::round(value * 1e5) / 1e5; }

}  // namespace

std::vector<TracePoint> convergence_trace(const Fit& fit) {
  const companion::FinishedRun& run = fit.run;
  const std::vector<companion::IterationLine>& lines = run.log.iterations;
  const double last = run.outer_log_likelihoods.empty() ? run.log.initial_log_likelihood.value_or(0.0)
                                                        : run.outer_log_likelihoods.back();
  std::vector<TracePoint> trace;
  const double start = run.log.initial_log_likelihood.value_or(0.0);
  trace.push_back({0, start, five_decimals(last - start), TRACE_START, ""});
  size_t next = 0;
  for (size_t i = 0; i < run.outer_log_likelihoods.size(); ++i) {
    const int done = static_cast<int>(i) + 1;
    TracePoint point{done, run.outer_log_likelihoods[i], five_decimals(last - run.outer_log_likelihoods[i]), TRACE_OUTER, ""};
    std::vector<TracePoint> undone;
    for (; next < lines.size() && lines[next].outer <= static_cast<int>(i); ++next) {
      const companion::IterationLine& line = lines[next];
      char label[48];
      std::snprintf(label, sizeof label, "%s %d.%03d", line.update.c_str(), line.outer, line.inner);
      if (line.undone) {
        undone.push_back({done, line.log_likelihood, five_decimals(last - line.log_likelihood), TRACE_UNDONE, label});
        continue;
      }
      point.line = label;
      if (line.update == SQUAREM_LABEL)
        point.kind = companion::extrapolation_gained(line) ? TRACE_EXTRAPOLATED : TRACE_NOT_EXTRAPOLATED;
      else
        point.kind = TRACE_OUTER;
    }
    trace.push_back(point);
    trace.insert(trace.end(), undone.begin(), undone.end());
  }
  return trace;
}

FitFacts fit_facts(const Fit& fit) {
  const study::Settings& s = fit.study.settings;
  FitFacts facts;
  const auto update = [](const study::ParameterSetting& p) {
    return p.fit ? std::string(study::update_label(p.update)) : std::string("held (NOFIT)");
  };
  facts.score_update = update(s.scores);
  facts.probability_update = update(s.probabilities);
  facts.acceleration = s.accelerate ? "SQUAREM (ACCELERATE)" : "none";
  facts.tolerance = s.relative_tolerance;
  facts.tolerance_given = s.tolerance.has_value();
  facts.iteration_limit = s.outer_iteration_limit;
  facts.iterations_given = s.iterations.has_value();
  for (const companion::IterationLine& line : fit.run.log.iterations) {
    facts.undone_lines += line.undone;
    if (line.update != SQUAREM_LABEL) continue;
    ++facts.extrapolations;
    facts.extrapolations_gained += companion::extrapolation_gained(line);
  }
  return facts;
}

// Among the records that answer the variable (all of them without MISSING),
// as the probabilities are estimated from them.
double marginal_share(const Fit& fit, size_t j, size_t l) {
  const Variable& v = fit.study.variables[j];
  return v.level_weights[l] / (fit.study.total_weight - v.missing_weight);
}

double missing_share(const Fit& fit, size_t j) {
  return fit.study.variables[j].missing_weight / fit.study.total_weight;
}

// A level no record has (a code between two others) has a share of 0, and
// a probability of 0 is "at least 1.2 times" it; such a level tells nothing
// of the type and is not marked.
bool level_marked(const Fit& fit, const Analysis& analysis, size_t t, size_t j, size_t l) {
  const double p = analysis.probability(fit, t, j, l);
  return p > 0.0 && p >= PROFILE_MARK_RATIO * marginal_share(fit, j, l);
}

}  // namespace report
