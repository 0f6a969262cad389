// The fast kernels: the same sums as the plain ones, over copies of the
// floats laid out as the loops read them, with everything that does not
// depend on the pure type formed once and the K sums carried side by side.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "base/run_state.h"
#include "fit/kernels.h"
#include "fit/thread_pool.h"
#include "fit/workspace.h"

namespace fit {
namespace {

// The laid-out copies live in the fit's workspace: taken in by the update
// before the kernels run, read-only while they do.
void load_levels_into(LevelRows& rows) {
  rows.K = run.settings.profiles;
  const int K = rows.K;
  const int J = run.settings.internal_count;
  rows.first.assign(static_cast<size_t>(J) + 1, 0);
  rows.code_base.assign(static_cast<size_t>(J) + 1, 0);
  int levels = 0;
  for (int j = 1; j <= J; ++j) {
    rows.first[j] = levels;
    rows.code_base[j] = levels - run.level_min[j];
    levels += run.level_count[j];
  }
  rows.values.resize(static_cast<size_t>(levels) * K);
  for (int j = 1; j <= J; ++j)
    for (int l = 1; l <= run.level_count[j]; ++l) {
      float* out = rows.values.data() + (static_cast<size_t>(rows.first[j]) + l - 1) * K;
      for (int k = 1; k <= K; ++k) out[k - 1] = run.lambda[k][j][l];
    }
  if (!rows_read_as_shares()) return;
  rows.shares.resize(rows.values.size());
  std::vector<double>& row = thread_rows().shares;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j) {
      const int L = run.level_count[j];
      row.resize(static_cast<size_t>(L));
      row_shares(run.lambda[k][j] + 1, L, row.data());
      for (int l = 1; l <= L; ++l) rows.shares[(static_cast<size_t>(rows.first[j]) + l - 1) * K + k - 1] = row[l - 1];
    }
}

void load_levels() { load_levels_into(workspace().levels); }
void load_second_levels() { load_levels_into(workspace().second_levels); }

void load_scores() {
  ScoreRows& rows = workspace().scores;
  rows.K = run.settings.profiles;
  rows.C = run.cell_count;
  const int K = rows.K;
  const int C = rows.C;
  const int J = run.settings.internal_count;
  rows.scores.resize((static_cast<size_t>(C) + 1) * K);
  rows.codes.resize((static_cast<size_t>(J) + 1) * (C + 1));
  const bool shares = rows_read_as_shares();
  if (shares) rows.shares.resize((static_cast<size_t>(C) + 1) * K);
  const int chunk = 512;
  for_each_task((C + chunk - 1) / chunk, [&](int task) {
    for (int c = task * chunk + 1; c <= std::min(C, (task + 1) * chunk); ++c) {
      float* out = rows.scores.data() + static_cast<size_t>(c) * K;
      for (int k = 1; k <= K; ++k) out[k - 1] = run.gamma[c][k];
      if (shares) row_shares(run.gamma[c] + 1, K, rows.shares.data() + static_cast<size_t>(c) * K);
      for (int j = 1; j <= J; ++j) rows.codes[static_cast<size_t>(j) * (C + 1) + c] = run.cell_codes[c][j];
    }
  });
}

// Floats widened to double once: the products with them are the same as
// with the floats widened at each use.
struct Wide {
  double values[16];
  Wide(const float* x, int K) {
    for (int m = 0; m < K && m < 16; ++m) values[m] = x[m];
  }
};

// The sum over m = 0..K-1, in order, of w[m] * x[m]; for an N known when
// compiling (N = K) the sum is unrolled, N = 0 takes K as it comes.
template <int N, typename X>
double wide_dot(const double* w, const X* x, int K) {
  const int n = N ? N : K;
  double p = 0.0;
  for (int m = 0; m < n; ++m) p += w[m] * static_cast<double>(x[m]);
  return p;
}

// Calls body(std::integral_constant<int, N>()) with N = K for K = 1..8 and
// N = 0 for any other K, so the loops inside can be unrolled; the body must
// not use Wide for K above 16 (it passes N = 0 and works on the floats).
template <typename Body>
void with_pure_types(int K, Body&& body) {
  switch (K) {
    case 1: return body(std::integral_constant<int, 1>());
    case 2: return body(std::integral_constant<int, 2>());
    case 3: return body(std::integral_constant<int, 3>());
    case 4: return body(std::integral_constant<int, 4>());
    case 5: return body(std::integral_constant<int, 5>());
    case 6: return body(std::integral_constant<int, 6>());
    case 7: return body(std::integral_constant<int, 7>());
    case 8: return body(std::integral_constant<int, 8>());
    default: return body(std::integral_constant<int, 0>());
  }
}

// The answer probabilities of variables first..first+n-1 of cell c into p.
void answer_probabilities(const LevelRows& level_rows, const float* g, int K, const int8_t* codes, int first, int n,
                          double* p) {
  if (K > 16) {
    for (int i = 0; i < n; ++i) p[i] = dot(g, level_rows.row_of_code(first + i, codes[first + i]), K);
    return;
  }
  const Wide wide(g, K);
  with_pure_types(K, [&](auto N) {
    for (int i = 0; i < n; ++i)
      p[i] = wide_dot<N()>(wide.values, level_rows.row_of_code(first + i, codes[first + i]), K);
  });
}

// True when cell c has a missing answer (never without MISSING).
bool cell_has_missing(int c) {
  return run.settings.missing_given && run.cell_answered[c] != run.settings.internal_count;
}

// cell_sum of a cell with missing answers: variable by variable, each
// answered one in order.
double cell_sum_answered(const LevelRows& level_rows, int c, double* probabilities) {
  const int J = run.settings.internal_count;
  const int K = run.settings.profiles;
  const float* g = run.gamma[c] + 1;
  const int8_t* codes = run.cell_codes[c];
  double sum = 0.0;
  for (int j = 1; j <= J; ++j) {
    double p = 0.0;
    if (!is_missing_code(codes[j])) {
      p = dot(g, level_rows.row_of_code(j, codes[j]), K);
      add_log_term(sum, p);
    }
    if (probabilities) probabilities[j] = p;
  }
  return sum;
}

// A cell's scores as shares (row_shares), widened: on the stack up to 16
// pure types, in the thread's own row above.
struct ScoreShares {
  double local[16];
  const double* values;
  ScoreShares(const float* g, int K) {
    double* out = local;
    if (K > 16) {
      std::vector<double>& row = thread_rows().shares;
      row.resize(static_cast<size_t>(K));
      out = row.data();
    }
    row_shares(g, K, out);
    values = out;
  }
};

// cell_sum where the rows are read as shares: the answer probabilities from
// the scores' shares and the probability rows' shares, answered variables
// in order.
double cell_sum_of_shares(const LevelRows& level_rows, int c, double* probabilities) {
  const int J = run.settings.internal_count;
  const int K = run.settings.profiles;
  const ScoreShares g(run.gamma[c] + 1, K);
  const int8_t* codes = run.cell_codes[c];
  const bool missing = cell_has_missing(c);
  double sum = 0.0;
  with_pure_types(K, [&](auto N) {
    for (int j = 1; j <= J; ++j) {
      double p = 0.0;
      if (!(missing && is_missing_code(codes[j]))) {
        p = wide_dot<N()>(g.values, level_rows.share_row_of_code(j, codes[j]), K);
        add_log_term(sum, p);
      }
      if (probabilities) probabilities[j] = p;
    }
  });
  return sum;
}

// The probabilities of a group of variables are formed first, their
// logarithms then added in order: the dot products, independent of each
// other, overlap instead of waiting on the logarithms.
constexpr int GROUP = 16;

double cell_sum_in(const LevelRows& level_rows, int c, double* probabilities) {
  if (rows_read_as_shares()) return cell_sum_of_shares(level_rows, c, probabilities);
  if (cell_has_missing(c)) return cell_sum_answered(level_rows, c, probabilities);
  const int J = run.settings.internal_count;
  const int K = run.settings.profiles;
  const float* g = run.gamma[c] + 1;
  const int8_t* codes = run.cell_codes[c];
  double sum = 0.0;
  double group[GROUP];
  for (int first = 1; first <= J; first += GROUP) {
    const int n = std::min(GROUP, J - first + 1);
    double* p = probabilities ? probabilities + first : group;
    answer_probabilities(level_rows, g, K, codes, first, n, p);
    for (int i = 0; i < n; ++i) add_log_term(sum, p[i]);
  }
  return sum;
}

double cell_sum(int c, double* probabilities) { return cell_sum_in(workspace().levels, c, probabilities); }

// Both tables' sums in one pass over the cell's answers: the cell's scores
// and codes are read once for the two, and each sum takes the same terms in
// the same order as cell_sum under its table alone.
void cell_sums(int c, int which, double* sums) {
  const LevelRows& first_rows = workspace().levels;
  const LevelRows& second_rows = workspace().second_levels;
  if (which != 3 || rows_read_as_shares() || cell_has_missing(c)) {
    if (which & 1) sums[0] = cell_sum_in(first_rows, c, nullptr);
    if (which & 2) sums[1] = cell_sum_in(second_rows, c, nullptr);
    return;
  }
  const int J = run.settings.internal_count;
  const int K = run.settings.profiles;
  const float* g = run.gamma[c] + 1;
  const int8_t* codes = run.cell_codes[c];
  double a = 0.0, b = 0.0;
  double pa[GROUP], pb[GROUP];
  for (int first = 1; first <= J; first += GROUP) {
    const int n = std::min(GROUP, J - first + 1);
    answer_probabilities(first_rows, g, K, codes, first, n, pa);
    answer_probabilities(second_rows, g, K, codes, first, n, pb);
    for (int i = 0; i < n; ++i) add_log_term(a, pa[i]);
    for (int i = 0; i < n; ++i) add_log_term(b, pb[i]);
  }
  sums[0] = a;
  sums[1] = b;
}

// The K numerators of score_step, with K fixed when compiling (N = K) so
// they stay in registers, or as it comes (N = 0). A missing answer has the
// probability 0 there and is passed like any answer not above EPSILON.
template <int N, bool shares>
void score_step_sums(int c, const double* probabilities, const double* g, double* n) {
  const LevelRows& level_rows = workspace().levels;
  const int K = N ? N : run.settings.profiles;
  const int J = run.settings.internal_count;
  const int8_t* codes = run.cell_codes[c];
  double sums[N ? N : 1];
  double* s = N ? sums : n;
  for (int k = 0; k < K; ++k) s[k] = 0.0;
  for (int j = 1; j <= J; ++j) {
    const double p = probabilities[j];
    if (!(p > EPSILON)) continue;
    if constexpr (shares) {
      const double* v = level_rows.share_row_of_code(j, codes[j]);
      for (int k = 0; k < K; ++k) s[k] += g[k] * v[k] / p;
    } else {
      const float* v = level_rows.row_of_code(j, codes[j]);
      for (int k = 0; k < K; ++k) s[k] += g[k] * static_cast<double>(v[k]) / p;
    }
  }
  if (N)
    for (int k = 0; k < K; ++k) n[k] = s[k];
}

// The scores are widened once (the products are the same), or taken as
// shares.
void score_step(int c, const double* probabilities, double* num) {
  const int K = run.settings.profiles;
  if (rows_read_as_shares()) {
    const ScoreShares g(run.gamma[c] + 1, K);
    if (K > 16) return score_step_sums<0, true>(c, probabilities, g.values, num + 1);
    return with_pure_types(K, [&](auto N) { score_step_sums<N(), true>(c, probabilities, g.values, num + 1); });
  }
  if (K > 16) {
    std::vector<double>& wide = thread_rows().wide;
    wide.assign(run.gamma[c] + 1, run.gamma[c] + 1 + K);
    return score_step_sums<0, false>(c, probabilities, wide.data(), num + 1);
  }
  const Wide wide(run.gamma[c] + 1, K);
  with_pure_types(K, [&](auto N) { score_step_sums<N(), false>(c, probabilities, wide.values, num + 1); });
}

void score_gradient(int c, double* grad) {
  const LevelRows& level_rows = workspace().levels;
  const int K = run.settings.profiles;
  double* d = grad + 1;
  const int J = run.settings.internal_count;
  const float* g = run.gamma[c] + 1;
  const int8_t* codes = run.cell_codes[c];
  const bool missing = cell_has_missing(c);
  for (int k = 0; k < K; ++k) d[k] = -static_cast<double>(answered_variables(c));
  for (int j = 1; j <= J; ++j) {
    if (missing && is_missing_code(codes[j])) continue;
    const float* v = level_rows.row_of_code(j, codes[j]);
    const double p = dot(g, v, K);
    if (!(p > EPSILON)) continue;
    for (int k = 0; k < K; ++k) d[k] += static_cast<double>(v[k]) / p;
  }
}

// The sums of level_values for one level with probabilities v (w: v wide,
// or v itself when N = 0 and K is above 16).
template <int N, typename Wide_>
void level_sums(const float* v, const Wide_* w, int own_code, int j, double* n, double* d) {
  const ScoreRows& score_rows = workspace().scores;
  const int K = N ? N : run.settings.profiles;
  const int C = run.cell_count;
  const int8_t* codes = score_rows.codes_of(j);
  const bool missing = run.settings.missing_given;
  for (int c = 1; c <= C; ++c) {
    if (missing && is_missing_code(codes[c])) continue;
    const float* g = score_rows.row(c);
    double q;
    if constexpr (std::is_same_v<Wide_, double>) q = wide_dot<N>(w, g, K);
    else q = dot(g, v, K);
    if (!(q > EPSILON)) continue;
    if (codes[c] == own_code) {
      for (int k = 0; k < K; ++k) {
        const double t = static_cast<double>(g[k]) * static_cast<double>(v[k]) / q;
        d[k] += t;
        n[k] += t;
      }
    } else {
      for (int k = 0; k < K; ++k) d[k] += static_cast<double>(g[k]) * static_cast<double>(v[k]) / q;
    }
  }
}

// q does not depend on the pure type: it is formed once per cell. A q at or
// below EPSILON adds 0, which leaves every sum as it is (a sum that starts
// at +0 is never -0), so such a cell is passed.
void level_values(int j, int l, double* num, double* den) {
  const LevelRows& level_rows = workspace().levels;
  const int K = run.settings.profiles;
  std::fill(num, num + K, 0.0);
  std::fill(den, den + K, 0.0);
  const float* v = level_rows.row(j, l);
  const int own_code = l - 1 + run.level_min[j];
  if (K > 16) return level_sums<0>(v, v, own_code, j, num, den);
  const Wide wide(v, K);
  with_pure_types(K, [&](auto N) { level_sums<N()>(v, wide.values, own_code, j, num, den); });
}

// One pass over the cells with the levels asked for side by side: each
// entry still takes its cells in order. q and 1/q - 1 do not depend on k,
// and gamma x freq does not depend on l: each is formed once per cell.
void level_gradient(int j, int first, int last, int from, int to, float* entries) {
  const LevelRows& level_rows = workspace().levels;
  const ScoreRows& score_rows = workspace().scores;
  const int K = run.settings.profiles;
  const int8_t* codes = score_rows.codes_of(j);
  std::vector<double>& weighted_row = thread_rows().weighted;
  weighted_row.resize(static_cast<size_t>(K));
  double* weighted = weighted_row.data();
  const bool missing = run.settings.missing_given;
  for (int c = from; c <= to; ++c) {
    if (missing && is_missing_code(codes[c])) continue;
    const float* g = score_rows.row(c);
    const double weight = run.cell_weights[c];
    for (int k = 0; k < K; ++k) weighted[k] = static_cast<double>(g[k]) * weight;
    const int own = codes[c] - run.level_min[j] + 1;
    for (int l = first; l <= last; ++l) {
      float* e = entries + static_cast<ptrdiff_t>(l - first) * K;
      if (l == own) {
        const double q = dot(g, level_rows.row(j, l), K);
        if (!(q > EPSILON)) continue;
        const double factor = 1.0 / q - 1.0;
        for (int k = 0; k < K; ++k) e[k] = static_cast<float>(static_cast<double>(e[k]) + weighted[k] * factor);
      } else {
        for (int k = 0; k < K; ++k) e[k] = static_cast<float>(static_cast<double>(e[k]) - weighted[k]);
      }
    }
  }
}

// Calls visit(c) for each cell c = from..to, in order, whose code is `code`:
// the codes are compared eight at a time (on a little-endian machine) (a
// byte of x ^ code is 0 where they match, and the high bit of each such byte
// is set in `zero`), so a level's few cells are found without a branch per
// cell.
template <typename Visit>
void cells_with_code(const int8_t* codes, int from, int to, int code, Visit&& visit) {
  constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t wanted = 0x0101010101010101ULL * static_cast<uint8_t>(code);
  int c = from;
  if constexpr (std::endian::native == std::endian::little)
    for (; c + 7 <= to; c += 8) {
      uint64_t x;
      std::memcpy(&x, codes + c, sizeof x);
      x ^= wanted;
      uint64_t zero = ~(((x & LOW7) + LOW7) | x | LOW7);
      for (; zero != 0; zero &= zero - 1) visit(c + std::countr_zero(zero) / 8);
    }
  for (; c <= to; ++c)
    if (codes[c] == code) visit(c);
}

// One pass over the cells: each cell adds to its own level only (when it is
// one of those asked for), whose probability p is formed once for all pure
// types. One level alone takes only its own cells.
void level_shares(int j, int first, int last, int from, int to, double* num) {
  const LevelRows& level_rows = workspace().levels;
  const ScoreRows& score_rows = workspace().scores;
  const int K = run.settings.profiles;
  const int8_t* codes = score_rows.codes_of(j);
  const bool missing = run.settings.missing_given;
  const int lowest = first - 1 + run.level_min[j], highest = last - 1 + run.level_min[j];
  // The cell's scores and its level's probabilities as the floats stand or
  // as shares.
  auto add_from = [&](int c, const auto* g, const auto* v) {
    double p = 0.0;
    for (int m = 0; m < K; ++m) p += static_cast<double>(g[m]) * static_cast<double>(v[m]);
    if (!(p > EPSILON)) return;
    const double weight = run.cell_weights[c];
    double* n = num + static_cast<ptrdiff_t>(codes[c] - lowest) * K;
    for (int k = 0; k < K; ++k) n[k] += ((weight * static_cast<double>(g[k])) * static_cast<double>(v[k])) / p;
  };
  auto each_cell = [&](auto&& add) {
    if (first == last) {
      if (!(missing && is_missing_code(lowest))) cells_with_code(codes, from, to, lowest, add);
      return;
    }
    for (int c = from; c <= to; ++c)
      if (codes[c] >= lowest && codes[c] <= highest && !(missing && is_missing_code(codes[c]))) add(c);
  };
  if (rows_read_as_shares())
    each_cell([&](int c) { add_from(c, score_rows.share_row(c), level_rows.share_row_of_code(j, codes[c])); });
  else
    each_cell([&](int c) { add_from(c, score_rows.row(c), level_rows.row_of_code(j, codes[c])); });
}

const Kernels FAST = {"fast",       load_levels,    load_scores,  cell_sum,           score_step,
                      score_gradient, level_values, level_gradient, level_shares, load_second_levels,
                      cell_sums};

}  // namespace

const Kernels& fast_kernels() { return FAST; }

}  // namespace fit
