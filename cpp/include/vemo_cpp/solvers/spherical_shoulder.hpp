// Seven-joint arms whose first three axes meet (a spherical shoulder): the
// full solve (seeded shortcut, core, in-limits search, rescue, seed, winding
// and count) on the pieces in spherical_shoulder/, and the closed-form
// configuration nearest a seed that the seeded shortcut weighs.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/pipeline/finalize_driver.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/solvers/full_solve_stages.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/contacts.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/core.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/in_limits.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/polished_in_limits.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/rows.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/slot_domains.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/tracking.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace sh_detail {

// The closed-form configuration nearest the seed (largest wrapped joint
// difference) with joint 7 within 0.1 of the seed's own: 21 samples of joint
// 7 over each stretch of reach there (narrow windows on their own) and over
// the 0.01 next to the seed's joint 7, then for
// every slot a golden-section search between the neighbours of its nearest
// sample (next to a straight elbow the two elbow slots meet and the rows
// change fastest, so the slot nearest at the samples need not be nearest
// between them); each joint is moved by whole turns next to the seed. Marked as
// refined, like the seeded track it competes with; nothing when no slot
// there reaches T.
inline std::optional<Solution<7>> nearest_on_slots(const JointConsts<7>& c, const Coef& coef,
                                                   const Pose& T, const JointVec<7>& seed) {
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  const double inf = std::numeric_limits<double>::infinity();
  // A row with a NaN entry (no solution there) is infinitely far.
  const auto gap = [&seed, inf](const Q7& q) {
    double d = 0.0;
    for (std::size_t i = 0; i < 7; ++i) {
      const double x = std::abs(detail::wrap_angle(q[i] - seed[static_cast<Eigen::Index>(i)]));
      if (std::isnan(x)) return inf;
      d = std::max(d, x);
    }
    return d;
  };
  constexpr int kSamples = 21;
  constexpr double kHalfRange = 0.1;
  struct Best {
    double gap;
    double t;
    double step;
  };
  std::array<Best, 8> per_slot;
  per_slot.fill({inf, 0.0, 0.0});
  // Each stretch of reach, then a finer grid within 0.01 of the seed's own
  // joint 7, where the slots may hold solutions on a stretch narrower than
  // the coarse step (their own subproblems close there, not only the elbow).
  std::vector<std::array<double, 2>> ivs =
      sample_intervals(coef, t_rev, seed[6] - kHalfRange, seed[6] + kHalfRange);
  ivs.push_back({seed[6] - 0.01, seed[6] + 0.01});
  for (const auto& iv : ivs) {
    const double step = (iv[1] - iv[0]) / (kSamples - 1);
    for (int k = 0; k < kSamples; ++k) {
      const double t = iv[0] + k * step;
      const SlotEval ev = slot_eval(coef, t_rev, t, tol, false);
      for (std::size_t sl = 0; sl < 8; ++sl) {
        if (!ev.valid[sl]) continue;
        const double d = gap(ev.q[sl]);
        if (d < per_slot[sl].gap) per_slot[sl] = {d, t, step};
      }
    }
  }
  int best_slot = -1;
  double best = inf;
  double best_t = 0.0;
  for (int sl = 0; sl < 8; ++sl) {
    const Best& b = per_slot[static_cast<std::size_t>(sl)];
    if (!(b.gap < inf)) continue;
    const auto along = [&](double t) { return gap(slot_row(coef, t_rev, sl, t, tol)); };
    const auto g = minimax::golden(along, b.t - b.step, b.t + b.step);
    const double d = std::min(g.second, b.gap);
    if (d < best) {
      best = d;
      best_slot = sl;
      best_t = g.second < b.gap ? g.first : b.t;
    }
  }
  if (best_slot < 0) return std::nullopt;
  const SlotEval ev = slot_eval(coef, t_rev, best_t, tol, false);
  if (!ev.valid[static_cast<std::size_t>(best_slot)]) return std::nullopt;
  Solution<7> sol;
  sol.q = to_vec(ev.q[static_cast<std::size_t>(best_slot)]);
  // Each revolute joint on the seed's own turn, as the seeded track returns it.
  for (int i = 0; i < 7; ++i) {
    if (c.type[static_cast<std::size_t>(i)] == JointType::Revolute) {
      sol.q[i] += detail::kTwoPi * std::round((seed[i] - sol.q[i]) / detail::kTwoPi);
    }
  }
  sol.fk_residual = (fk<7>(c, sol.q) - T).norm();
  if (!(sol.fk_residual <= 1e-10)) {
    // Next to a straight elbow the closed form loses digits: polish it.
    const auto r = lm_refine<7>(c, sol.q, T, 1e-10, 20, 2.0, 2, 1e-9);
    if (!r || !(r->second <= 1e-10)) return std::nullopt;
    sol.q = r->first;
    sol.fk_residual = r->second;
  }
  // Like the seeded track, nothing farther than 0.5 from the seed.
  if (!(gap(to_q7(sol.q)) <= 0.5)) return std::nullopt;
  sol.refinement = Refinement::Lm;
  return sol;
}

// The full solve with the core supplied by the caller: core_of(Tp) returns
// the raw solutions for the target Tp (the first stage and the rescue call
// it, which is what tests count).
template <typename CoreOf>
std::vector<Solution<7>> artifact_solve_with(const CoreOf& core_of, const JointConsts<7>& c,
                                             const SphericalShoulderConsts& sh,
                                             const JointLimits<7>& lim, const Pose& T,
                                             const ArtifactParams<7>& p, bool polished) {
  if (p.has_seed && p.max_solutions == 1) {
    // The seeded track may settle far along the self-motion (near a straight
    // elbow its first steps are long); the closed form next to the seed's own
    // joint 7 competes with it, and the finalisation orders by the seed.
    std::vector<Solution<7>> cands;
    if (auto tracked = seeded_track<7>(c, p.q_seed, T, 1e-10, 20, 0.5)) cands.push_back(*tracked);
    if (auto near = nearest_on_slots(c, sh.coef, T, p.q_seed)) cands.push_back(*near);
    if (!cands.empty()) {
      std::vector<Solution<7>> fast = finalize_solutions<7>(std::move(cands), c, lim, T, p, {});
      if (!fast.empty()) return fast;
    }
  }
  const ShLimits limits = sh_limits(lim);
  const auto core = [&](const Pose& Tp, const JointVec<7>* /*seed*/, bool /*slide*/) {
    return core_of(Tp);
  };
  const std::function<std::vector<Solution<7>>()> in_limits = [&]() {
    // An inverted pair leaves no value inside, even within the limit band:
    // nothing to search for (sampling such a pair can lie many turns out).
    for (int i = 0; i < 7; ++i) {
      if (lim.present[i] && lim.lo[i] - kLimitBand > lim.hi[i] + kLimitBand) {
        return std::vector<Solution<7>>{};
      }
    }
    std::vector<Solution<7>> sols =
        polished ? spherical_shoulder_polished_resolve_in_limits(c, sh, T, limits)
                 : spherical_shoulder_resolve_in_limits(c, sh, T, limits);
    if (!sols.empty()) return sols;
    const auto range = polished ? std::array<double, 2>{-detail::kPi, detail::kPi}
                                : sweep_range(limits[6][0], limits[6][1]);
    return contacts(c, lim, sh.coef, T, range[0], range[1], limits, 1e-10, !polished);
  };
  return detail::full_solve_stages<7>(core, c, lim, T, p, detail::KeepRescued{}, in_limits);
}

}  // namespace sh_detail

// The full solve: seeded shortcut (the seeded track against the closed form
// next to the seed), core, the limits with the in-limits search (resolution
// along the branches and slots, then limit contacts), rescue, and the seed,
// winding and count stage. `polished` refines throughout.
inline std::vector<Solution<7>> spherical_shoulder_artifact_solve(const JointConsts<7>& c,
                                                                  const SphericalShoulderConsts& sh,
                                                                  const JointLimits<7>& lim,
                                                                  const Pose& T,
                                                                  const ArtifactParams<7>& p,
                                                                  bool polished) {
  const auto core_of = [&](const Pose& Tp) {
    return spherical_shoulder_core(c, sh, Tp, polished, p.refinement_max_iters);
  };
  return sh_detail::artifact_solve_with(core_of, c, sh, lim, T, p, polished);
}

}  // namespace vemo
