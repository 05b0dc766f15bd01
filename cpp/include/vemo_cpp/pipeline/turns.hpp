// Whole-turn placement of a joint value onto its limits with an error band:
// snapping onto a limit, the test for a real move, and the range of turns.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"

namespace vemo {

namespace finalize_detail {

// Turn counts farther than this from a value (2^50, shifts of about 7e15 rad)
// count as unbounded: a limit that far away, or an infinite one, leaves the
// range of representatives open on that side.
inline constexpr double kMaxTurnCount = 1125899906842624.0;

// A whole-turn shift whose floating-point error may exceed this changes the
// pose measurably, so the residual is measured again.
inline constexpr double kExactShift = 1e-13;

}  // namespace finalize_detail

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
  const double turns = detail::turns_towards(old_v, new_v);
  const double shifted = detail::shift_turns(old_v, turns);
  if (!(shifted == new_v)) return true;
  if (turns == 0.0) return false;
  const double err = std::abs(turns) * detail::kTwoPiError +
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
    return detail::shift_turns(q, k);
  }
  // The i-th representative in ascending order (requires bounded_below()).
  double at(double i) const { return empty() ? q : value(k_first + i); }

  // Turn count of the representative nearest target, the smaller value on a
  // tie (the first in ascending order); for an empty range not meaningful.
  double nearest_turn(double target) const {
    double k0 = detail::turns_towards(q, target);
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
  const double k_lo = std::ceil((lo - q) / detail::kTwoPi) - 1.0;
  const double k_hi = std::floor((hi - q) / detail::kTwoPi) + 1.0;
  if (!(k_lo <= k_hi)) return r;
  const auto place = [&](double k) { return onto_limits(detail::shift_turns(q, k), lo, hi, band); };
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

}  // namespace vemo
