// The in-limits search of the spherical-shoulder arm: closed-form solutions
// inside the joint limits along the tracked branches and along each slot's
// validity intervals, placed onto the limits by whole turns.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/rows.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/slot_domains.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/tracking.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

// The limit pairs of the seven joints, (-pi, pi) where a joint has none;
// entry 6 is the range of the free joint.
using ShLimits = std::array<std::array<double, 2>, 7>;

inline ShLimits sh_limits(const JointLimits<7>& lim) { return minimax::limit_pairs(lim); }

namespace sh_detail {

// The range of joint 7 that the in-limits searches sweep: its own pair when
// that is narrower than a turn, otherwise one turn (results are placed into
// the pair by whole turns).
inline std::array<double, 2> sweep_range(double lo, double hi) {
  if (hi - lo < detail::kTwoPi) return {lo, hi};
  return {-detail::kPi, detail::kPi};
}

// Each joint (each revolute one when the chain is given) moved by whole turns
// next to the middle of its pair; true when every joint then lies within its
// pair (1e-9 slack). NaN never does.
inline bool shift_into(Q7& q, const ShLimits& limits, const JointConsts<7>* c = nullptr) {
  bool in_lim = true;
  for (std::size_t i = 0; i < 7; ++i) {
    if (c == nullptr || c->type[i] == JointType::Revolute) {
      q[i] = detail::turns_to_middle_or_inside(q[i], limits[i][0], limits[i][1]);
    }
    in_lim = in_lim && limits[i][0] - 1e-9 <= q[i] && q[i] <= limits[i][1] + 1e-9;
  }
  return in_lim;
}

// Along [a, b]: tracks the solution curves, finds where joints 0..5 stay in
// their limits on each, and solves in closed form at the middle of every such
// arc (all branches there, not only the curve's own). Results are shifted
// onto the limits by whole turns; duplicates are left to the callers.
inline std::vector<Q7> solutions_in_interval(const JointConsts<7>& c, const Coef& coef,
                                             const Pose& t_rev, const Pose& T, double a, double b,
                                             const ShLimits& limits, const Tolerances& tol) {
  static const std::vector<int> kSwept{0, 1, 2, 3, 4, 5};
  const std::vector<double> grid = linspace(a, b, 180);
  const auto curves = track_branches(branches_grid(coef, t_rev, grid, tol), grid);
  std::vector<Q7> out;
  for (const TrackedCurve& cv : curves) {
    const auto q_scalar = [&cv](double t) { return interp_curve(cv, t); };
    for (const auto& arc : feasible::feasible_arcs_bounded(q_scalar, kSwept, limits, cv.g)) {
      const double q6c = (arc.first + arc.second) / 2.0;
      for (Q7 q : closed_branches(coef, t_rev, q6c, tol)) {
        if (shift_into(q, limits) && (fk<7>(c, to_vec(q)) - T).norm() <= 1e-10) out.push_back(q);
      }
    }
  }
  return out;
}

// Along [a, b], slot by slot over each slot's validity intervals: where joints
// 0..5 stay in their limits, the slot's own row at the middle of every such
// arc, shifted onto the limits by whole turns and checked by forward
// kinematics. Finds the stretches near the end of a branch that tracking on
// a fixed grid cuts short; duplicates are left to the callers.
inline std::vector<Q7> slot_solutions(const JointConsts<7>& c, const Coef& coef, const Pose& t_rev,
                                      const Pose& T, double a, double b, const ShLimits& limits,
                                      const Tolerances& tol) {
  static const std::vector<int> kSwept{0, 1, 2, 3, 4, 5};
  std::vector<Q7> out;
  const SlotDomains dom = slot_domains(coef, t_rev, tol, a, b);
  for (int s = 0; s < 8; ++s) {
    const auto row = [&](double t) { return slot_row(coef, t_rev, s, t, tol); };
    for (const auto& iv : dom[static_cast<std::size_t>(s)]) {
      const std::vector<double> grid = linspace(iv[0], iv[1], 180);
      for (const auto& arc : feasible::feasible_arcs_bounded(row, kSwept, limits, grid)) {
        Q7 q = row(0.5 * (arc.first + arc.second));
        if (shift_into(q, limits) && (fk<7>(c, to_vec(q)) - T).norm() <= 1e-10) out.push_back(q);
      }
    }
  }
  return out;
}

}  // namespace sh_detail

// Closed-form solutions inside the limits, found along the tracked branches
// and along each slot's validity intervals, over joint 7's own range (one
// turn when its pair is a turn or wider); unrefined, placed by whole turns,
// without duplicates (1e-6 rounding, or modulo whole turns).
inline std::vector<Solution<7>> spherical_shoulder_resolve_in_limits(
    const JointConsts<7>& c, const SphericalShoulderConsts& sh, const Pose& T,
    const ShLimits& limits) {
  using sh_detail::Q7;
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  std::vector<Solution<7>> out;
  sh_detail::RowIndex seen(1e-6);
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  const auto keep = [&](const Q7& q) {
    if (seen.any(q, sh_detail::plain_duplicate)) return;
    seen.push(q);
    Solution<7> sol;
    sol.q = sh_detail::to_vec(q);
    sol.fk_residual = (detail::fk_planned<7>(plan, sol.q) - T).norm();
    out.push_back(sol);
  };
  const auto range = sh_detail::sweep_range(limits[6][0], limits[6][1]);
  for (const auto& iv : sh_detail::sample_intervals(sh.coef, t_rev, range[0], range[1])) {
    for (const Q7& q :
         sh_detail::solutions_in_interval(c, sh.coef, t_rev, T, iv[0], iv[1], limits, tol)) {
      keep(q);
    }
    for (const Q7& q : sh_detail::slot_solutions(c, sh.coef, t_rev, T, iv[0], iv[1], limits, tol)) {
      keep(q);
    }
  }
  return out;
}

}  // namespace vemo
