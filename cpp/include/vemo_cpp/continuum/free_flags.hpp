// Free-joint flags of six-joint roots that lie on a continuum of solutions:
// the flag values, the rank test that raises them and the same-root merge
// that carries them along.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/ik_types.hpp"

namespace vemo {

// Free-joint flags, one per six-joint solution: an isolated root, a joint
// index 0..5 (that joint is free along the continuum), or a continuum whose
// free direction comes from the Jacobian's kernel. An empty flag vector means
// that no root is flagged.
inline constexpr int kNotFlagged = -1;
inline constexpr int kFreeFromKernel = -2;

// Whether a 6x6 Jacobian is numerically rank-deficient: the condition
// estimate ||N||_F ||N^-1||_F of the damped normal matrix N = J^T J + 1e-9 I
// is at least 5e7.
inline bool rank_deficient(const Eigen::Matrix<double, 6, 6>& jac) {
  constexpr double kRankDamping = 1e-9;
  using Mat6 = Eigen::Matrix<double, 6, 6>;
  const Mat6 normal = jac.transpose() * jac + kRankDamping * Mat6::Identity();
  const Mat6 inv = normal.partialPivLu().inverse();
  const double kappa = std::sqrt(normal.squaredNorm() * inv.squaredNorm());
  return kappa * 1e-4 * 1e-4 >= 0.5;
}

// Merges candidates that are the same root (the rule of dedup_same_root) and
// carries their free-joint flags along: a kept flag survives a merge, and an
// unflagged kept root takes the flag of a flagged duplicate. A flag vector
// shorter than sols is read as kNotFlagged for the missing entries; on return
// free has exactly one entry per solution.
template <int N>
void dedup_same_root_flagged(std::vector<Solution<N>>& sols, std::vector<int>& free,
                             const JointConsts<N>& c, const Pose& T, double gate) {
  static_assert(N == 6, "same-root merging exists for six-joint chains only");
  const double floor = same_root_floor(T);
  // The flags move with their roots; a merged root keeps its match's flag, or
  // takes the candidate's where the match has none.
  struct Flags {
    std::vector<int>& f;
    void keep(std::size_t from, std::size_t to) { f[to] = f[from]; }
    void merge(std::size_t from, std::size_t into) {
      if (f[into] == kNotFlagged) f[into] = f[from];
    }
  };
  free.resize(sols.size(), kNotFlagged);
  Flags flags{free};
  merge_solutions<N>(sols, detail::SameRootRule<N>{c, T, gate, floor}, MergeKeep::LowerResidual,
                     floor, flags);
  free.resize(sols.size());
}

}  // namespace vemo
