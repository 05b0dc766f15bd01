// Checks shared by the SRS tests: equality modulo whole turns (every SRS
// joint is revolute) and the validity of a returned solution set, measured
// with the library's fk only for the residual.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "srs_arms.hpp"
#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"

namespace vemo_test {

inline double WrapTurn(double a) { return std::remainder(a, 2 * kPi); }

inline bool SrsSame(const vemo::JointVec<7>& a, const vemo::JointVec<7>& b, double tol) {
  for (int i = 0; i < 7; ++i) {
    if (!(std::abs(WrapTurn(a[i] - b[i])) <= tol)) return false;
  }
  return true;
}

inline bool SrsContains(const std::vector<vemo::JointVec<7>>& qs, const vemo::JointVec<7>& q,
                        double tol) {
  for (const auto& x : qs) {
    if (SrsSame(x, q, tol)) return true;
  }
  return false;
}

// The middle angle at which the middle axis turns the last axis of a group
// onto its first: the outer angles then fix only their sum.
inline double AlignmentAngle(vemo::Vec3 first, vemo::Vec3 mid, vemo::Vec3 last) {
  first.normalize();
  mid.normalize();
  last.normalize();
  const vemo::Vec3 lp = last - last.dot(mid) * mid;
  const vemo::Vec3 fp = first - first.dot(mid) * mid;
  return std::atan2(mid.dot(lp.cross(fp)), lp.dot(fp));
}

// A target whose wrist centre lies dist from the shoulder pivot, in a fixed
// direction, with a fixed tool rotation.
inline vemo::Pose TargetAtDistance(const SrsArm& arm, double dist) {
  const vemo::Mat3 R =
      Eigen::AngleAxisd(0.7, vemo::Vec3(0.3, -0.8, 0.5).normalized()).toRotationMatrix();
  vemo::Pose T = vemo::Pose::Identity();
  T.block<3, 3>(0, 0) = R;
  T.block<3, 1>(0, 3) =
      arm.s.shoulder_pivot + dist * vemo::Vec3(0.6, 0.0, 0.8) + R * arm.s.ee_offset_local;
  return T;
}

// Index of the solution equal to q modulo whole turns, or -1.
inline int FindSrs(const std::vector<vemo::Solution<7>>& sols, const vemo::JointVec<7>& q,
                   double tol = 1e-6) {
  for (std::size_t k = 0; k < sols.size(); ++k) {
    if (SrsSame(sols[k].q, q, tol)) return static_cast<int>(k);
  }
  return -1;
}

// Every solution reaches T within keep (residual recomputed) and carries its
// residual and the marker; none leaves [-bound, bound]; no two coincide
// within 1e-3 modulo whole turns.
inline ::testing::AssertionResult ValidSrsSet(const SrsArm& arm, const vemo::Pose& T,
                                              const std::vector<vemo::Solution<7>>& sols,
                                              double keep, vemo::Refinement marker,
                                              double bound) {
  for (std::size_t k = 0; k < sols.size(); ++k) {
    const double r = (vemo::fk<7>(arm.c, sols[k].q) - T).norm();
    if (!(r <= keep) || std::abs(r - sols[k].fk_residual) > 1e-12 ||
        sols[k].refinement != marker || sols[k].q.cwiseAbs().maxCoeff() > bound) {
      return ::testing::AssertionFailure() << "solution " << k << " " << Str(sols[k].q)
                                           << " residual " << r << " (stored "
                                           << sols[k].fk_residual << ")";
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (SrsSame(sols[k].q, sols[j].q, 1e-3)) {
        return ::testing::AssertionFailure() << "solutions " << j << " and " << k << " coincide";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The largest circular gap in the values joint j takes along all branches
// (dense scan): its lower edge, the joint's global maximum seen from the gap,
// and the gap's width.
inline std::pair<double, double> GapAbove(const std::vector<vemo::srs_swivel::Branch>& brs,
                                          int j) {
  std::vector<double> v;
  for (const auto& br : brs) {
    for (int k = 0; k < 7200; ++k) v.push_back(WrapTurn(br.q(-kPi + k * kPi / 3600)[j]));
  }
  std::sort(v.begin(), v.end());
  double lo = v.back(), gap = v.front() + 2 * kPi - v.back();
  for (std::size_t k = 0; k + 1 < v.size(); ++k) {
    if (v[k + 1] - v[k] > gap) {
      gap = v[k + 1] - v[k];
      lo = v[k];
    }
  }
  return {lo, gap};
}

}  // namespace vemo_test
