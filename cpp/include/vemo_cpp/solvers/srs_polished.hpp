// Polished full solve of SRS arms: every closed-form candidate is refined
// onto the target by damped Newton steps, so that results are exact to
// 1e-12; the stages around it are those of the plain full solve.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/full_solve_stages.hpp"
#include "vemo_cpp/solvers/srs.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/solvers/srs_general.hpp"

namespace vemo {
namespace srs_polished_detail {

// Whether every joint lies within its pair (1e-9 slack) once each revolute
// joint is moved by whole turns next to the pair's middle, as the
// finalisation would place it; a (-pi, pi) pair therefore admits any angle.
inline bool within_after_turns(const JointConsts<7>& c, const JointVec<7>& q,
                               const minimax::Limits7& limits) {
  for (std::size_t i = 0; i < 7; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    const double lo = limits[i][0], hi = limits[i][1];
    const double v = c.type[i] == JointType::Revolute ? detail::turns_to_middle(q[k], lo, hi) : q[k];
    if (!(lo - 1e-9 <= v && v <= hi + 1e-9)) return false;
  }
  return true;
}

// Each raw candidate refined onto T to 1e-12 (at most max_iters steps; one
// whose residual is already below that is taken as it is: `measured` says
// that the candidates carry their residuals for T, else they are measured);
// with `limits`, kept only when within them after whole-turn moves. Of
// survivors that agree within 1e-3 in every wrapped joint difference the
// smaller residual stays, at the first one's place. Values are not wrapped.
inline std::vector<Solution<7>> polish(const JointConsts<7>& c,
                                       const std::vector<Solution<7>>& raw, const Pose& T,
                                       int max_iters, const minimax::Limits7* limits,
                                       bool measured = false) {
  std::vector<Solution<7>> out;
  out.reserve(raw.size());
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  for (const Solution<7>& cand : raw) {
    Solution<7> s;
    s.refinement = Refinement::Lm;
    const double r0 = measured ? cand.fk_residual : (detail::fk_planned<7>(plan, cand.q) - T).norm();
    if (r0 < 1e-12) {
      // The refinement would stop at its first iterate: no step to take.
      s.q = cand.q;
      s.fk_residual = r0;
    } else {
      const auto r = lm_refine<7>(c, cand.q, T, 1e-12, max_iters, 2.0, 2, 1e-9);
      if (!r || !(r->second <= 1e-12)) continue;
      s.q = r->first;
      s.fk_residual = r->second;
    }
    if (limits != nullptr && !within_after_turns(c, s.q, *limits)) continue;
    out.push_back(s);
  }
  return minimax::dedup(out, 1e-3, c.type);
}

}  // namespace srs_polished_detail

// The full solve with every candidate refined to 1e-12 and marked refined.
// The core takes the general closed form first when s.general_path is set and
// the canonical one when that gives nothing; both sample with a reach slack
// of 0.08 and leave the decision to the refinement.
inline std::vector<Solution<7>> srs_polished_artifact_solve(const JointConsts<7>& c,
                                                            const SrsConsts& s,
                                                            const JointLimits<7>& lim,
                                                            const Pose& T,
                                                            const ArtifactParams<7>& p) {
  using srs_polished_detail::polish;
  std::vector<Solution<7>> fast = detail::seeded_fast_path<7>(c, lim, T, p);
  if (!fast.empty()) return fast;
  const minimax::Limits7 limits = minimax::limit_pairs(lim);
  const std::array<Vec3, 7> n = srs_detail::unit_axes(c);
  // Raw samples on a singular shoulder or wrist are slid into the limits and
  // towards the seed before the polish, which then keeps their split.
  const auto core = [&](const Pose& Tp, const JointVec<7>* seed, bool slide) {
    const minimax::Limits7* into = slide ? &limits : nullptr;
    if (s.general_path) {
      std::vector<Solution<7>> raw = srs_general_solve(c, s, Tp, 0.08, 1e9);
      srs_swivel::slide_solutions(c, n, Tp, 1e9, into, seed, raw);
      std::vector<Solution<7>> sols = polish(c, raw, Tp, 30, nullptr, true);
      if (!sols.empty()) return sols;
    }
    std::vector<Solution<7>> raw = srs_canonical_solve(c, s, Tp, 0.08, 1e9);
    srs_swivel::slide_solutions(c, n, Tp, 1e9, into, seed, raw);
    return polish(c, raw, Tp, 30, nullptr, true);
  };
  const JointVec<7>* seed = p.has_seed ? &p.q_seed : nullptr;
  const std::function<std::vector<Solution<7>>()> in_limits = [&]() {
    std::vector<Solution<7>> sols =
        polish(c, srs_swivel::resolve_in_limits(c, s, T, limits, 1e9, seed), T, 30, &limits, true);
    if (!sols.empty()) return sols;
    return srs_swivel::contacts(c, lim, s, T, limits, 1e-8, false, 1e-3);
  };
  return srs_detail::solve_stages(core, c, s, lim, T, p, in_limits);
}

}  // namespace vemo
