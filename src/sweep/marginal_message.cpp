/*
 * Turns a marginal likelihood's outcome into a flat byte string and back. Writer appends each
 * value's raw bytes and puts a length before each text; Reader takes them off in the same order
 * and checks the remaining length first. Both functions must list the same fields with the same
 * types in the same order, and a changed layout needs a new MAGIC.
 */
#include "sweep/marginal_message.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace sweep {

namespace {

// The message's first bytes: a message of another build or a torn one is
// never read as a result.
constexpr char MAGIC[] = "qum-sweep marginal 1";

class Writer {
 public:
  template <typename T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    text_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void put_text(const std::string& text) {
    put<uint64_t>(text.size());
    text_ += text;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Keeps a reference, so the message must outlive it. at_ never passes the end, so the subtractions
// cannot wrap; comparing a length with what remains also avoids an overflowing sum.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}
  template <typename T>
  bool get(T& value) {
    if (text_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, text_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool get_text(std::string& text) {
    uint64_t size = 0;
    if (!get(size) || text_.size() - at_ < size) return false;
    text.assign(text_, at_, size);
    at_ += size;
    return true;
  }
  bool ended() const { return at_ == text_.size(); }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

std::string marginal_message(const MarginalOutcome& outcome) {
  Writer w;
  // Takes 28 bytes: 8 for the length, 20 for the characters. With a fault of 5 characters and no
  // marginal, the message is 28 + 13 + 1 = 42 bytes.
  w.put_text(MAGIC);
  w.put_text(outcome.fault);
  w.put<uint8_t>(outcome.marginal.has_value());
  if (const auto& m = outcome.marginal) {
    const companion::MarginalResult& r = m->result;
    w.put(r.log_likelihood);
    w.put(r.standard_error);
    w.put<uint64_t>(r.alpha.size());
    for (double a : r.alpha) w.put(a);
    w.put<int64_t>(r.alpha_iterations);
    w.put<uint8_t>(r.alpha_converged);
    w.put<int64_t>(r.points);
    w.put<uint8_t>(r.exact);
    w.put(r.seconds);
    w.put<int64_t>(m->parameters);
    w.put(m->aic);
    w.put(m->bic);
  }
  return w.take();
}

std::optional<MarginalOutcome> read_marginal_message(const std::string& message) {
  Reader r(message);
  MarginalOutcome out;
  std::string magic;
  uint8_t has = 0;
  if (!r.get_text(magic) || magic != MAGIC || !r.get_text(out.fault) || !r.get(has) || has > 1) return std::nullopt;
  if (has) {
    companion::RunMarginal m;
    companion::MarginalResult& v = m.result;
    uint64_t K = 0;
    int64_t iterations = 0, points = 0, parameters = 0;
    uint8_t converged = 0, exact = 0;
    // K is limited to 65536 before the resize, so a garbled count cannot ask for huge memory.
    if (!r.get(v.log_likelihood) || !r.get(v.standard_error) || !r.get(K) || K > 1 << 16) return std::nullopt;
    v.alpha.resize(K);
    for (double& a : v.alpha)
      if (!r.get(a)) return std::nullopt;
    if (!r.get(iterations) || !r.get(converged) || !r.get(points) || !r.get(exact) || !r.get(v.seconds) ||
        !r.get(parameters) || !r.get(m.aic) || !r.get(m.bic))
      return std::nullopt;
    v.alpha_iterations = static_cast<int>(iterations);
    v.alpha_converged = converged != 0;
    v.points = points;
    v.exact = exact != 0;
    m.parameters = parameters;
    out.marginal = std::move(m);
  }
  // Leftover bytes mean the layouts differ, so the values already read are dropped.
  if (!r.ended()) return std::nullopt;
  return out;
}

}  // namespace sweep
