// Full solve of SRS arms around the sampled closed forms: seeded shortcut,
// the limits with the search along the swivel arcs and the limit contacts,
// rescue, then seed ordering, windings and the cap.
#pragma once

#include <functional>
#include <vector>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/full_solve_stages.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/solvers/srs_general.hpp"

namespace vemo {

// Every solution of an SRS arm for T under the caller's options. The core is
// the general closed form when s.general_path is set, the canonical one
// otherwise, each keeping candidates within 1e-5 of the target.
inline std::vector<Solution<7>> srs_artifact_solve(const JointConsts<7>& c, const SrsConsts& s,
                                                   const JointLimits<7>& lim, const Pose& T,
                                                   const ArtifactParams<7>& p) {
  std::vector<Solution<7>> fast = detail::seeded_fast_path<7>(c, lim, T, p);
  if (!fast.empty()) return fast;
  const minimax::Limits7 limits = minimax::limit_pairs(lim);
  const auto core = [&c, &s](const Pose& Tp, const JointVec<7>* /*seed*/, bool /*slide*/) {
    return s.general_path ? srs_general_solve(c, s, Tp, 0.0, 1e-5)
                          : srs_canonical_solve(c, s, Tp, 0.0, 1e-5);
  };
  const std::function<std::vector<Solution<7>>()> in_limits = [&]() {
    std::vector<Solution<7>> sols = srs_swivel::resolve_in_limits(c, s, T, limits, 1e-5);
    if (!sols.empty()) return sols;
    return srs_swivel::contacts(c, lim, s, T, limits, 1e-5, true, 1e-3);
  };
  return detail::full_solve_stages<7>(core, c, lim, T, p, detail::KeepRescued{}, in_limits);
}

}  // namespace vemo
