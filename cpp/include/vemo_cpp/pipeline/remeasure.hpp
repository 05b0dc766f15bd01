// The limit band constants, the re-measured residual of a moved solution and
// the error band that says how far its joint values may lie from a root.
#pragma once

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <optional>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"

namespace vemo {

// A value within kLimitBand of a limit is that limit; no band ever exceeds
// kBandCap.
inline constexpr double kLimitBand = 1e-9;
inline constexpr double kBandCap = 1e-6;

// Re-measures the residual of solutions a stage really moved, and estimates how
// far a configuration's joint values may lie from an exact root. Points at the
// caller's chain and target (which may be null) and owns nothing but the
// chain's reading for forward kinematics, made on first use (so one object
// serves one thread).
template <int N>
struct Remeasure {
  const JointConsts<N>* consts = nullptr;
  const Pose* target = nullptr;
  mutable std::optional<detail::FkPlan<N>> plan{};

  void operator()(Solution<N>& s, bool moved) const {
    if (moved && target != nullptr && consts != nullptr) {
      s.fk_residual = (pose(s.q) - *target).norm();
    }
  }

  // 10 * residual / smallest singular value of the spatial Jacobian, capped at
  // kBandCap; 0 without a target, the cap at singular or non-finite input.
  double error_band(const JointVec<N>& q) const {
    if (target == nullptr || consts == nullptr) return 0.0;
    const detail::FkPlan<N>& p = reading();
    detail::JointSinCos<N> sc;
    sc.update(consts->type, q);
    Pose t_q;
    // The Jacobian's products give fk's pose on the way.
    const Eigen::Matrix<double, 6, N> J = detail::spatial_jacobian_planned<N>(p, q, sc, &t_q);
    const double r = (t_q - *target).norm();
    // The SVD leaves its values unset on non-finite input.
    if (!J.allFinite()) return kBandCap;
    const Eigen::JacobiSVD<Eigen::Matrix<double, 6, N>> svd(J);
    const double s = svd.singularValues()(5);
    if (!(s > 0.0)) return kBandCap;
    const double b = 10.0 * r / s;
    if (std::isnan(b)) return kBandCap;
    return std::min(b, kBandCap);
  }

 private:
  const detail::FkPlan<N>& reading() const {
    if (!plan || plan->chain != consts) plan = detail::fk_plan<N>(*consts);
    return *plan;
  }

  // fk(*consts, q), to the bit.
  Pose pose(const JointVec<N>& q) const { return detail::fk_planned<N>(reading(), q); }
};

// The error band of one solution, computed on first use and then cached: a
// stage builds one per solution before it edits any value.
template <int N>
class LazyBand {
 public:
  LazyBand(const Remeasure<N>& rm, const JointVec<N>& q) : rm_(rm), q_(q) {}

  double operator()() const {
    if (!value_) value_ = rm_.error_band(q_);
    return *value_;
  }

 private:
  const Remeasure<N>& rm_;
  JointVec<N> q_;
  mutable std::optional<double> value_;
};

// A band that never widens beyond kLimitBand.
struct FixedBand {
  double operator()() const { return 0.0; }
};

}  // namespace vemo
