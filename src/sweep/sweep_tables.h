// The sweep's tables, built from the start folders alone (so a sweep run
// here and one run from jobs.txt elsewhere give the same tables): one row
// per start that ran (starts.csv), one row per K (summary.csv, also printed)
// and a link to the best start of every K (best/k3).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/choosing_k.h"
#include "sweep/folders.h"
#include "sweep/inputs.h"

namespace sweep {

struct StartRow {
  const Start* start = nullptr;
  StartResult result;
  std::optional<companion::RunMarginal> marginal;  // the best of each K's, or every finished one's with --marginal all
  std::string marginal_fault;                      // why a start that should have one has none
  // The largest difference of a probability from the best start of its K,
  // once their pure types are matched (companion/matched_types.h); every
  // finished start has one, the best 0.
  std::optional<double> type_difference;
};


struct SummaryRow {
  int K = 0;
  int records = 0, cells = 0;     // of the study: every start reads the same data
  const StartRow* best = nullptr;
  const StartRow* any = nullptr;  // the first start of the K that ran: how the K's starts fit
  int within = 0;                 // starts within 0.01 of the best, the best included, none stopped at the limit
  int replicating = 0;            // of them, those whose types are the best's (SAME_TYPES_DIFFERENCE)
  std::optional<double> largest_type_difference;  // over the starts within 0.01 but the best
  int finished = 0;
  long long parameters = 0;       // of the marginal likelihood: K x sum_j (observed levels - 1) + K
};

struct Tables {
  std::vector<StartRow> starts;   // by K, then start; only starts that ran
  std::vector<SummaryRow> summary;
  int not_run = 0;
  int failed = 0;
  companion::KChoice choice;      // by the lowest BIC on the marginal likelihood
  // How the starts fitted, in words, and where the tolerance and the limit
  // came from: "Starts fitted with scores EM, probabilities EM, ACCELERATE;
  // TOLERANCE 1e-13, ITERATIONS 20000 (both added by qum-sweep --fit em)."
  std::string fit_sentence;
};

// Which starts get a marginal likelihood: the best of each K, or all finished ones.
enum class MarginalStarts { Best, All };

// The marginal likelihood of a finished start, or why it has none.
struct MarginalOutcome {
  std::optional<companion::RunMarginal> marginal;
  std::string fault;
};

// From the start's folder, read as qum reads it there, with the data: the
// same bits on one CPU and on all, in this process or in another.
MarginalOutcome start_marginal(const Start& start, const std::string& control_name);

// The starts of one K whose marginal likelihood the tables take, once all of
// the K's starts have ended: its best (the same the tables choose), or every
// finished one.
std::vector<const Start*> marginal_starts_of(const Plan& plan, int K, const std::string& control_name,
                                             MarginalStarts marginal_starts);

// Marginal likelihoods computed while the sweep ran, by start name.
using ComputedMarginals = std::map<std::string, MarginalOutcome>;

// The tables; a marginal likelihood found in `computed` is taken from there,
// any other is computed here.
Tables build_tables(const Plan& plan, const Inputs& inputs, const std::string& control_name,
                    MarginalStarts marginal_starts = MarginalStarts::Best,
                    const ComputedMarginals* computed = nullptr);

std::string starts_csv(const Plan& plan, const Tables& tables);
std::string summary_csv(const Tables& tables);
// The summary as an aligned text table, then the choice of K in words and
// its warnings.
std::string summary_text(const Tables& tables);

// Writes starts.csv, summary.csv and the best links into the sweep folder.
void write_tables(const Plan& plan, const Tables& tables);

}  // namespace sweep
