// Duplicate tests of the spherical-shoulder searches' rows (seven joint
// values) and the index of kept rows by joint 7 that speeds them up.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"

namespace vemo {

namespace sh_detail {

// Equal after rounding each entry times 1e6 to the nearest integer (halves
// away from zero, as std::round). The rounded values are compared as doubles: converting
// NaN or huge values to an integer is unspecified, while NaN simply never
// compares equal.
inline bool round6_equal(const Q7& a, const Q7& b) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (!(detail::round_nearest(a[i] * 1e6) == detail::round_nearest(b[i] * 1e6))) return false;
  }
  return true;
}

// Equal modulo whole turns: every wrapped difference within tol. The samples
// at -pi and pi of joint 7 give the same configurations this way.
inline bool same_mod_turns(const Q7& a, const Q7& b, double tol) {
  // Joint 7 first, without a full wrap: rows of different samples differ
  // there, so the duplicate scans usually stop at this test.
  const double d6 = a[6] - b[6];
  if (!(std::abs(d6 - detail::kTwoPi * std::nearbyint(d6 / detail::kTwoPi)) <= tol)) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!(std::abs(detail::wrap_angle(a[i] - b[i])) <= tol)) return false;
  }
  return true;
}

// The duplicate test of the unrefined searches: equal after rounding to
// 1e-6, or within 1e-6 modulo whole turns. Either needs every entry equal or
// within 2e-6 of the other's modulo whole turns, which most pairs fail on
// their first entry, before any rounding.
inline bool plain_duplicate(const Q7& a, const Q7& b) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (a[i] == b[i]) continue;
    if (!(std::abs(detail::wrap_angle(a[i] - b[i])) <= 2e-6)) return false;
  }
  return round6_equal(a, b) || same_mod_turns(a, b, 1e-6);
}

// Every wrapped joint difference within 1e-3: the duplicate test of the
// refined searches.
inline bool within_1e3_wrapped(const Q7& a, const Q7& b) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (!(std::abs(detail::wrap_angle(a[i] - b[i])) <= 1e-3)) return false;
  }
  return true;
}

// The rows kept so far by a duplicate scan, indexed by joint 7 wrapped into
// [-pi, pi). Rows whose joint 7 differ by more than `gate` modulo whole turns
// are never duplicates under the tests of this file (each needs joint 7
// within 1e-6 or 1e-3, plainly, modulo turns or after rounding to 1e-6), so
// any() runs the full test only on the rows whose key lies within the gate:
// those of one joint-7 sample, and of the samples at -pi and pi. Rows with a
// NaN joint 7 are kept but never match.
class RowIndex {
 public:
  // Room for the rows of a typical solve (16 samples of up to eight slots)
  // from the start.
  explicit RowIndex(double tol) : gate_(2.0 * tol + 1e-9) {
    rows_.reserve(128);
    keys_.reserve(128);
  }

  template <typename Same>
  bool any(const Q7& q, const Same& same) const {
    const double w = detail::wrap_angle(q[6]);
    if (std::isnan(w)) return false;
    const auto in = [&](double lo, double hi) {
      auto it = std::lower_bound(keys_.begin(), keys_.end(), Key{lo, 0});
      for (; it != keys_.end() && it->w <= hi; ++it) {
        if (same(q, rows_[it->row])) return true;
      }
      return false;
    };
    const double pi = detail::kPi;
    const double two_pi = detail::kTwoPi;
    if (in(w - gate_, w + gate_)) return true;
    if (w - gate_ < -pi && in(w + two_pi - gate_, pi)) return true;
    return w + gate_ >= pi && in(-pi, w - two_pi + gate_);
  }

  void push(const Q7& q) {
    rows_.push_back(q);
    const Key k{detail::wrap_angle(q[6]), rows_.size() - 1};
    if (std::isnan(k.w)) return;
    keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), k), k);
  }

 private:
  struct Key {
    double w;
    std::size_t row;
    bool operator<(const Key& o) const { return w < o.w; }
  };
  double gate_;
  std::vector<Q7> rows_;
  std::vector<Key> keys_;  // ascending by w
};

}  // namespace sh_detail

}  // namespace vemo
