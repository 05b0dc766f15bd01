// Spherical-shoulder arms (seven joints, the first three axes meeting): the
// caller-supplied coefficients of the reversed six-joint chain as a function
// of the last joint's angle, its evaluation, and the row type of the searches.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"

namespace vemo {

// Column j of `coef` holds coef(0, j) cos q + coef(1, j) sin q + coef(2, j)
// of the last joint's angle q: reversed axes in 0..17, reversed offsets in
// 18..35, the reversed tool offset in 36..38 and the reversed home rotation,
// row-major, in 39..47. Supplied by the caller.
struct SphericalShoulderConsts {
  Eigen::Matrix<double, 3, 48> coef = Eigen::Matrix<double, 3, 48>::Zero();
};


namespace sh_detail {

using Coef = Eigen::Matrix<double, 3, 48>;
// A seven-joint vector: indices 0..5 the closed-form joints, 6 the free one.
using Q7 = std::array<double, 7>;

// The six-joint chain read from the tool towards the base at one free-joint
// angle, in product-of-exponentials form.
struct Geom {
  std::array<Vec3, 6> axes;   // unit when non-zero
  std::array<Vec3, 6> our_p;  // offset into each reversed joint
  Vec3 tool;                  // reversed joint 6 to the reversed tool point
  Mat3 r_home;                // reversed tool rotation at zero angles
};

inline Geom eval_geom(const Coef& coef, double q6) {
  double s = 0.0;
  double c = 0.0;
  detail::fast_sin_cos(q6, s, c);
  // Column-major: column j is coef(0..2, j), contiguous. All 48 values in
  // one pass (the searches evaluate the geometry at every sample).
  std::array<double, 48> v;
  const double* d = coef.data();
  for (std::size_t j = 0; j < 48; ++j) v[j] = c * d[3 * j] + s * d[3 * j + 1] + d[3 * j + 2];
  const auto col = [&v](int j) { return v[static_cast<std::size_t>(j)]; };
  const auto vec3 = [&col](int j) { return Vec3(col(j), col(j + 1), col(j + 2)); };
  Geom g;
  for (int j = 0; j < 6; ++j) {
    Vec3 a = vec3(3 * j);
    const double n2 = a.squaredNorm();
    if (n2 > 0.0) a /= std::sqrt(n2);
    g.axes[static_cast<std::size_t>(j)] = a;
    g.our_p[static_cast<std::size_t>(j)] = vec3(18 + 3 * j);
  }
  g.tool = vec3(36);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) g.r_home(r, k) = col(39 + 3 * r + k);
  }
  return g;
}

inline Mat3 rot(const Vec3& k, double th) {
  double s = 0.0;
  double c = 0.0;
  detail::fast_sin_cos(th, s, c);
  return detail::rotation_matrix_sc(k, s, c);
}

// n evenly spaced samples of [a, b], both ends exact.
inline std::vector<double> linspace(double a, double b, int n) {
  std::vector<double> out(static_cast<std::size_t>(n));
  const double step = (b - a) / (n - 1);
  for (int k = 0; k + 1 < n; ++k) out[static_cast<std::size_t>(k)] = a + k * step;
  out[static_cast<std::size_t>(n - 1)] = b;
  return out;
}

inline JointVec<7> to_vec(const Q7& q) { return Eigen::Map<const JointVec<7>>(q.data()); }

inline Q7 to_q7(const JointVec<7>& v) {
  Q7 q;
  for (std::size_t i = 0; i < 7; ++i) q[i] = v[static_cast<Eigen::Index>(i)];
  return q;
}

// How far the reversed chain that `coef` describes misses the inverse of the
// chain's forward kinematics, relative to the pose's size, at two generic
// configurations (largest Frobenius error): near rounding for coefficients
// built from this chain, of the order of the link lengths for another arm's.
inline double coef_chain_mismatch(const JointConsts<7>& c, const Coef& coef) {
  static constexpr std::array<Q7, 2> kProbe{{{0.3, -0.6, 0.9, 1.2, -0.5, 0.7, 0.8},
                                             {-1.1, 0.4, -2.3, -0.7, 1.9, -1.4, -2.6}}};
  double worst = 0.0;
  for (const Q7& q : kProbe) {
    const Geom g = eval_geom(coef, q[6]);
    Mat3 r = Mat3::Identity();
    Vec3 t = Vec3::Zero();
    for (std::size_t j = 0; j < 6; ++j) {
      t += r * g.our_p[j];
      r = r * rot(g.axes[j], q[5 - j]);
    }
    t += r * g.tool;
    Pose rev = Pose::Identity();
    rev.block<3, 3>(0, 0) = r * g.r_home;
    rev.block<3, 1>(0, 3) = t;
    const JointVec<7> qv = Eigen::Map<const JointVec<7>>(q.data());
    const Pose inv = fk<7>(c, qv).inverse();
    const double err = (rev - inv).norm() / (1.0 + inv.norm());
    worst = std::isnan(err) ? err : std::max(worst, err);
    if (std::isnan(worst)) return worst;
  }
  return worst;
}

}  // namespace sh_detail

}  // namespace vemo
