// Merging of solutions that are the same: the one merge loop with its
// policies, and the six-joint same-root rule (close modulo whole turns, with
// a midpoint that still reaches the target).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace vemo {

// What a merge keeps when a candidate is the same solution as a kept entry
// (the first such entry in order).
enum class MergeKeep : std::uint8_t {
  First,          // the kept entry, always
  LowerResidual,  // the candidate, in the entry's place, when its residual is
                  // lower than the entry's by more than the merge's margin
};

// Data kept beside each solution of a merge (none here): keep(from, to) moves
// the entry of a kept candidate to its slot, merge(from, into) folds that of
// a merged one into its match's, before any replacement.
struct NoMergeSide {
  void keep(std::size_t /*from*/, std::size_t /*to*/) const {}
  void merge(std::size_t /*from*/, std::size_t /*into*/) const {}
};

namespace detail {

// Whether a merge predicate scans the kept entries itself (see merge_solutions).
template <int N, typename Same, typename = void>
struct ScansKept : std::false_type {};

template <int N, typename Same>
struct ScansKept<N, Same,
                 std::void_t<decltype(std::declval<const Same&>().first_match(
                     std::declval<const Solution<N>&>(), std::declval<const Solution<N>*>(),
                     std::size_t{0}))>> : std::true_type {};

}  // namespace detail

// The one merge loop of the library's solution lists. Candidates are taken
// in order and compared, by same(candidate, kept), with the entries kept so
// far, in order; the first that is the same absorbs the candidate as `keep`
// says, and a candidate that matches none is kept. The kept entries are
// compacted to the front of `sols` in first-seen order (no allocation). What
// counts as the same (the gate, which joints are compared modulo whole turns)
// is the caller's predicate. A predicate with a member first_match(cand,
// kept, n), the index of the first of the n kept entries that is the same
// as cand or n, scans the kept entries itself: the same answer as calling it
// on each in order, with the scan's loop inside the rule's own code.
template <int N, typename Same, typename Side = NoMergeSide>
void merge_solutions(std::vector<Solution<N>>& sols, const Same& same, MergeKeep keep,
                     double margin = 0.0, Side&& side = Side{}) {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < sols.size(); ++r) {
    std::size_t match = kept;
    if constexpr (detail::ScansKept<N, Same>::value) {
      match = same.first_match(sols[r], sols.data(), kept);
    } else {
      for (std::size_t j = 0; j < kept; ++j) {
        if (same(sols[r], sols[j])) {
          match = j;
          break;
        }
      }
    }
    if (match == kept) {
      side.keep(r, kept);
      if (r != kept) sols[kept] = sols[r];
      ++kept;
      continue;
    }
    side.merge(r, match);
    if (keep == MergeKeep::LowerResidual &&
        sols[r].fk_residual < sols[match].fk_residual - margin) {
      sols[match] = sols[r];
    }
  }
  sols.resize(kept);
}

// Residual floor of a target: (||T||_F + 1) * 2^-46, the forward-kinematics
// rounding error at the target's scale.
inline double same_root_floor(const Pose& T) {
  return (T.norm() + 1.0) * 1.4210854715202004e-14;
}

// True when the configuration half-way from a to b (revolute joints along the
// shorter arc, prismatic joints at the plain mean) reaches T within the two
// residuals plus floor. The joint gaps are not checked here.
template <int N>
bool is_same_root(const JointConsts<N>& c, const Pose& T, const Solution<N>& a,
                  const Solution<N>& b, double floor) {
  static_assert(N == 6, "same-root merging exists for six-joint chains only");
  JointVec<N> mid;
  for (int i = 0; i < N; ++i) {
    mid[i] = a.q[i] + 0.5 * detail::joint_gap(c.type[i], b.q[i] - a.q[i]);
  }
  const double r_mid = (fk<N>(c, mid) - T).norm();
  return r_mid <= a.fk_residual + b.fk_residual + floor;  // false for NaN
}

namespace detail {

// True when every joint gap between a and b lies within `gate` (the scan
// over joints stops at the first larger one).
template <int N>
bool gaps_within(const Solution<N>& a, const Solution<N>& b,
                 const std::array<JointType, N>& type, double gate) {
  for (int i = 0; i < N; ++i) {
    // Below a half-turn the wrap moves |d| by a few ulps of pi at most, so
    // away from the gate |d| itself decides; the wrap is taken elsewhere.
    const double d = a.q[i] - b.q[i];
    const double m = std::abs(d);
    if (m < kPi && std::abs(m - gate) > 1e-15) {
      if (m <= gate) continue;
      return false;
    }
    if (!(std::abs(joint_gap(type[static_cast<std::size_t>(i)], d)) <= gate)) return false;
  }
  return true;
}

// The same-root rule as a merge predicate that scans the kept entries
// itself: cand and a kept entry are the same root when every joint gap lies
// within `gate` and the same-root test passes. Distinct roots almost always
// differ by more than the gate in some joint, so the scan is the gap test in
// a tight loop, and the forward kinematics of the same-root test runs only
// for entries within the gate.
template <int N>
struct SameRootRule {
  const JointConsts<N>& c;
  const Pose& T;
  double gate;
  double floor;

  std::size_t first_match(const Solution<N>& cand, const Solution<N>* kept,
                          std::size_t n) const {
    for (std::size_t j = 0; j < n; ++j) {
      // A gap below a half-turn and clear of the gate that exceeds it
      // decides gaps_within at once, whatever the other joints.
      int i = 0;
      for (; i < N; ++i) {
        const double m = std::abs(cand.q[i] - kept[j].q[i]);
        if (m < kPi && m - gate > 1e-15) break;
      }
      if (i < N) continue;
      if (gaps_within<N>(cand, kept[j], c.type, gate) &&
          is_same_root<N>(c, T, cand, kept[j], floor)) {
        return j;
      }
    }
    return n;
  }
};

// dedup_same_root without a second vector: the kept roots are compacted to
// the front of `sols` in first-seen order, which needs no allocation.
template <int N>
void dedup_same_root_in_place(std::vector<Solution<N>>& sols, const JointConsts<N>& c,
                              const Pose& T, double gate) {
  const double floor = same_root_floor(T);
  merge_solutions<N>(sols, SameRootRule<N>{c, T, gate, floor}, MergeKeep::LowerResidual, floor);
}

}  // namespace detail

// Merges candidates that are the same root. Each candidate is compared with
// the kept entries in order and merges with the first one whose joint gaps
// are all within gate and that is the same root; it replaces that entry (in
// place, marker included) only when its residual is lower by more than the
// floor. Output order is the order in which roots were first seen.
template <int N>
std::vector<Solution<N>> dedup_same_root(const std::vector<Solution<N>>& cands,
                                         const JointConsts<N>& c, const Pose& T, double gate) {
  static_assert(N == 6, "same-root merging exists for six-joint chains only");
  std::vector<Solution<N>> out = cands;
  detail::dedup_same_root_in_place<N>(out, c, T, gate);
  return out;
}

}  // namespace vemo
