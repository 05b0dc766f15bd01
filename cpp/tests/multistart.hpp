// Test-side numerical inverse kinematics: many random starts of damped least
// squares, merged modulo whole turns. Independent of the library's own
// refinement, so it can count the solutions a solver must find.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace vemo_test {

// Wrapped difference into [-pi, pi) for revolute joints, plain for prismatic.
template <int N>
vemo::JointVec<N> TurnDiff(const vemo::JointConsts<N>& c, const vemo::JointVec<N>& a,
                           const vemo::JointVec<N>& b) {
  vemo::JointVec<N> d = a - b;
  for (int i = 0; i < N; ++i) {
    if (c.type[i] == vemo::JointType::Revolute) d[i] = std::remainder(d[i], 2 * kPi);
  }
  return d;
}

template <int N>
bool SameModTurns(const vemo::JointConsts<N>& c, const vemo::JointVec<N>& a,
                  const vemo::JointVec<N>& b, double tol) {
  return TurnDiff<N>(c, a, b).cwiseAbs().maxCoeff() <= tol;
}

template <int N>
bool ContainsModTurns(const vemo::JointConsts<N>& c, const std::vector<vemo::JointVec<N>>& qs,
                      const vemo::JointVec<N>& q, double tol) {
  for (const auto& x : qs) {
    if (SameModTurns<N>(c, x, q, tol)) return true;
  }
  return false;
}

inline double PoseError(const vemo::Pose& a, const vemo::Pose& b) { return (a - b).norm(); }

// Damped least squares from one start; returns true when the pose is reached
// to `tol` (Frobenius norm).
template <int N>
bool DampedLeastSquares(const vemo::JointConsts<N>& c, const vemo::Pose& T, vemo::JointVec<N>& q,
                        double tol, int iters = 200) {
  for (int it = 0; it < iters; ++it) {
    const vemo::Pose F = vemo::fk<N>(c, q);
    if (PoseError(F, T) <= tol) return true;
    const Eigen::Matrix3d dR = T.block<3, 3>(0, 0) * F.block<3, 3>(0, 0).transpose();
    const Eigen::AngleAxisd aa(dR);
    const vemo::Vec3 w = aa.angle() * aa.axis();
    const vemo::Vec3 p = F.block<3, 1>(0, 3);
    Eigen::Matrix<double, 6, 1> e;
    e << (T.block<3, 1>(0, 3) - p) - w.cross(p), w;
    const Eigen::Matrix<double, 6, N> J = vemo::spatial_jacobian<N>(c, q);
    const double lambda2 = it < 20 ? 1e-4 : 1e-10;
    const Eigen::Matrix<double, 6, 6> A =
        J * J.transpose() + lambda2 * Eigen::Matrix<double, 6, 6>::Identity();
    vemo::JointVec<N> dq = J.transpose() * A.ldlt().solve(e);
    const double n = dq.norm();
    if (n > 0.5) dq *= 0.5 / n;
    q += dq;
  }
  return PoseError(vemo::fk<N>(c, q), T) <= tol;
}

// Every distinct solution (modulo whole turns, wrapped into [-pi, pi)) that
// `starts` random starts reach.
template <int N>
std::vector<vemo::JointVec<N>> MultiStartSolve(const vemo::JointConsts<N>& c, const vemo::Pose& T,
                                               int starts, Rng& rng, double tol = 1e-10,
                                               double merge = 1e-5) {
  std::vector<vemo::JointVec<N>> found;
  for (int s = 0; s < starts; ++s) {
    vemo::JointVec<N> q = RandomQ<N>(rng);
    if (!DampedLeastSquares<N>(c, T, q, tol)) continue;
    for (int i = 0; i < N; ++i) {
      if (c.type[i] == vemo::JointType::Revolute) q[i] = std::remainder(q[i], 2 * kPi);
    }
    if (!ContainsModTurns<N>(c, found, q, merge)) found.push_back(q);
  }
  return found;
}

// The joint vectors of a solver's solutions.
template <int N>
std::vector<vemo::JointVec<N>> Qs(const std::vector<vemo::Solution<N>>& sols) {
  std::vector<vemo::JointVec<N>> out;
  for (const auto& s : sols) out.push_back(s.q);
  return out;
}

// Every solution reaches T (residual recomputed here, and the stored one is
// that of the returned joint values) and no two are the same configuration.
inline ::testing::AssertionResult AllReachAndDistinct(const vemo::JointConsts<6>& c,
                                                      const vemo::Pose& T,
                                                      const std::vector<vemo::Solution<6>>& sols) {
  for (std::size_t i = 0; i < sols.size(); ++i) {
    const double r = PoseError(vemo::fk<6>(c, sols[i].q), T);
    if (!(r <= 1e-7) || !(std::abs(r - sols[i].fk_residual) <= 1e-12)) {
      return ::testing::AssertionFailure() << "solution " << Str(sols[i].q) << " residual " << r
                                           << " stored " << sols[i].fk_residual;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (SameModTurns<6>(c, sols[i].q, sols[j].q, 1e-3)) {
        return ::testing::AssertionFailure()
               << "duplicates " << Str(sols[i].q) << " and " << Str(sols[j].q);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// `b` holds the same solutions as `a` (as many, each within `tol` of one of
// `a` modulo whole turns).
inline ::testing::AssertionResult SameSolutionSet(const vemo::JointConsts<6>& c,
                                                  const std::vector<vemo::Solution<6>>& a,
                                                  const std::vector<vemo::Solution<6>>& b,
                                                  double tol) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << a.size() << " solutions vs " << b.size();
  }
  for (const auto& s : a) {
    if (!ContainsModTurns<6>(c, Qs<6>(b), s.q, tol)) {
      return ::testing::AssertionFailure() << "missing " << Str(s.q);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vemo_test
