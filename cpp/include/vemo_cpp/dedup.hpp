// Merging of six-joint candidate roots that are the same solution: close
// modulo whole turns, with a midpoint that still reaches the target.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace vemo {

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

// Index of the first of the n kept solutions that is the same root as
// `cand`: every joint gap within `gate` (the scan over joints stops at the
// first larger one) and the same-root test passes; n when there is none.
template <int N>
std::size_t find_same_root(const Solution<N>* kept, std::size_t n, const Solution<N>& cand,
                           const JointConsts<N>& c, const Pose& T, double gate, double floor) {
  for (std::size_t j = 0; j < n; ++j) {
    bool close = true;
    for (int i = 0; i < N; ++i) {
      if (!(std::abs(joint_gap(c.type[static_cast<std::size_t>(i)], cand.q[i] - kept[j].q[i])) <=
            gate)) {
        close = false;
        break;
      }
    }
    if (close && is_same_root<N>(c, T, cand, kept[j], floor)) return j;
  }
  return n;
}

template <int N>
std::size_t find_same_root(const std::vector<Solution<N>>& out, const Solution<N>& cand,
                           const JointConsts<N>& c, const Pose& T, double gate, double floor) {
  return find_same_root<N>(out.data(), out.size(), cand, c, T, gate, floor);
}

// dedup_same_root without a second vector: the kept roots are compacted to
// the front of `sols` in first-seen order, which needs no allocation.
template <int N>
void dedup_same_root_in_place(std::vector<Solution<N>>& sols, const JointConsts<N>& c,
                              const Pose& T, double gate) {
  const double floor = same_root_floor(T);
  std::size_t kept = 0;
  for (std::size_t r = 0; r < sols.size(); ++r) {
    const std::size_t match = find_same_root<N>(sols.data(), kept, sols[r], c, T, gate, floor);
    if (match == kept) {
      if (r != kept) sols[kept] = sols[r];
      ++kept;
    } else if (sols[r].fk_residual < sols[match].fk_residual - floor) {
      sols[match] = sols[r];
    }
  }
  sols.resize(kept);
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
