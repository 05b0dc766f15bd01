// The core solve of the spherical-shoulder arm: closed-form candidates at
// samples of the free joint over each reachable interval, checked by forward
// kinematics (and refined when polished).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/rows.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/twins.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace sh_detail {

// The core for one mode: the plain one holds no refinement code at all.
template <bool polished>
std::vector<Solution<7>> core_in_mode(const JointConsts<7>& c, const SphericalShoulderConsts& sh,
                                      const Pose& T, int refinement_max_iters,
                                      const ShoulderFlip& flip) {
  constexpr double kAccept = 1e-10;
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  // One reading of the chain for every candidate's forward kinematics; the
  // candidates of one sample share joint 7 and often joints 5 and 4.
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  detail::JointSinCos<7> sc;
  std::vector<Solution<7>> out;
  out.reserve(128);
  sh_detail::RowIndex seen(polished ? 1e-3 : 1e-6);
  sh_detail::FreshRefinement fresh;
  for (const auto& iv : sh_detail::sample_intervals(sh.coef, t_rev, -detail::kPi, detail::kPi)) {
    for (int k = 0; k < 16; ++k) {
      const double q6 = iv[0] + (k * (iv[1] - iv[0])) / 15;
      sh_detail::BranchTrig trig;
      // Unrefined, a candidate that certainly misses T is never kept.
      const sh_detail::Branches cands =
          sh_detail::closed_branches(sh.coef, t_rev, q6, tol, &trig, !polished);
      fresh.valid = false;  // twins share a sample
      for (std::size_t b = 0; b < cands.size(); ++b) {
        JointVec<7> qc = sh_detail::to_vec(cands[b]);
        // Every joint's sine and cosine from the decomposition.
        sc.update(c.type, qc, 0x7fu, trig.s[b].data(), trig.c[b].data());
        double resid = (detail::fk_planned<7>(plan, qc, sc) - T).norm();
        if constexpr (polished) {
          if (!(resid <= kAccept)) {
            const sh_detail::TwinShortcut twin =
                sh_detail::twin_shortcut(flip, fresh, b, cands[b], plan, T, kAccept, qc, resid);
            if (twin == sh_detail::TwinShortcut::Fails) continue;
            if (twin == sh_detail::TwinShortcut::Refine) {
              // The refinement starts from fast_sin_cos of every entry: the
              // decomposition's values for the angles it turns by (entries 1,
              // 3, 4, 5 and 6 of the row), the two subproblem-1 angles
              // evaluated here.
              detail::JointSinCos<7> sc_seed;
              sc_seed.update(c.type, qc, sh_detail::kFastTrigEntries, trig.s[b].data(),
                             trig.c[b].data());
              fresh.valid = true;
              fresh.index = b;
              fresh.start = cands[b];
              fresh.result = detail::lm_refine_planned<7>(plan, qc, T, kAccept,
                                                          refinement_max_iters, 2.0, 2, 1e-9,
                                                          &sc_seed, &fresh.margin);
              if (!fresh.result) continue;
              qc = fresh.result->first;
              resid = fresh.result->second;
            }
          }
        }
        if (!(resid <= kAccept)) continue;
        const Q7 qa = sh_detail::to_q7(qc);
        const bool dup = polished ? seen.any(qa, sh_detail::within_1e3_wrapped)
                                  : seen.any(qa, sh_detail::plain_duplicate);
        if (dup) continue;
        seen.push(qa);
        Solution<7> sol;
        sol.q = qc;
        sol.fk_residual = resid;
        sol.refinement = polished ? Refinement::Lm : Refinement::None;
        out.push_back(sol);
      }
    }
  }
  return out;
}

// spherical_shoulder_core with the shoulder flip given (ShoulderFlip{}:
// every candidate refined on its own).
inline std::vector<Solution<7>> core_solve(const JointConsts<7>& c,
                                           const SphericalShoulderConsts& sh, const Pose& T,
                                           bool polished, int refinement_max_iters,
                                           const ShoulderFlip& flip) {
  return polished ? core_in_mode<true>(c, sh, T, refinement_max_iters, flip)
                  : core_in_mode<false>(c, sh, T, refinement_max_iters, flip);
}

}  // namespace sh_detail

// Samples the free joint 16 times over each reachable interval (and over
// each narrow window of reach on its own) and keeps every closed-form
// solution that reproduces T (residual at most 1e-10; polished: refined when
// it does not), without duplicates modulo whole turns, in discovery order. A
// residual that is not a number never passes. On an Euler-type shoulder the
// two wrist solutions of one elbow and shoulder are shoulder-flip twins
// (twins.hpp, the shoulder being the reversed chain's wrist): when both need
// refining, the second takes the flip of the first's refinement, kept when its
// own residual passes (else refined afresh), and fails with it when the first
// diverged clearly.
inline std::vector<Solution<7>> spherical_shoulder_core(const JointConsts<7>& c,
                                                        const SphericalShoulderConsts& sh,
                                                        const Pose& T, bool polished,
                                                        int refinement_max_iters) {
  // Only refinements have twins to share.
  const sh_detail::ShoulderFlip flip =
      polished ? sh_detail::shoulder_flip(c) : sh_detail::ShoulderFlip{};
  return sh_detail::core_solve(c, sh, T, polished, refinement_max_iters, flip);
}

}  // namespace vemo
