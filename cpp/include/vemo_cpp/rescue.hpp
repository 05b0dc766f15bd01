// Rescue by target perturbation: solve slightly moved copies of the target,
// polish every joint vector found back onto the true target and merge them;
// and the reach gate that the full solves test before calling it.
#pragma once

#include <Eigen/LU>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/parallel.hpp"
#include "vemo_cpp/rotation.hpp"

namespace vemo {

// Options of one rescue; every full solve uses these defaults.
struct RescueParams {
  std::int32_t n_perturbations = 16;
  double perturbation_scale_m = 0.005;    // translation offsets, chain length units
  double perturbation_scale_rad = 0.005;  // rotation offsets
  std::array<double, 4> scale_multipliers{{1.0, 2.0, 4.0, 10.0}};  // by index mod 4
  double fk_atol = 1e-8;                  // largest accepted polished residual
  std::int32_t refinement_max_iters = 20;  // iteration cap of each polish
  double dedup_atol = 1e-3;               // joint distance below which two results are one
};

namespace rescue_detail {

// Steps of the Kronecker sequence of perturbation directions: g^-(k+1) for
// k = 0..5, g the real root of x^7 = x + 1 (badly approximable, so the
// directions spread evenly over the 6-cube).
inline constexpr std::array<double, 6> kKroneckerAlpha{{
    0.8986537126286993,
    0.8075784952213448,
    0.7257334129697598,
    0.6521830259439717,
    0.5860866975779695,
    0.5266889867007359,
}};

// Direction of perturbation i, each component in [-sqrt 3, sqrt 3):
// translation in 0..2, rotation in 3..5.
inline std::array<double, 6> perturbation_direction(int i) {
  std::array<double, 6> u{};
  const double step = static_cast<double>(i + 1);
  for (std::size_t k = 0; k < 6; ++k) {
    const double x = step * kKroneckerAlpha[k];
    const double f = x - std::floor(x);
    u[k] = (2.0 * f - 1.0) * 1.7320508075688772;
  }
  return u;
}

// Euclidean norm of the joint differences, every component wrapped.
template <int N>
double wrap_dist(const JointVec<N>& a, const JointVec<N>& b) {
  double s = 0.0;
  for (int j = 0; j < N; ++j) {
    const double d = detail::wrap_angle(a[j] - b[j]);
    s += d * d;
  }
  return std::sqrt(s);
}

// The same with the chain's joint types: a prismatic joint's difference is a
// length and stays unwrapped, so slides 2*pi units apart stay distinct.
template <int N>
double wrap_dist(const JointVec<N>& a, const JointVec<N>& b,
                 const std::array<JointType, N>& type) {
  double s = 0.0;
  for (int j = 0; j < N; ++j) {
    const double d = type[static_cast<std::size_t>(j)] == JointType::Prismatic
                         ? a[j] - b[j]
                         : detail::wrap_angle(a[j] - b[j]);
    s += d * d;
  }
  return std::sqrt(s);
}

// Damped least-squares pull of seed onto t_target. Succeeds early once the
// Frobenius residual is below tight, otherwise when the residual after
// max_iters steps is at most accept; empty on divergence or a miss.
// scaled_damping shrinks the damping with the pose error for a second try.
template <int N>
std::optional<std::pair<JointVec<N>, double>> polish(const JointConsts<N>& c,
                                                      const JointVec<N>& seed,
                                                      const Pose& t_target, double tight,
                                                      double accept, int max_iters,
                                                      bool scaled_damping) {
  constexpr double kStepClip = 0.5;
  constexpr double kDamping = 1e-9;
  constexpr double kDampingResidualFloor = 1e-5;
  constexpr double kDivergenceFactor = 5.0;
  constexpr int kDivergenceMinIters = 4;
  using MatN = Eigen::Matrix<double, N, N>;

  JointVec<N> q = seed;
  double r_best = std::numeric_limits<double>::infinity();
  for (int it = 0; it < max_iters; ++it) {
    const Pose t_q = fk<N>(c, q);
    const double fro = (t_q - t_target).norm();
    if (fro < tight) return std::make_pair(q, fro);
    if (fro < r_best) r_best = fro;
    if (it >= kDivergenceMinIters && fro > kDivergenceFactor * r_best) return std::nullopt;

    const Eigen::Matrix<double, 6, 1> res = se3_log_residual(Pose(t_target * t_q.inverse()));
    const Eigen::Matrix<double, 6, N> J = spatial_jacobian<N>(c, q);
    double lambda = kDamping;
    if (scaled_damping) {
      lambda = kDamping * std::clamp(res.norm(), kDampingResidualFloor, 1.0);
    }
    const MatN jtj = J.transpose() * J + lambda * MatN::Identity();
    const JointVec<N> rhs = J.transpose() * res;
    const JointVec<N> dq = Eigen::PartialPivLU<MatN>(jtj).solve(rhs);
    for (int j = 0; j < N; ++j) q[j] += std::max(-kStepClip, std::min(kStepClip, dq[j]));
  }
  const double final_fro = (fk<N>(c, q) - t_target).norm();
  // Written so that a residual that is not a number fails as well.
  if (!(final_fro <= accept)) return std::nullopt;
  return std::make_pair(q, final_fro);
}

// The solve of one perturbed target, called through a pointer: the
// perturbations, the worker threads, the polish and the merge below are then
// compiled once per joint count instead of once per family that rescues.
template <int N>
struct PerturbedSolve {
  void* fn;
  std::vector<Solution<N>> (*call)(void*, const Pose&);
  std::vector<Solution<N>> operator()(const Pose& T) const { return call(fn, T); }
};

template <int N>
std::vector<Solution<N>> rescue_with(const PerturbedSolve<N>& solve_fn, const JointConsts<N>& c,
                                     const Pose& T_target, const RescueParams& p) {
  const double tight = std::min(p.fk_atol, 1e-12);
  const int n = p.n_perturbations;

  // A negative count fails here with std::length_error, before any solve.
  std::vector<Pose> T_perts;
  T_perts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double mult = p.scale_multipliers[static_cast<std::size_t>(i % 4)];
    const std::array<double, 6> u = rescue_detail::perturbation_direction(i);
    const Vec3 w(u[3] * p.perturbation_scale_rad * mult, u[4] * p.perturbation_scale_rad * mult,
                 u[5] * p.perturbation_scale_rad * mult);
    const double angle = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    Pose dT = Pose::Identity();
    if (angle > 0.0) dT.template block<3, 3>(0, 0) = rotation_matrix(Vec3(w / angle), angle);
    dT(0, 3) = u[0] * p.perturbation_scale_m * mult;
    dT(1, 3) = u[1] * p.perturbation_scale_m * mult;
    dT(2, 3) = u[2] * p.perturbation_scale_m * mult;
    T_perts.push_back(T_target * dT);  // offset in the target's own frame
  }

  std::vector<std::vector<Solution<N>>> per(T_perts.size());
  auto body = [&](std::uint64_t idx) {
    const std::vector<Solution<N>> raw = solve_fn(T_perts[idx]);
    for (const Solution<N>& sol : raw) {
      auto r = rescue_detail::polish<N>(c, sol.q, T_target, tight, p.fk_atol,
                                        p.refinement_max_iters, false);
      if (!r) {
        r = rescue_detail::polish<N>(c, sol.q, T_target, tight, p.fk_atol,
                                     p.refinement_max_iters, true);
      }
      if (!r) continue;
      Solution<N> s;
      s.q = r->first;
      s.fk_residual = r->second;
      s.refinement = Refinement::Rescue;
      per[idx].push_back(s);
    }
  };
  parallel_for(T_perts.size(), body, 2);

  // First occurrence wins, in perturbation order; residuals do not matter.
  std::vector<Solution<N>> refined;
  std::vector<JointVec<N>> refined_qs;
  for (const std::vector<Solution<N>>& list : per) {
    for (const Solution<N>& s : list) {
      bool dup = false;
      for (const JointVec<N>& e : refined_qs) {
        if (rescue_detail::wrap_dist<N>(s.q, e, c.type) < p.dedup_atol) {
          dup = true;
          break;
        }
      }
      if (dup) continue;
      refined.push_back(s);
      refined_qs.push_back(s.q);
    }
  }
  return refined;
}

}  // namespace rescue_detail

// Runs solve_fn on p.n_perturbations moved copies of T_target (in parallel
// within the thread cap), polishes each raw joint vector back onto T_target
// and returns the survivors marked Rescue: perturbation 0's first, each in
// solve_fn's order, without solutions closer than p.dedup_atol to an earlier
// one. solve_fn(const Pose&) -> std::vector<Solution<N>> is called from
// several threads at once; an exception it raises reaches the caller.
template <int N, typename SolveFn>
std::vector<Solution<N>> rescue_via_T_perturbation(SolveFn&& solve_fn, const JointConsts<N>& c,
                                                   const Pose& T_target, const RescueParams& p) {
  using Fn = std::remove_reference_t<SolveFn>;
  const rescue_detail::PerturbedSolve<N> solve{
      const_cast<void*>(static_cast<const void*>(std::addressof(solve_fn))),
      [](void* fn, const Pose& T) -> std::vector<Solution<N>> {
        return (*static_cast<Fn*>(fn))(T);
      }};
  return rescue_detail::rescue_with<N>(solve, c, T_target, p);
}

// Reach gate of the rescue: the summed translation lengths of every t_left
// and t_right, in joint order.
template <int N>
double reach_radius(const JointConsts<N>& c) {
  double r = 0.0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(N); ++i) {
    r += c.t_left[i].template block<3, 1>(0, 3).norm();
    r += c.t_right[i].template block<3, 1>(0, 3).norm();
  }
  return r;
}

// True when T's position lies within reach_radius(c) of the base origin; a
// position that is not a number never passes.
template <int N>
bool within_reach(const JointConsts<N>& c, const Pose& T) {
  return T.template block<3, 1>(0, 3).norm() <= reach_radius<N>(c);
}

}  // namespace vemo
