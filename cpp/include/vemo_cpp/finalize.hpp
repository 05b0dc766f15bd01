// Options of a full solve and the finalisation pipeline every full solve runs:
// limit band, whole-turn placement, limits, seed ordering, windings, driver.
#pragma once

#include <Eigen/SVD>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace vemo {

// Joint limits; a limit applies only where `present` is set. Value
// initialisation gives zeros and no limit at all.
template <int N>
struct JointLimits {
  JointVec<N> lo = JointVec<N>::Zero();
  JointVec<N> hi = JointVec<N>::Zero();
  std::array<bool, N> present{};
};

// Distance from a seed: largest absolute joint difference, or their
// Euclidean norm.
enum class SeedMetric : std::int32_t {
  WrapLinf = 0,
  WrapL2 = 1,
};

// Options of a full solve, in the order the module fills them.
template <int N>
struct ArtifactParams {
  bool respect_limits = false;
  bool wrap_only = false;  // with respect_limits: wrap by whole turns, never drop
  bool has_seed = false;
  JointVec<N> q_seed = JointVec<N>::Zero();
  SeedMetric seed_metric = SeedMetric::WrapLinf;
  bool has_seed_tolerance = false;
  double seed_tolerance = 0.0;
  int max_solutions = -1;  // negative: no cap
  bool allow_rescue = false;
  int refinement_max_iters = 0;
  bool enumerate_windings = false;
};

// A value within kLimitBand of a limit is that limit; no band ever exceeds
// kBandCap.
inline constexpr double kLimitBand = 1e-9;
inline constexpr double kBandCap = 1e-6;

namespace finalize_detail {

inline constexpr double kPi = detail::kPi;
inline constexpr double kTwoPi = detail::kTwoPi;

// Turn counts farther than this from a value (2^50, shifts of about 7e15 rad)
// count as unbounded: a limit that far away, or an infinite one, leaves the
// range of representatives open on that side.
inline constexpr double kMaxTurnCount = 1125899906842624.0;

inline constexpr double kTwoPiError = detail::kTwoPiError;

// A whole-turn shift whose floating-point error may exceed this changes the
// pose measurably, so the residual is measured again.
inline constexpr double kExactShift = 1e-13;

// Largest number of solutions the winding stages build; beyond it they throw
// std::length_error instead of exhausting memory.
inline constexpr std::size_t kMaxWindingSolutions = std::size_t{1} << 22;

// Keeps a parameter out of template argument deduction, so that lambdas and
// nullptr can be passed where a std::function is expected.
template <typename T>
struct NonDeduced {
  using type = T;
};

// Angle wrap into [-pi, pi); pi and -pi both map to -pi.
inline double wrap_to_pi(double x) { return detail::wrap_angle(x); }

[[noreturn]] inline void throw_too_many_windings() {
  throw std::length_error("winding enumeration would exceed " +
                          std::to_string(kMaxWindingSolutions) +
                          " solutions; cap the solution count or narrow the joint limits");
}

// The same when a seed tolerance asks for every winding within it: capping the
// count does not shrink that set, so the message names what does.
[[noreturn]] inline void throw_too_many_windings_within_tolerance() {
  throw std::length_error("winding enumeration would exceed " +
                          std::to_string(kMaxWindingSolutions) +
                          " solutions within the seed tolerance; narrow the seed tolerance or "
                          "the joint limits");
}

// Listing windings from the smallest needs a lower end to start from.
[[noreturn]] inline void throw_unbounded_windings() {
  throw std::length_error(
      "winding enumeration has no smallest representative: a joint limit is infinite or too far "
      "away; give a seed and a solution cap, or narrow the joint limits");
}

}  // namespace finalize_detail

// Re-measures the residual of solutions a stage really moved, and estimates how
// far a configuration's joint values may lie from an exact root. Points at the
// caller's chain and target (which may be null) and owns nothing but the
// chain's reading for forward kinematics, made on first use (so one object
// serves one thread).
template <int N>
struct Remeasure {
  const JointConsts<N>* consts = nullptr;
  const Pose* target = nullptr;
  mutable std::optional<detail::FkPlan<N>> plan{};

  void operator()(Solution<N>& s, bool moved) const {
    if (moved && target != nullptr && consts != nullptr) {
      s.fk_residual = (pose(s.q) - *target).norm();
    }
  }

  // 10 * residual / smallest singular value of the spatial Jacobian, capped at
  // kBandCap; 0 without a target, the cap at singular or non-finite input.
  double error_band(const JointVec<N>& q) const {
    if (target == nullptr || consts == nullptr) return 0.0;
    const detail::FkPlan<N>& p = reading();
    detail::JointSinCos<N> sc;
    sc.update(consts->type, q);
    Pose t_q;
    // The Jacobian's products give fk's pose on the way.
    const Eigen::Matrix<double, 6, N> J = detail::spatial_jacobian_planned<N>(p, q, sc, &t_q);
    const double r = (t_q - *target).norm();
    // The SVD leaves its values unset on non-finite input.
    if (!J.allFinite()) return kBandCap;
    const Eigen::JacobiSVD<Eigen::Matrix<double, 6, N>> svd(J);
    const double s = svd.singularValues()(5);
    if (!(s > 0.0)) return kBandCap;
    const double b = 10.0 * r / s;
    if (std::isnan(b)) return kBandCap;
    return std::min(b, kBandCap);
  }

 private:
  const detail::FkPlan<N>& reading() const {
    if (!plan || plan->chain != consts) plan = detail::fk_plan<N>(*consts);
    return *plan;
  }

  // fk(*consts, q), to the bit.
  Pose pose(const JointVec<N>& q) const { return detail::fk_planned<N>(reading(), q); }
};

// The error band of one solution, computed on first use and then cached: a
// stage builds one per solution before it edits any value.
template <int N>
class LazyBand {
 public:
  LazyBand(const Remeasure<N>& rm, const JointVec<N>& q) : rm_(rm), q_(q) {}

  double operator()() const {
    if (!value_) value_ = rm_.error_band(q_);
    return *value_;
  }

 private:
  const Remeasure<N>& rm_;
  JointVec<N> q_;
  mutable std::optional<double> value_;
};

// Places v onto [lo, hi]: within 1e-9 of a limit it becomes that limit; up to
// 1e-6 outside it is accepted (and snapped) only when the band reaches it; a
// NaN or anything farther out gives an empty result. The band is evaluated
// only for values between 1e-9 and 1e-6 outside.
template <typename Band>
std::optional<double> onto_limits(double v, double lo, double hi, const Band& band) {
  if (std::isnan(v)) return std::nullopt;
  const double out = std::max(v - hi, lo - v);
  double b = kLimitBand;
  if (out > 1e-9 && out <= 1e-6) {
    const double wide = band();
    if (wide > b) b = wide;
  }
  if (v < lo - b || v > hi + b) return std::nullopt;
  if (v - lo <= 1e-9) return lo;
  if (hi - v <= 1e-9) return hi;
  return v;
}

// True when replacing old_v by new_v is more than a whole-turn shift: a
// change other than a whole number of turns, or a shift by so many turns, or
// of values so large, that its floating-point error (kTwoPi is a rounded 2 pi,
// and the sum rounds) may exceed kExactShift.
inline bool is_move(double old_v, double new_v) {
  using finalize_detail::kTwoPi;
  const double turns = detail::round_nearest((new_v - old_v) / kTwoPi);
  const double shifted = old_v + turns * kTwoPi;
  if (!(shifted == new_v)) return true;
  if (turns == 0.0) return false;
  const double err = std::abs(turns) * finalize_detail::kTwoPiError +
                     (std::abs(old_v) + std::abs(new_v)) * 0x1p-52;
  return !(err <= finalize_detail::kExactShift);
}

namespace finalize_detail {

// The whole-turn representatives q + k kTwoPi of q placed into [lo, hi] with
// onto_limits and a band, in closed form: the turn counts k_first .. k_last
// (doubles, -inf or +inf where the range is unbounded) are those that fit,
// which form one run because placement accepts an interval of values. Only
// the ends are placed (and may be snapped onto a limit); every value between
// lies more than a turn inside. An empty range stands for the single value q,
// as in winding_reps.
template <typename Band>
struct TurnRange {
  double q = 0.0, lo = 0.0, hi = 0.0;
  double k_first = 1.0, k_last = 0.0;  // empty
  double v_first = 0.0, v_last = 0.0;  // placed values at the ends

  bool empty() const { return !(k_first <= k_last); }
  bool bounded_below() const { return empty() || std::isfinite(k_first); }
  // Number of representatives (1 when empty: q itself); inf when unbounded.
  double size() const { return empty() ? 1.0 : k_last - k_first + 1.0; }
  double value(double k) const {
    if (k == k_first) return v_first;
    if (k == k_last) return v_last;
    return q + k * kTwoPi;
  }
  // The i-th representative in ascending order (requires bounded_below()).
  double at(double i) const { return empty() ? q : value(k_first + i); }

  // Turn count of the representative nearest target, the smaller value on a
  // tie (the first in ascending order); for an empty range not meaningful.
  double nearest_turn(double target) const {
    double k0 = detail::round_nearest((target - q) / kTwoPi);
    if (std::isnan(k0)) k0 = std::isfinite(k_first) ? k_first : 0.0;
    k0 = std::min(std::max(k0, k_first), k_last);
    double best = k0;
    double best_d = INFINITY;
    for (double k = k0 - 1.0; k <= k0 + 1.0; k += 1.0) {
      if (k < k_first || k > k_last) continue;
      const double d = std::abs(value(k) - target);
      if (d < best_d) {
        best_d = d;
        best = k;
      }
    }
    return best;
  }
};

template <typename Band>
TurnRange<Band> turn_range(double q, double lo, double hi, const Band& band) {
  TurnRange<Band> r;
  r.q = q;
  r.lo = lo;
  r.hi = hi;
  // A value beyond the turn bound has no exact whole-turn shifts at all.
  if (!(std::abs(q) <= kMaxTurnCount) || std::isnan(lo) || std::isnan(hi) || lo == INFINITY ||
      hi == -INFINITY) {
    return r;
  }
  // One turn beyond each end, so that a shift just outside a limit but within
  // the band is seen.
  const double k_lo = std::ceil((lo - q) / kTwoPi) - 1.0;
  const double k_hi = std::floor((hi - q) / kTwoPi) + 1.0;
  if (!(k_lo <= k_hi)) return r;
  const auto place = [&](double k) { return onto_limits(q + k * kTwoPi, lo, hi, band); };
  // Mathematically the second count from each end fits whenever any does; a
  // few more steps absorb the rounding of large values.
  constexpr double kScan = 3.0;
  double k_first = -INFINITY, v_first = 0.0;
  if (k_lo >= -kMaxTurnCount) {
    bool found = false;
    for (double k = k_lo; k <= std::min(k_lo + kScan, k_hi); k += 1.0) {
      if (const auto v = place(k)) {
        k_first = k;
        v_first = *v;
        found = true;
        break;
      }
    }
    if (!found) return r;
  }
  double k_last = INFINITY, v_last = 0.0;
  if (k_hi <= kMaxTurnCount) {
    bool found = false;
    for (double k = k_hi; k >= std::max(k_hi - kScan, k_first); k -= 1.0) {
      if (k == k_first) {  // already placed
        k_last = k;
        v_last = v_first;
        found = true;
        break;
      }
      if (const auto v = place(k)) {
        k_last = k;
        v_last = *v;
        found = true;
        break;
      }
    }
    if (!found) return r;
  }
  if (!std::isfinite(k_first)) v_first = -INFINITY;  // never read: value() of a finite k
  if (!std::isfinite(k_last)) v_last = INFINITY;
  r.k_first = k_first;
  r.k_last = k_last;
  r.v_first = v_first;
  r.v_last = v_last;
  return r;
}

}  // namespace finalize_detail

// The whole-turn shifts of q placed into [lo, hi], ascending; {q} itself when
// none fits. The turn counts run one beyond each end, so that a shift just
// outside a limit but within the band is kept. Throws std::length_error when
// there are more than kMaxWindingSolutions of them (or infinitely many), rather
// than return a part of them.
template <typename Band>
std::vector<double> winding_reps(double q, double lo, double hi, const Band& band) {
  const auto r = finalize_detail::turn_range(q, lo, hi, band);
  const double n = r.size();
  if (!(n <= static_cast<double>(finalize_detail::kMaxWindingSolutions))) {
    finalize_detail::throw_too_many_windings();
  }
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (double i = 0.0; i < n; i += 1.0) out.push_back(r.at(i));
  return out;
}

// The band of the three-argument winding_reps: never widens beyond kLimitBand.
struct FixedBand {
  double operator()() const { return 0.0; }
};

// The same with a band that never widens beyond kLimitBand.
inline std::vector<double> winding_reps(double q, double lo, double hi) {
  return winding_reps(q, lo, hi, FixedBand{});
}

namespace finalize_detail {

// Distance of q from the nearest point pi + 2*pi*k of the cut.
inline double pi_class_offset(double q) { return std::abs(std::abs(wrap_to_pi(q)) - kPi); }

// A limited joint counts as on the cut when its offset is at most 1e-14, or at
// most the solution's raw error band (never beyond kBandCap).
template <typename Band>
bool at_cut(double offset, const Band& band) {
  if (offset <= 1e-14) return true;
  if (!(offset <= kBandCap)) return false;
  return offset <= band();
}

}  // namespace finalize_detail

// Gives revolute values on the +-pi cut one fixed value: continuous joints end
// in (-pi, pi] (exactly pi within 1e-9 of the cut); a limited joint whose range
// holds two or more cut points is moved onto the cut point nearest pi when it
// lies on the cut within its error band. Count and order are unchanged.
template <int N>
std::vector<Solution<N>> canonicalize_representatives(std::vector<Solution<N>> sols,
                                                      const JointConsts<N>& consts,
                                                      const JointLimits<N>& lim,
                                                      const Remeasure<N>& remeasure) {
  using finalize_detail::kPi;
  using finalize_detail::kTwoPi;
  std::array<bool, N> active{};
  std::array<bool, N> continuous{};
  std::array<double, N> pi_rep{};
  bool any = false;
  bool any_limited = false;
  for (int i = 0; i < N; ++i) {
    if (consts.type[i] != JointType::Revolute) continue;
    if (!lim.present[i]) {
      continuous[i] = active[i] = true;
      any = true;
      continue;
    }
    // Two cut points a turn apart need a range of about a turn: narrower
    // ranges (and NaN limits) hold at most one, which is already unique.
    if (!(lim.hi[i] - lim.lo[i] >= kTwoPi - 1e-6)) continue;
    // The cut points inside the limits, counted in closed form.
    const FixedBand fixed;
    const auto reps = finalize_detail::turn_range(kPi, lim.lo[i], lim.hi[i], fixed);
    if (reps.empty() || reps.size() < 2.0) continue;  // a single cut point is already unique
    pi_rep[i] = reps.value(reps.nearest_turn(kPi));
    active[i] = true;
    any = true;
    any_limited = true;
  }
  if (!any) return sols;

  for (auto& sol : sols) {
    // Most solutions have every continuous joint well inside (-pi, pi) and
    // nothing else to look at: one branch-free pass tells.
    if (!any_limited) {
      int out = 0;
      for (int i = 0; i < N; ++i) {
        out |= static_cast<int>(continuous[i]) & static_cast<int>(!(std::abs(sol.q[i]) < kPi - 1e-9));
      }
      if (out == 0) continue;
    }
    bool moved = false;
    const LazyBand<N> band(remeasure, sol.q);
    for (int i = 0; i < N; ++i) {
      if (!active[i]) continue;
      const double qi = sol.q[i];
      if (continuous[i]) {
        if (qi > -kPi + 1e-9 && qi < kPi - 1e-9) continue;
        if (finalize_detail::pi_class_offset(qi) <= kLimitBand) {
          if (is_move(qi, kPi)) moved = true;
          sol.q[i] = kPi;
        } else {
          sol.q[i] = finalize_detail::wrap_to_pi(qi);
          // The wrap rounds apart from the exact shift by whole kTwoPi turns
          // by an ulp or so: the residual holds unless that error or the
          // shift's may exceed kExactShift (values far out).
          const double turns = detail::round_nearest((sol.q[i] - qi) / kTwoPi);
          const double err = std::abs(sol.q[i] - (qi + turns * kTwoPi)) +
                             std::abs(turns) * finalize_detail::kTwoPiError +
                             (std::abs(qi) + std::abs(sol.q[i])) * 0x1p-52;
          if (!(err <= finalize_detail::kExactShift)) moved = true;
        }
      } else {
        if (!finalize_detail::at_cut(finalize_detail::pi_class_offset(qi), band)) continue;
        double w = qi + detail::round_nearest((pi_rep[i] - qi) / kTwoPi) * kTwoPi;
        if (w > lim.hi[i]) {
          w = lim.hi[i];
          if (is_move(qi, w)) moved = true;
        } else if (w < lim.lo[i]) {
          w = lim.lo[i];
          if (is_move(qi, w)) moved = true;
        }
        sol.q[i] = w;
      }
    }
    if (moved) remeasure(sol, true);
  }
  return sols;
}

// Moves each limited revolute joint into its limits by the first whole turn of
// 0, +1, -1, +2, -2 that fits; a joint no such turn fits keeps its value. Never
// drops a solution.
template <int N>
std::vector<Solution<N>> wrap_to_limits(std::vector<Solution<N>> sols,
                                        const JointConsts<N>& consts, const JointLimits<N>& lim,
                                        const Remeasure<N>& remeasure) {
  using finalize_detail::kTwoPi;
  static constexpr std::array<int, 5> kWrapOrder{0, +1, -1, +2, -2};
  for (Solution<N>& s : sols) {
    bool moved = false;
    const LazyBand<N> band(remeasure, s.q);
    for (int i = 0; i < N; ++i) {
      if (!lim.present[i] || consts.type[i] != JointType::Revolute) continue;
      const double qi = s.q[i];
      // More than the band inside: the turn 0 fits and places it unchanged.
      if (qi - lim.lo[i] > kLimitBand && lim.hi[i] - qi > kLimitBand) continue;
      for (const int k : kWrapOrder) {
        const double cand = qi + k * kTwoPi;
        if (const auto v = onto_limits(cand, lim.lo[i], lim.hi[i], band)) {
          if (is_move(qi, *v)) moved = true;  // snapped onto a limit, or a far shift
          s.q[i] = *v;
          break;
        }
      }
    }
    if (moved) remeasure(s, true);
  }
  return sols;
}

// Drops every solution with a limited joint (of any type) outside its limits
// and snaps values within the band onto the limit.
template <int N>
std::vector<Solution<N>> apply_respect_limits(std::vector<Solution<N>> sols,
                                              const JointLimits<N>& lim,
                                              const Remeasure<N>& remeasure) {
  // Kept solutions move up in place, in order.
  std::size_t kept = 0;
  for (std::size_t n = 0; n < sols.size(); ++n) {
    Solution<N>& s = sols[n];
    bool moved = false;
    bool inside = true;
    const LazyBand<N> band(remeasure, s.q);
    for (int i = 0; i < N && inside; ++i) {
      if (!lim.present[i]) continue;
      // More than the band inside: placed unchanged.
      if (s.q[i] - lim.lo[i] > kLimitBand && lim.hi[i] - s.q[i] > kLimitBand) continue;
      const auto v = onto_limits(s.q[i], lim.lo[i], lim.hi[i], band);
      if (!v) {
        inside = false;
        break;
      }
      if (*v != s.q[i]) moved = true;
      s.q[i] = *v;
    }
    if (!inside) continue;
    if (moved) remeasure(s, true);
    if (kept != n) sols[kept] = s;
    ++kept;
  }
  sols.resize(kept);
  return sols;
}

namespace finalize_detail {

// Signed per-joint distances from the seed; only a revolute joint without a
// limit is compared modulo whole turns (a prismatic difference is a length).
template <int N>
JointVec<N> seed_deltas(const JointVec<N>& q, const JointConsts<N>& consts,
                        const JointLimits<N>& lim, const JointVec<N>& seed) {
  JointVec<N> d;
  for (int i = 0; i < N; ++i) {
    d[i] = q[i] - seed[i];
    if (consts.type[i] == JointType::Revolute && !lim.present[i]) d[i] = wrap_to_pi(d[i]);
  }
  return d;
}

template <int N>
double aggregate(const JointVec<N>& deltas, SeedMetric metric) {
  if (metric == SeedMetric::WrapL2) {
    double s = 0.0;
    for (int i = 0; i < N; ++i) s += deltas[i] * deltas[i];
    return std::sqrt(s);
  }
  double m = 0.0;
  for (int i = 0; i < N; ++i) {
    const double a = std::abs(deltas[i]);
    if (a > m) m = a;
  }
  return m;
}

// Whole number of 1e-9 units, so that keys closer than about 0.5e-9 compare equal.
inline double snap(double x) { return detail::round_nearest(x / 1e-9); }

// A snapped key entry; a NaN ranks as infinitely far, which keeps the key
// order a strict weak order (sorts on NaN-carrying keys are otherwise undefined).
inline double key_entry(double x) {
  const double s = snap(x);
  return std::isnan(s) ? std::numeric_limits<double>::infinity() : s;
}

// The absolute deltas, non-increasing (a NaN first), each made a key entry.
template <int N>
JointVec<N> sorted_abs_desc(const JointVec<N>& deltas) {
  JointVec<N> desc = deltas.cwiseAbs();
  std::sort(desc.data(), desc.data() + N, [](double a, double b) {
    return a > b || (std::isnan(a) && !std::isnan(b));
  });
  for (int i = 0; i < N; ++i) desc[i] = key_entry(desc[i]);
  return desc;
}

// Ranking of one solution against the seed: snapped aggregate, snapped absolute
// deltas in non-increasing order, snapped joint values.
template <int N>
struct RankKey {
  double agg = 0.0;
  JointVec<N> desc = JointVec<N>::Zero();
  JointVec<N> q = JointVec<N>::Zero();

  bool operator<(const RankKey& o) const {
    if (agg != o.agg) return agg < o.agg;
    for (int i = 0; i < N; ++i) {
      if (desc[i] != o.desc[i]) return desc[i] < o.desc[i];
    }
    for (int i = 0; i < N; ++i) {
      if (q[i] != o.q[i]) return q[i] < o.q[i];
    }
    return false;
  }
};

template <int N>
RankKey<N> rank_key(const JointVec<N>& q, const JointVec<N>& deltas, SeedMetric metric) {
  RankKey<N> k;
  k.agg = key_entry(aggregate<N>(deltas, metric));
  k.desc = sorted_abs_desc<N>(deltas);
  for (int i = 0; i < N; ++i) k.q[i] = key_entry(q[i]);
  return k;
}

// Key of a node of the winding lattice: the leading fields of RankKey.
template <int N>
struct LatticeKey {
  double agg = 0.0;
  JointVec<N> desc = JointVec<N>::Zero();

  bool operator<(const LatticeKey& o) const {
    if (agg != o.agg) return agg < o.agg;
    for (int i = 0; i < N; ++i) {
      if (desc[i] != o.desc[i]) return desc[i] < o.desc[i];
    }
    return false;
  }
  bool operator>(const LatticeKey& o) const { return o < *this; }
};

}  // namespace finalize_detail

// Moves every revolute joint by whole turns towards the seed: continuous joints
// and values outside their limits by the nearest turn; limited joints within
// their limits (unless continuous_only) to the in-limit representative nearest
// the seed. Residuals are refreshed only where a value was snapped.
template <int N>
std::vector<Solution<N>> rewrap_to_seed(std::vector<Solution<N>> sols, const JointConsts<N>& consts,
                                        const JointLimits<N>& lim, const JointVec<N>& seed,
                                        bool continuous_only, const Remeasure<N>& remeasure) {
  using finalize_detail::kTwoPi;
  for (auto& sol : sols) {
    bool moved = false;
    const LazyBand<N> band(remeasure, sol.q);
    for (int i = 0; i < N; ++i) {
      if (consts.type[i] == JointType::Prismatic) continue;
      const double qi = sol.q[i];
      const double si = seed[i];
      if (!lim.present[i] || qi < lim.lo[i] || qi > lim.hi[i]) {
        // Within 3 of the seed the nearest turn is none, and a nonzero value
        // stays what it is (a zero may change its sign below).
        if (std::abs(si - qi) < 3.0 && qi != 0.0) continue;
        const double turns = detail::round_nearest((si - qi) / kTwoPi);
        sol.q[i] = qi + turns * kTwoPi;
        // A seed far away shifts by turns that are no longer exact.
        if (turns != 0.0 && is_move(qi, sol.q[i])) moved = true;
        continue;
      }
      if (continuous_only) continue;
      // More than the band inside a range too narrow for a second
      // representative (even one the error band reaches): qi is the only one.
      if (lim.hi[i] - lim.lo[i] < kTwoPi - 4.0 * kBandCap && qi - lim.lo[i] > kLimitBand &&
          lim.hi[i] - qi > kLimitBand) {
        continue;
      }
      // The in-limit representative nearest the seed (the smaller on a tie),
      // placed in closed form however many turns the limits span.
      const auto reps = finalize_detail::turn_range(qi, lim.lo[i], lim.hi[i], band);
      const double best = reps.empty() ? qi : reps.value(reps.nearest_turn(si));
      if (is_move(qi, best)) moved = true;
      sol.q[i] = best;
    }
    remeasure(sol, moved);
  }
  return sols;
}

// The solutions whose every seed delta is within tol (a NaN delta is not).
template <int N>
std::vector<Solution<N>> within_seed_tolerance(const std::vector<Solution<N>>& sols,
                                               const JointConsts<N>& consts,
                                               const JointLimits<N>& lim, const JointVec<N>& seed,
                                               double tol) {
  std::vector<Solution<N>> out;
  for (const auto& sol : sols) {
    const JointVec<N> d = finalize_detail::seed_deltas<N>(sol.q, consts, lim, seed);
    bool keep = true;
    for (int i = 0; i < N; ++i) {
      if (!(std::abs(d[i]) <= tol)) keep = false;
    }
    if (keep) out.push_back(sol);
  }
  return out;
}

// The solutions, unchanged, stably sorted by their rank key against the seed.
// The key is built field by field as comparisons need it: solutions mostly
// differ in their aggregate distance, and those that tie on it (a joint
// shared by several solutions holding the largest delta) mostly in their
// sorted deltas.
template <int N>
std::vector<Solution<N>> nearest_to_seed(std::vector<Solution<N>> sols, const JointConsts<N>& consts,
                                         const JointLimits<N>& lim, const JointVec<N>& seed,
                                         SeedMetric metric) {
  struct Entry {
    JointVec<N> d;     // seed deltas
    double agg;        // the key's fields, as rank_key builds them
    JointVec<N> desc;  // set once has_desc
    JointVec<N> q;     // set once has_q
    bool has_desc;
    bool has_q;
  };
  const std::size_t n = sols.size();
  if (n < 2) return sols;
  // A full solve's handful lives on the stack.
  constexpr std::size_t kSmall = 32;
  constexpr std::uint32_t kPlaced = std::numeric_limits<std::uint32_t>::max();
  std::array<std::uint32_t, kSmall> small_order;
  std::array<Entry, kSmall> small_entries;
  std::vector<std::uint32_t> large_order;
  std::vector<Entry> large_entries;
  std::uint32_t* order = small_order.data();
  Entry* e = small_entries.data();
  if (n > kSmall) {
    large_order.resize(n);
    large_entries.resize(n);
    order = large_order.data();
    e = large_entries.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    e[i].d = finalize_detail::seed_deltas<N>(sols[i].q, consts, lim, seed);
    e[i].agg = finalize_detail::key_entry(finalize_detail::aggregate<N>(e[i].d, metric));
    e[i].has_desc = e[i].has_q = false;
    order[i] = static_cast<std::uint32_t>(i);
  }
  const auto desc = [&](std::uint32_t i) -> const JointVec<N>& {
    if (!e[i].has_desc) {
      e[i].desc = finalize_detail::sorted_abs_desc<N>(e[i].d);
      e[i].has_desc = true;
    }
    return e[i].desc;
  };
  const auto q_key = [&](std::uint32_t i) -> const JointVec<N>& {
    if (!e[i].has_q) {
      for (int j = 0; j < N; ++j) e[i].q[j] = finalize_detail::key_entry(sols[i].q[j]);
      e[i].has_q = true;
    }
    return e[i].q;
  };
  // RankKey's order.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (e[a].agg != e[b].agg) return e[a].agg < e[b].agg;
    const JointVec<N>& da = desc(a);
    const JointVec<N>& db = desc(b);
    for (int j = 0; j < N; ++j) {
      if (da[j] != db[j]) return da[j] < db[j];
    }
    const JointVec<N>& qa = q_key(a);
    const JointVec<N>& qb = q_key(b);
    for (int j = 0; j < N; ++j) {
      if (qa[j] != qb[j]) return qa[j] < qb[j];
    }
    return false;
  };
  if (n <= kSmall) {
    // Insertion keeps equal keys in order, as the stable sort does, without
    // the sort's buffer.
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && before(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order, order + n, before);
  }
  // Position i takes solution order[i], cycle by cycle in place.
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == i || order[i] == kPlaced) continue;
    Solution<N> held = std::move(sols[i]);
    std::size_t j = i;
    while (true) {
      const std::size_t from = order[j];
      order[j] = kPlaced;
      if (from == i) {
        sols[j] = std::move(held);
        break;
      }
      sols[j] = std::move(sols[from]);
      j = from;
    }
  }
  return sols;
}

// A revolute joint whose limit range exceeds one turn (plus 1e-9).
struct WindingJoint {
  int idx = 0;
  double lo = 0.0;
  double hi = 0.0;
};

template <int N>
std::vector<WindingJoint> winding_joints(const JointConsts<N>& consts, const JointLimits<N>& lim) {
  std::vector<WindingJoint> wind;
  for (int i = 0; i < N; ++i) {
    if (consts.type[i] == JointType::Revolute && lim.present[i] &&
        lim.hi[i] - lim.lo[i] > finalize_detail::kTwoPi + 1e-9) {
      wind.push_back({i, lim.lo[i], lim.hi[i]});
    }
  }
  return wind;
}

namespace finalize_detail {

// The seed and tolerance of a winding expansion that keeps only what the
// tolerance filter would keep.
template <int N>
struct SeedWindow {
  const JointConsts<N>& consts;
  const JointLimits<N>& lim;
  const JointVec<N>& seed;
  double tol = 0.0;
};

// First index i in [0, n) of a non-decreasing sequence with past(i), else n.
template <typename Past>
double first_past(double n, const Past& past) {
  double a = 0.0, b = n;
  while (a < b) {
    const double mid = a + std::floor((b - a) / 2.0);
    if (past(mid)) {
      b = mid;
    } else {
      a = mid + 1.0;
    }
  }
  return a;
}

// The run [first, first + count) of r's representatives (in ascending order)
// whose distance from seed is at most tol, by the tolerance filter's own test
// |v - seed| <= tol: values ascend, so the run is contiguous and two bisections
// find it. count is 0 when none passes and infinite when the run has no end.
template <typename Range>
std::pair<double, double> tolerance_run(const Range& r, double seed, double tol) {
  if (!(tol >= 0.0)) return {0.0, 0.0};  // a negative or NaN tolerance passes nothing
  double n = r.size();
  if (!std::isfinite(n)) {
    // Unbounded above: past the index where the values exceed seed + tol
    // nothing passes; an end beyond exact index arithmetic counts as none.
    const double end = std::ceil((seed + tol - r.at(0.0)) / kTwoPi) + 2.0;
    if (!(end <= 0x1p52)) return {0.0, INFINITY};
    n = std::max(end, 1.0);
  }
  const double first = first_past(n, [&](double i) { return r.at(i) - seed >= -tol; });
  const double stop = first_past(n, [&](double i) { return r.at(i) - seed > tol; });
  return {first, std::max(stop - first, 0.0)};
}

// expand_windings, and with a seed window only the combinations the tolerance
// filter keeps (in the same order): a source whose other joints fail it yields
// none, and each winding joint runs over its representatives within the
// tolerance alone, so the count is that of the result.
template <int N>
std::vector<Solution<N>> expand_windings_in(const std::vector<Solution<N>>& sols,
                                            const std::vector<WindingJoint>& wind, int limit,
                                            const Remeasure<N>& remeasure,
                                            const SeedWindow<N>* window) {
  using Range = TurnRange<LazyBand<N>>;
  if (wind.empty()) return sols;
  const std::size_t m = wind.size();
  const double cap = limit >= 0 ? std::max(1.0, static_cast<double>(limit))
                                : std::numeric_limits<double>::infinity();

  // The representatives of every source that will be reached, and the size of
  // the result (as a double, which cannot overflow), before building anything.
  // At most one winding joint per joint (as winding_joints lists them):
  // per-source rows of fixed size, so that the tables take one allocation
  // each however many sources there are.
  if (m > static_cast<std::size_t>(N)) {
    throw std::invalid_argument("winding enumeration takes at most one entry per joint");
  }
  struct Row {
    std::array<Range, N> o;
    std::array<std::pair<double, double>, N> run;  // (first, count) per joint
    std::size_t source;
  };
  std::vector<Row> rows;
  rows.reserve(sols.size());
  std::array<bool, N> winding{};
  for (const WindingJoint& w : wind) winding[static_cast<std::size_t>(w.idx)] = true;
  double total = 0.0;
  for (std::size_t s = 0; s < sols.size(); ++s) {
    if (total >= cap) break;
    const Solution<N>& sol = sols[s];
    const LazyBand<N> band(remeasure, sol.q);
    Row row;
    auto& o = row.o;
    auto& run = row.run;
    double count = 1.0;
    for (std::size_t t = 0; t < m; ++t) {
      o[t] = turn_range(sol.q[wind[t].idx], wind[t].lo, wind[t].hi, band);
      if (!o[t].bounded_below()) throw_unbounded_windings();
      run[t] = {0.0, o[t].size()};
    }
    if (window != nullptr) {
      const JointVec<N> d = seed_deltas<N>(sol.q, window->consts, window->lim, window->seed);
      bool keep = true;
      for (int i = 0; i < N; ++i) {
        if (!winding[static_cast<std::size_t>(i)] && !(std::abs(d[i]) <= window->tol)) {
          keep = false;
        }
      }
      for (std::size_t t = 0; t < m && keep; ++t) {
        run[t] = tolerance_run(o[t], window->seed[wind[t].idx], window->tol);
        if (!(run[t].second > 0.0)) keep = false;
      }
      if (!keep) continue;
    }
    for (std::size_t t = 0; t < m; ++t) count *= run[t].second;
    total += count;
    row.source = s;
    rows.push_back(row);
  }
  const double produced = std::min(total, cap);
  if (!(produced <= static_cast<double>(kMaxWindingSolutions))) {
    if (window != nullptr) throw_too_many_windings_within_tolerance();
    throw_too_many_windings();
  }

  std::vector<Solution<N>> out;
  out.reserve(static_cast<std::size_t>(produced));
  std::array<double, N> pos{};
  for (const Row& row : rows) {
    const Solution<N>& src = sols[row.source];
    const auto& o = row.o;
    const auto& run = row.run;
    pos.fill(0.0);
    while (true) {
      Solution<N> c = src;
      bool moved = false;
      for (std::size_t t = 0; t < m; ++t) {
        const int j = wind[t].idx;
        const double v = o[t].at(run[t].first + pos[t]);
        if (is_move(src.q[j], v)) moved = true;
        c.q[j] = v;
      }
      remeasure(c, moved);
      out.push_back(c);
      if (limit >= 0 && out.size() >= static_cast<std::size_t>(limit)) return out;
      // Advance the odometer, the last joint fastest; done once all wrapped.
      bool done = true;
      for (std::size_t t = m; t-- > 0;) {
        pos[t] += 1.0;
        if (pos[t] < run[t].second) {
          done = false;
          break;
        }
        pos[t] = 0.0;
      }
      if (done) break;
    }
  }
  return out;
}

}  // namespace finalize_detail

// Every combination of in-limit windings of every solution: sources in order,
// the last winding joint varying fastest, values ascending. A limit >= 0 stops
// after that many solutions (at least one). The size of the result is counted
// in closed form first: it throws std::length_error, before building anything,
// rather than build more than kMaxWindingSolutions (or start from a smallest
// representative that does not exist).
template <int N>
std::vector<Solution<N>> expand_windings(const std::vector<Solution<N>>& sols,
                                         const std::vector<WindingJoint>& wind, int limit,
                                         const Remeasure<N>& remeasure) {
  return finalize_detail::expand_windings_in<N>(sols, wind, limit, remeasure, nullptr);
}

// The combinations of expand_windings(sols, wind, -1, remeasure) that
// within_seed_tolerance(., consts, lim, seed, tol) keeps, in the same order,
// built without the others: the count that is checked against
// kMaxWindingSolutions is that of the result, so a tolerance a few turns wide
// stays cheap on limits spanning any number of turns.
template <int N>
std::vector<Solution<N>> expand_windings_within(const std::vector<Solution<N>>& sols,
                                                const std::vector<WindingJoint>& wind,
                                                const JointConsts<N>& consts,
                                                const JointLimits<N>& lim,
                                                const JointVec<N>& seed, double tol,
                                                const Remeasure<N>& remeasure) {
  const finalize_detail::SeedWindow<N> window{consts, lim, seed, tol};
  return finalize_detail::expand_windings_in<N>(sols, wind, -1, remeasure, &window);
}

namespace finalize_detail {

// The first `len` rungs of a winding joint's ladder: its representatives by
// distance from the seed value, the smaller value first on a tie. They are
// taken outwards from the representative nearest the seed, so a range of any
// width costs only the rungs taken.
// They are appended to `ladder` (a buffer the caller reuses), which is
// sorted from `from` on.
template <typename Band>
void ladder_rungs(const TurnRange<Band>& r, double seed, double len,
                  std::vector<std::pair<double, double>>& ladder) {
  const std::size_t from = ladder.size();
  if (r.empty()) {
    ladder.emplace_back(std::abs(r.q - seed), r.q);
    return;
  }
  const double n = std::min(len, r.size());
  const double k0 = r.nearest_turn(seed);
  ladder.emplace_back(std::abs(r.value(k0) - seed), r.value(k0));
  double left = k0 - 1.0, right = k0 + 1.0;
  while (static_cast<double>(ladder.size() - from) < n) {
    const bool has_left = left >= r.k_first, has_right = right <= r.k_last;
    const double dl = has_left ? std::abs(r.value(left) - seed) : INFINITY;
    const double dr = has_right ? std::abs(r.value(right) - seed) : INFINITY;
    if (has_left && (!has_right || dl <= dr)) {
      ladder.emplace_back(dl, r.value(left));
      left -= 1.0;
    } else {
      ladder.emplace_back(dr, r.value(right));
      right += 1.0;
    }
  }
  std::sort(ladder.begin() + static_cast<std::ptrdiff_t>(from), ladder.end());
}

}  // namespace finalize_detail

// The k winding combinations nearest the seed (and every combination tied with
// the k-th on the leading key fields), found by a best-first search over each
// solution's lattice of ladder rungs, then ordered by rank key and cut to k.
// Every lattice is sized in closed form first: it throws std::length_error,
// before any search, rather than collect more than kMaxWindingSolutions.
template <int N>
std::vector<Solution<N>> windings_topk(const std::vector<Solution<N>>& sols,
                                       const JointConsts<N>& consts, const JointLimits<N>& lim,
                                       const JointVec<N>& seed, SeedMetric metric, int k,
                                       const Remeasure<N>& remeasure) {
  using finalize_detail::LatticeKey;
  using Range = finalize_detail::TurnRange<LazyBand<N>>;
  const std::size_t kk = static_cast<std::size_t>(std::max(k, 0));
  if (k <= 1) {
    auto r = nearest_to_seed<N>(rewrap_to_seed<N>(sols, consts, lim, seed, false, remeasure),
                                consts, lim, seed, metric);
    if (r.size() > kk) r.resize(kk);
    return r;
  }
  const std::vector<WindingJoint> wind = winding_joints<N>(consts, lim);
  const std::size_t m = wind.size();
  // At most one winding joint per joint, as winding_joints lists them.
  using Ranks = std::array<std::size_t, N>;
  using Entry = std::pair<LatticeKey<N>, Ranks>;
  struct Worse {
    bool operator()(const Entry& a, const Entry& b) const { return a.first > b.first; }
  };

  // Each source yields at least min(k, lattice size) solutions: refuse before
  // searching when that alone passes the budget.
  std::vector<std::array<Range, N>> ranges(sols.size());
  double at_least = 0.0;
  for (std::size_t s = 0; s < sols.size(); ++s) {
    const LazyBand<N> band(remeasure, sols[s].q);
    double lattice = 1.0;
    for (std::size_t t = 0; t < m; ++t) {
      ranges[s][t] =
          finalize_detail::turn_range(sols[s].q[wind[t].idx], wind[t].lo, wind[t].hi, band);
      lattice *= ranges[s][t].size();
    }
    at_least += std::min(static_cast<double>(kk), lattice);
  }
  if (at_least > static_cast<double>(finalize_detail::kMaxWindingSolutions)) {
    finalize_detail::throw_too_many_windings();
  }

  // A rung at index r has at least r - 1 rungs strictly nearer the seed (at
  // most two share a distance), so a node that far up one ladder has k nodes
  // of smaller key below it and is never taken: k + 1 rungs suffice, k + 3
  // leave room.
  const double rungs = static_cast<double>(kk) + 3.0;
  std::vector<Solution<N>> picked;
  // Buffers every source reuses: the ladders one after another (ladder t
  // from offset[t], len[t] rungs) and the search's heap.
  std::vector<std::pair<double, double>> rung_buf;
  std::vector<Entry> heap;
  std::array<std::size_t, N> offset{};
  std::array<std::size_t, N> len{};
  for (std::size_t s = 0; s < sols.size(); ++s) {
    const Solution<N>& sol = sols[s];
    const JointVec<N> base = finalize_detail::seed_deltas<N>(sol.q, consts, lim, seed);
    rung_buf.clear();
    for (std::size_t t = 0; t < m; ++t) {
      offset[t] = rung_buf.size();
      finalize_detail::ladder_rungs(ranges[s][t], seed[wind[t].idx], rungs, rung_buf);
      len[t] = rung_buf.size() - offset[t];
    }
    const auto rung = [&](std::size_t t, std::size_t r) { return rung_buf[offset[t] + r].second; };
    const auto key_of = [&](const Ranks& ranks) {
      JointVec<N> d = base;
      for (std::size_t t = 0; t < m; ++t) {
        const int j = wind[t].idx;
        d[j] = rung(t, ranks[t]) - seed[j];
      }
      LatticeKey<N> key;
      key.agg = finalize_detail::key_entry(finalize_detail::aggregate<N>(d, metric));
      key.desc = finalize_detail::sorted_abs_desc<N>(d);
      return key;
    };

    // Each node is reached from one parent only, the node with its last
    // raised rank lowered, so no node enters twice; keys never fall along a
    // ladder, so that parent is taken before the node is needed.
    heap.clear();
    const auto push = [&](const Ranks& ranks) {
      heap.emplace_back(key_of(ranks), ranks);
      std::push_heap(heap.begin(), heap.end(), Worse{});
    };
    push(Ranks{});
    std::size_t taken = 0;
    bool have_boundary = false;
    LatticeKey<N> boundary;
    while (!heap.empty()) {
      if (taken >= kk && have_boundary && heap.front().first > boundary) break;
      std::pop_heap(heap.begin(), heap.end(), Worse{});
      const Entry top = heap.back();
      heap.pop_back();
      ++taken;
      if (taken == kk) {
        boundary = top.first;
        have_boundary = true;
      }
      Solution<N> c = sol;
      bool moved = false;
      for (std::size_t t = 0; t < m; ++t) {
        const int j = wind[t].idx;
        const double v = rung(t, top.second[t]);
        if (is_move(sol.q[j], v)) moved = true;
        c.q[j] = v;
      }
      remeasure(c, moved);
      if (picked.size() >= finalize_detail::kMaxWindingSolutions) {
        finalize_detail::throw_too_many_windings();
      }
      picked.push_back(c);
      std::size_t last = 0;  // first ladder this node may still raise
      for (std::size_t t = 0; t < m; ++t) {
        if (top.second[t] > 0) last = t;
      }
      for (std::size_t t = last; t < m; ++t) {
        Ranks nxt = top.second;
        ++nxt[t];
        if (nxt[t] < len[t]) push(nxt);
      }
    }
  }
  auto ranked = nearest_to_seed<N>(std::move(picked), consts, lim, seed, metric);
  if (ranked.size() > kk) ranked.resize(kk);
  return ranked;
}

// The post-processing pipeline of every full solve: canonical cut values, limit
// wrapping and enforcement (with the solver's in-limits search when nothing
// survived), whole-turn moves towards a seed, winding enumeration, tolerance
// filter, nearest-to-seed order and the count cap. The fallback may be empty.
template <int N>
std::vector<Solution<N>> finalize_solutions(
    std::vector<Solution<N>> sols, const JointConsts<N>& consts, const JointLimits<N>& lim,
    const Pose& T, const ArtifactParams<N>& p,
    const typename finalize_detail::NonDeduced<std::function<std::vector<Solution<N>>()>>::type&
        in_limits_fallback) {
  const Remeasure<N> rm{&consts, &T};
  sols = canonicalize_representatives<N>(std::move(sols), consts, lim, rm);
  if (p.respect_limits) sols = wrap_to_limits<N>(std::move(sols), consts, lim, rm);
  if (p.respect_limits && !p.wrap_only) {
    sols = apply_respect_limits<N>(std::move(sols), lim, rm);
    if (sols.empty() && in_limits_fallback) {
      sols = wrap_to_limits<N>(in_limits_fallback(), consts, lim, rm);
    }
  }
  std::vector<WindingJoint> wind;
  if (p.enumerate_windings) wind = winding_joints<N>(consts, lim);
  const bool expanding = !wind.empty();
  if (p.has_seed) {
    sols = rewrap_to_seed<N>(std::move(sols), consts, lim, p.q_seed, expanding, rm);
    if (expanding) {
      if (p.has_seed_tolerance) {
        sols = expand_windings_within<N>(sols, wind, consts, lim, p.q_seed, p.seed_tolerance, rm);
      } else if (p.max_solutions < 0) {
        sols = expand_windings<N>(sols, wind, -1, rm);
      } else {
        sols = windings_topk<N>(sols, consts, lim, p.q_seed, p.seed_metric, p.max_solutions, rm);
      }
    }
    if (p.has_seed_tolerance) {
      sols = within_seed_tolerance<N>(sols, consts, lim, p.q_seed, p.seed_tolerance);
    }
    sols = nearest_to_seed<N>(std::move(sols), consts, lim, p.q_seed, p.seed_metric);
  } else if (expanding) {
    sols = expand_windings<N>(sols, wind, p.max_solutions, rm);
  }
  if (p.max_solutions >= 0 && sols.size() > static_cast<std::size_t>(p.max_solutions)) {
    sols.resize(static_cast<std::size_t>(p.max_solutions));
  }
  return sols;
}

}  // namespace vemo
