// Shoulder-flip twins of the spherical-shoulder arm: when the shoulder is an
// Euler-type one, each configuration has a twin with the same pose, and a
// refinement of one twin gives the other's without a second run.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"

namespace vemo {

namespace sh_detail {

// Whether the first three joints form an Euler-type shoulder: revolute, their
// axes meeting in one point, axis 2 perpendicular to axes 1 and 3 at home
// (every fixed transform before joint 3 rigid). With alpha the angle that
// turns axis 1 onto axis 3 about axis 2, the shoulder is then
// R(a1, q1) R(a2, q2 + alpha) R(a1, q3) R(a2, -alpha), and
//   flip(q) = (q1 + pi, sum2 - q2, q3 + pi, q4, ..., q7),  sum2 = -2 alpha,
// has the same forward kinematics as q for every q. Its Jacobian is then
// J(flip q) = J(q) D with D = diag(1, -1, 1, 1, 1, 1, 1), so a damped Newton
// step from flip(q) is D times the step from q: in exact arithmetic the
// refinement of a twin is the flip of its partner's, step for step, with the
// same decisions.
struct ShoulderFlip {
  bool holds = false;
  double sum2 = 0.0;
};

// Relative tolerance of the tests: rounding level of unit axes and of frames
// built from trigonometric values.
constexpr double kFlipTol = 1e-12;

inline ShoulderFlip shoulder_flip(const JointConsts<7>& c) {
  ShoulderFlip out;
  std::array<Vec3, 3> axis;
  std::array<Vec3, 3> origin;
  Pose F = Pose::Identity();
  double scale = 1.0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (c.type[i] != JointType::Revolute) return out;
    F = (F * c.t_left[i]).eval();
    // Each joint turns about a line only when its frame is a rigid motion.
    if (!detail::has_rigid_bottom_row(F)) return out;
    const Mat3 R = F.block<3, 3>(0, 0);
    if (!((R.transpose() * R - Mat3::Identity()).cwiseAbs().maxCoeff() <= kFlipTol)) return out;
    axis[i] = R * detail::unit_axis(c.axis[i]);
    origin[i] = F.block<3, 1>(0, 3);
    if (!(std::abs(axis[i].norm() - 1.0) <= kFlipTol)) return out;
    scale += origin[i].norm();
    F = (F * c.t_right[i]).eval();
  }
  if (!(std::abs(axis[0].dot(axis[1])) <= kFlipTol)) return out;
  if (!(std::abs(axis[1].dot(axis[2])) <= kFlipTol)) return out;
  // The point of line 1 nearest line 2 (perpendicular lines), which every
  // line must pass through.
  const Vec3 p = origin[0] - axis[0] * axis[0].dot(origin[0] - origin[1]);
  for (std::size_t i = 0; i < 3; ++i) {
    const Vec3 d = p - origin[i];
    if (!((d - axis[i] * axis[i].dot(d)).norm() <= kFlipTol * scale)) return out;
  }
  const double alpha = std::atan2(axis[0].cross(axis[2]).dot(axis[1]), axis[0].dot(axis[2]));
  out.holds = true;
  out.sum2 = -2.0 * alpha;
  return out;
}

// True when b is flip(a) within rounding (modulo whole turns in joints 1 to
// 3, equal in the others).
inline bool are_twins(const ShoulderFlip& f, const Q7& a, const Q7& b) {
  const double tol = kFlipTol * detail::kTwoPi;
  if (!(std::abs(detail::wrap_angle(b[0] - a[0] - detail::kPi)) <= tol)) return false;
  if (!(std::abs(detail::wrap_angle(b[1] + a[1] - f.sum2)) <= tol)) return false;
  if (!(std::abs(detail::wrap_angle(b[2] - a[2] - detail::kPi)) <= tol)) return false;
  for (std::size_t i = 3; i < 7; ++i) {
    if (!(std::abs(b[i] - a[i]) <= tol)) return false;
  }
  return true;
}

// The twin's refined row: its own start moved by D times the partner's
// refinement, so that every joint keeps the whole turns a refinement from the
// twin's own start would leave it on.
inline JointVec<7> twin_refined(const Q7& twin_start, const Q7& partner_start,
                                const JointVec<7>& partner_refined) {
  JointVec<7> q = to_vec(twin_start);
  for (int i = 0; i < 7; ++i) {
    const double step = partner_refined[i] - partner_start[static_cast<std::size_t>(i)];
    q[i] += i == 1 ? -step : step;
  }
  return q;
}

// The last candidate of one sample's rows that was refined afresh: the
// partner for the next row, should that be its twin.
struct FreshRefinement {
  bool valid = false;
  std::size_t index = 0;
  Q7 start{};
  std::optional<std::pair<JointVec<7>, double>> result;
  double margin = 0.0;  // lm_refine_planned's fail_margin when it failed
};

// A partner's divergence is trusted for its twin when every decision of its
// run was at least this far (relatively) from going the other way: rounding
// moves a twin's residuals by a few parts in 1e9 at most (measured on the test
// arms), three orders below.
constexpr double kTrustMargin = 1e-6;

enum class TwinShortcut {
  Refine,   // no usable twin: refine the row afresh
  Fails,    // the partner diverged clearly: the twin's refinement fails too
  Derived,  // q and resid hold the twin's refinement
};

// For row `index` (start `start`, which needs refining): the flip of its
// partner's refinement when the row before it is its twin and was refined
// afresh, kept when its own residual is at most `accept`.
inline TwinShortcut twin_shortcut(const ShoulderFlip& flip, const FreshRefinement& fresh,
                                  std::size_t index, const Q7& start,
                                  const detail::FkPlan<7>& plan, const Pose& T, double accept,
                                  JointVec<7>& q, double& resid) {
  if (!flip.holds || !fresh.valid || fresh.index + 1 != index ||
      !are_twins(flip, fresh.start, start)) {
    return TwinShortcut::Refine;
  }
  if (!fresh.result) {
    return fresh.margin >= kTrustMargin ? TwinShortcut::Fails : TwinShortcut::Refine;
  }
  const JointVec<7> qd = twin_refined(start, fresh.start, fresh.result->first);
  const double rd = (detail::fk_planned<7>(plan, qd) - T).norm();
  if (!(rd <= accept)) return TwinShortcut::Refine;
  q = qd;
  resid = rd;
  return TwinShortcut::Derived;
}

}  // namespace sh_detail

}  // namespace vemo
