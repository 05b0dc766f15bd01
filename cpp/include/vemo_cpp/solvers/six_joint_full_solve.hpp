// The stage sequence of the six-joint full solves and the full solve of the
// closed-form families built on it.
#pragma once

#include <utility>
#include <vector>

#include "vemo_cpp/continuum/slide.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rescue.hpp"
#include "vemo_cpp/solvers/full_solve_stages.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {
namespace detail {

// The shared stage sequence for a six-joint core (see full_solve_stages).
template <typename Core>
std::vector<Solution<6>> six_joint_full_solve(const Core& core, const JointConsts<6>& c,
                                              const JointLimits<6>& lim, const Pose& T,
                                              const ArtifactParams<6>& p) {
  return full_solve_stages<6>(core, c, lim, T, p);
}

// Full solve of a closed-form family: its core is the flagged closed form
// (the seed's sixth value is the preferred value of a free sixth joint),
// followed by sliding the flagged roots along their continua.
template <typename FlaggedSolve>
std::vector<Solution<6>> closed_form_artifact_solve(const FlaggedSolve& solve_flagged,
                                                    const JointConsts<6>& c,
                                                    const JointLimits<6>& lim, const Pose& T,
                                                    const ArtifactParams<6>& p,
                                                    const Tolerances& tol) {
  const auto core = [&](const Pose& Tp, const JointVec<6>* seed, bool limits) {
    std::vector<int> free;
    std::vector<Solution<6>> sols = solve_flagged(c, Tp, tol, true, p.refinement_max_iters,
                                                  seed != nullptr ? (*seed)[5] : 0.0, &free);
    return slide_continua(std::move(sols), free, c, lim, Tp, seed, limits, tol.dedup);
  };
  return six_joint_full_solve(core, c, lim, T, p);
}

}  // namespace detail
}  // namespace vemo
