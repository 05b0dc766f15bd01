// The polished in-limits search of the spherical-shoulder arm: every slot at
// samples of each reachable interval and the plain search's finds, refined
// where needed, kept inside the limits, duplicates merged.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/in_limits.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/tracking.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace sh_detail {

// Index of the first solution within 1e-3 of q in every wrapped joint, or -1.
inline int first_close(const std::vector<Solution<7>>& sols, const JointVec<7>& q) {
  for (std::size_t j = 0; j < sols.size(); ++j) {
    bool close = true;
    for (int i = 0; i < 7 && close; ++i) {
      close = std::abs(detail::wrap_angle_above_minus_5pi(q[i] - sols[j].q[i])) <= 1e-3;
    }
    if (close) return static_cast<int>(j);
  }
  return -1;
}

}  // namespace sh_detail

// The polished search: every slot at 16 samples per reachable interval of the
// whole circle, refined when needed and kept when inside the limits after a
// whole-turn shift of each joint (as the finalisation would place it), then
// what the plain search finds along the arcs between the samples, refined
// where needed; duplicates within 1e-3 keep the smaller residual. Every row
// is marked as refined.
inline std::vector<Solution<7>> spherical_shoulder_polished_resolve_in_limits(
    const JointConsts<7>& c, const SphericalShoulderConsts& sh, const Pose& T,
    const ShLimits& limits) {
  using sh_detail::Q7;
  constexpr double kAccept = 1e-10;
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  std::vector<Solution<7>> kept;
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  const auto refine_keep = [&](const JointVec<7>& q0) {
    JointVec<7> qc = q0;
    double resid = (detail::fk_planned<7>(plan, qc) - T).norm();
    if (!(resid <= kAccept)) {
      const auto r = detail::lm_refine_planned<7>(plan, qc, T, kAccept, 30, 2.0, 2, 1e-9);
      if (!r || !(r->second <= kAccept)) return;
      qc = r->first;
      resid = r->second;
    }
    Q7 qw = sh_detail::to_q7(qc);
    if (!sh_detail::shift_into(qw, limits, &c)) return;
    Solution<7> sol;
    sol.q = sh_detail::to_vec(qw);
    sol.fk_residual = resid;
    sol.refinement = Refinement::Lm;
    kept.push_back(sol);
  };
  for (const auto& iv : sh_detail::sample_intervals(sh.coef, t_rev, -detail::kPi, detail::kPi)) {
    const std::vector<double> grid = sh_detail::linspace(iv[0], iv[1], 16);
    for (const auto& rows : sh_detail::branches_grid(sh.coef, t_rev, grid, tol)) {
      for (const Q7& row : rows) refine_keep(sh_detail::to_vec(row));
    }
  }
  for (const Solution<7>& s : spherical_shoulder_resolve_in_limits(c, sh, T, limits)) {
    refine_keep(s.q);
  }
  std::vector<Solution<7>> out;
  for (const Solution<7>& cand : kept) {
    const int dup = sh_detail::first_close(out, cand.q);
    if (dup < 0) {
      out.push_back(cand);
    } else if (cand.fk_residual < out[static_cast<std::size_t>(dup)].fk_residual) {
      out[static_cast<std::size_t>(dup)] = cand;
    }
  }
  return out;
}

}  // namespace vemo
