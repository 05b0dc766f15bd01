// Full solve of SRS arms around the sampled closed forms: seeded shortcut,
// the limits with the search along the swivel arcs and the limit contacts,
// rescue, then seed ordering, windings and the cap.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/full_solve_stages.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/solvers/srs_general.hpp"

namespace vemo {
namespace srs_detail {

// Whether the swivel branches of T describe the chain: the first of the
// core's solutions lies on one of them (within 1e-3 in every wrapped joint)
// at its own swivel angle, measured from its elbow point.
inline bool branches_cover(const JointConsts<7>& c, const SrsConsts& s, const Pose& T,
                           const Solution<7>& sol) {
  const std::array<Vec3, 7> n = unit_axes(c);
  const std::vector<srs_swivel::Branch> brs = srs_swivel::enumerate_branches(n, s, T);
  if (brs.empty()) return false;
  Vec3 u_p1, u_p2;
  swivel_basis(brs.front().u_sw, u_p1, u_p2);
  const Vec3 e = frame_at_joint<7>(c, sol.q, s.elbow_index).second - s.shoulder_pivot;
  const double psi = std::atan2(e.dot(u_p2), e.dot(u_p1));
  for (const srs_swivel::Branch& br : brs) {
    JointVec<7> q = br.q(psi);
    srs_swivel::slide_fibres(n, q, nullptr, &sol.q);
    bool same = true;
    for (int j = 0; j < 7 && same; ++j) same = std::abs(detail::wrap_angle(q[j] - sol.q[j])) <= 1e-3;
    if (same) return true;
  }
  return false;
}

// Whether the limit stages will drop a candidate of the plain core whatever
// its residual: a limited joint lies certainly outside its limits
// (detail::certainly_outside) on the elbow, or in a group that is far from
// the alignment on which slide_solutions could move it.
struct OutsideLimits {
  const JointConsts<7>* c = nullptr;
  const JointLimits<7>* lim = nullptr;
  std::array<srs_swivel::swivel_detail::AlignmentWindow, 2> windows{};

  // The elbow first, then each group whose window calls it far: a candidate
  // dropped at its elbow needs no window.
  bool operator()(const JointVec<7>& q) const {
    const auto outside = [&](int i) {
      const auto k = static_cast<std::size_t>(i);
      return lim->present[k] && detail::certainly_outside(c->type[k], q[i], lim->lo[i], lim->hi[i]);
    };
    if (outside(3)) return true;
    for (const int j : {0, 4}) {
      if (!windows[j == 0 ? 0 : 1].far(q[j + 1])) continue;
      for (int i = j; i < j + 3; ++i) {
        if (outside(i)) return true;
      }
    }
    return false;
  }
};

// The stages of both SRS full solves (detail::full_solve_stages), with the
// rescue skipped when the core solved T itself, the limits removed every
// solution and the search along the swivel branches that cover those
// solutions found nothing. The rescue only polishes solutions of nearby
// targets back onto T, so it returns configurations of T's own self-motion,
// which that search has already scanned branch by branch (arcs, singular
// splits, contacts) under the same limits; it can change nothing there, and
// costs several times the rest of the call.
template <typename Core>
std::vector<Solution<7>> solve_stages(
    const Core& core, const JointConsts<7>& c, const SrsConsts& s, const JointLimits<7>& lim,
    const Pose& T, const ArtifactParams<7>& p,
    const std::function<std::vector<Solution<7>>()>& in_limits) {
  const auto futile = [&](const std::optional<Solution<7>>& first, bool searched) {
    return searched && first && branches_cover(c, s, T, *first);
  };
  return detail::full_solve_stages<7>(core, c, lim, T, p, detail::KeepRescued{}, in_limits,
                                      futile);
}

}  // namespace srs_detail

// Every solution of an SRS arm for T under the caller's options. The core is
// the general closed form when s.general_path is set, the canonical one
// otherwise, each keeping candidates within 1e-5 of the target.
inline std::vector<Solution<7>> srs_artifact_solve(const JointConsts<7>& c, const SrsConsts& s,
                                                   const JointLimits<7>& lim, const Pose& T,
                                                   const ArtifactParams<7>& p) {
  std::vector<Solution<7>> fast = detail::seeded_fast_path<7>(c, lim, T, p);
  if (!fast.empty()) return fast;
  const minimax::Limits7 limits = minimax::limit_pairs(lim);
  const std::array<Vec3, 7> n = srs_detail::unit_axes(c);
  // A sample on a singular shoulder or wrist stands for a continuum of
  // splits: it is slid into the limits and towards the seed, as far as asked.
  // Sliding into the limits, the core leaves unchecked what they will drop.
  const srs_detail::OutsideLimits outside{
      &c, &lim,
      {srs_swivel::swivel_detail::alignment_window(n[0], n[1], n[2]),
       srs_swivel::swivel_detail::alignment_window(n[4], n[5], n[6])}};
  const bool limited = std::any_of(lim.present.begin(), lim.present.end(),
                                   [](bool present) { return present; });
  const auto core = [&](const Pose& Tp, const JointVec<7>* seed, bool slide) {
    std::vector<Solution<7>> sols;
    if (slide && limited) {
      sols = s.general_path ? srs_detail::general_solve(c, s, Tp, 0.0, 1e-5, outside)
                            : srs_detail::canonical_solve(c, s, Tp, 0.0, 1e-5, outside);
    } else {
      sols = s.general_path ? srs_general_solve(c, s, Tp, 0.0, 1e-5)
                            : srs_canonical_solve(c, s, Tp, 0.0, 1e-5);
    }
    srs_swivel::slide_solutions(c, n, Tp, 1e-5, slide ? &limits : nullptr, seed, sols);
    return sols;
  };
  const JointVec<7>* seed = p.has_seed ? &p.q_seed : nullptr;
  // Arcs cut into slivers next to a singular swivel angle give several rows
  // of one configuration: merged as the core's candidates are.
  const std::function<std::vector<Solution<7>>()> in_limits = [&]() {
    std::vector<Solution<7>> sols =
        minimax::dedup(srs_swivel::resolve_in_limits(c, s, T, limits, 1e-5, seed), 1e-3, c.type);
    if (!sols.empty()) return sols;
    return srs_swivel::contacts(c, lim, s, T, limits, 1e-5, true, 1e-3);
  };
  return srs_detail::solve_stages(core, c, s, lim, T, p, in_limits);
}

}  // namespace vemo
