// Generalised Euler decomposition: every angle triple (a, b, c) with
// R = Rot(u1, a) * Rot(u2, b) * Rot(u3, c) about three arbitrary axes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"

namespace vemo {
namespace geuler {

// One angle triple: a about u1, b about u2, c about u3 (radians). a and c come
// from atan2; b is not wrapped.
struct Abc {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
};

// A unit vector perpendicular to the unit vector `axis`, built from the
// coordinate axis that is least aligned with it among x and y.
inline Vec3 unit_perp(const Vec3& axis) {
  Vec3 ref = std::abs(axis.x()) < 0.9 ? Vec3(1.0, 0.0, 0.0) : Vec3(0.0, 1.0, 0.0);
  ref -= axis * axis.dot(ref);
  const double n2 = ref.squaredNorm();
  if (n2 > 0.0) ref /= std::sqrt(n2);
  return ref;
}

// Signed angle about the unit `axis` from the projection of v_from onto the
// plane normal to `axis` to that of v_to; 0 when either projection vanishes.
inline double angle_about(const Vec3& axis, const Vec3& v_from, const Vec3& v_to) {
  const Vec3 vf = v_from - axis * axis.dot(v_from);
  const Vec3 vt = v_to - axis * axis.dot(v_to);
  if (vf.norm() < 1e-9 || vt.norm() < 1e-9) return 0.0;
  return std::atan2(axis.dot(vf.cross(vt)), vf.dot(vt));
}

// Up to two triples, in fixed storage: what decompose_3axis returns, for
// callers that decompose many rotations and allocate nothing.
struct AbcPair {
  std::array<Abc, 2> v{};
  // Per triple: sin a, cos a, sin b, cos b, sin c, cos c, read off the
  // quantities the angles come from (for products that need them).
  std::array<std::array<double, 6>, 2> sc{};
  int n = 0;

  const Abc* begin() const { return v.data(); }
  const Abc* end() const { return v.data() + n; }
  bool empty() const { return n == 0; }
};

// The decomposition about three fixed axes, with what depends on the axes
// alone worked out once: u1^T Rot(u1, a) = u1^T and Rot(u3, c) u3 = u3, so
// b alone solves u1^T Rot(u2, b) u3 = u1^T R u3, cos/sin coefficients plus a
// constant.
class Decomposer {
 public:
  Decomposer(Vec3 u1, Vec3 u2, Vec3 u3) {
    for (Vec3* u : {&u1, &u2, &u3}) {
      const double n2 = u->squaredNorm();
      if (n2 > 0.0) *u /= std::sqrt(n2);
    }
    u1_ = u1;
    u2_ = u2;
    u3_ = u3;
    const double d12 = u1.dot(u2);
    const double d23 = u2.dot(u3);
    const double a_coef = u1.dot(u3) - d12 * d23;
    const double b_coef = u1.dot(u2.cross(u3));
    c_const_ = d12 * d23;
    amplitude_ = std::hypot(a_coef, b_coef);
    phi_ = std::atan2(b_coef, a_coef);
    if (amplitude_ > 0.0) {
      s_phi_ = b_coef / amplitude_;
      c_phi_ = a_coef / amplitude_;
    }
    ref3_ = unit_perp(u3);
    // Rot(u2, b) u3 and Rot(u2, -b) u1 are Rodrigues' formula on these.
    c23_ = u2.cross(u3);
    d23_ = u2 * d23;
    c21_ = u2.cross(u1);
    d21_ = u2 * d12;
  }

  // Zero, one or two triples with R = Rot(u1, a) Rot(u2, b) Rot(u3, c), as
  // decompose_3axis describes them.
  AbcPair operator()(const Mat3& R) const {
    AbcPair out;
    if (amplitude_ < 1e-12) return out;
    const Vec3 r_n3 = R * u3_;
    const double ratio =
        std::min(1.0, std::max(-1.0, (u1_.dot(r_n3) - c_const_) / amplitude_));
    const double delta = std::acos(ratio);
    const double b_branches[2] = {phi_ + delta, phi_ - delta};
    out.n = delta < 1e-12 ? 1 : 2;
    // sin and cos of phi +- delta by the sum formulas: cos delta is the ratio
    // and sin delta = sqrt((1 - ratio)(1 + ratio)).
    const double s_delta = std::sqrt(std::max(0.0, (1.0 - ratio) * (1.0 + ratio)));
    const double sc[2][2] = {
        {s_phi_ * ratio + c_phi_ * s_delta, c_phi_ * ratio - s_phi_ * s_delta},
        {s_phi_ * ratio - c_phi_ * s_delta, c_phi_ * ratio + s_phi_ * s_delta}};
    const Vec3 rt_n1 = R.transpose() * u1_;
    // R u3 off u1: tested once for both branches (see below).
    const bool r_n3_along_u1 = (r_n3 - u1_ * u1_.dot(r_n3)).squaredNorm() < 1e-18;
    for (int k = 0; k < out.n; ++k) {
      const double b = b_branches[k];
      const double sb = sc[k][0], cb = sc[k][1];
      // Rot(u2, b) u3, and below Rot(u2, b)^T u1, turned as vectors.
      const Vec3 vf = cb * u3_ + sb * c23_ + (1.0 - cb) * d23_;
      Abc& abc = out.v[static_cast<std::size_t>(k)];
      std::array<double, 6>& t = out.sc[static_cast<std::size_t>(k)];
      t = {0.0, 1.0, sb, cb, 0.0, 1.0};
      abc.b = b;
      // Gimbal lock when Rot(u2, b) u3 lies along u1. R u3 is tested too: near
      // the double root b = 0, acos turns a rounding error in the ratio into a
      // b of about 1e-8, which leaves vf just off u1 while R u3 lies on it; the
      // regular angles would then both come out 0.
      const bool along_u1 = (vf - u1_ * u1_.dot(vf)).squaredNorm() < 1e-18 || r_n3_along_u1;
      if (!along_u1) {
        // Rot(u1, a) carries Rot(u2, b) u3 to R u3; Rot(u3, c) carries R^T u1
        // to Rot(u2, b)^T u1.
        abc.a = angle_about_fast(u1_, vf, r_n3, t[0], t[1]);
        const Vec3 w1 = cb * u1_ - sb * c21_ + (1.0 - cb) * d21_;  // Rot(u2, b)^T u1
        abc.c = angle_about_fast(u3_, rt_n1, w1, t[4], t[5]);
      } else {
        // Gimbal lock: Rot(u2, b) u3 lies along u1, so only a combination of a
        // and c is fixed; put it all into c.
        abc.a = 0.0;
        abc.c = angle_about_fast(u3_, ref3_, detail::rotate_sc(u2_, -sb, cb, R * ref3_), t[4], t[5]);
      }
    }
    return out;
  }

 private:
  // angle_about with the fast arctangent; its sine and cosine go to s and c
  // (0 and 1 where the angle is set to 0).
  static double angle_about_fast(const Vec3& axis, const Vec3& v_from, const Vec3& v_to,
                                 double& s, double& c) {
    s = 0.0;
    c = 1.0;
    const Vec3 vf = v_from - axis * axis.dot(v_from);
    const Vec3 vt = v_to - axis * axis.dot(v_to);
    if (vf.squaredNorm() < 1e-18 || vt.squaredNorm() < 1e-18) return 0.0;
    const double y = axis.dot(vf.cross(vt));
    const double x = vf.dot(vt);
    detail::sin_cos_of_atan2(y, x, s, c);
    return detail::fast_atan2(y, x);
  }

  Vec3 u1_, u2_, u3_, ref3_, c23_, d23_, c21_, d21_;
  double c_const_ = 0.0, amplitude_ = 0.0, phi_ = 0.0, s_phi_ = 0.0, c_phi_ = 1.0;
};

// Zero, one or two triples with R = Rot(u1, a) Rot(u2, b) Rot(u3, c). The
// axes are normalised first. Empty when u2 is parallel to u1 or u3 (b is then
// undetermined). The triples are not verified: for an R outside the reachable
// set they are the closest ones the construction yields.
inline std::vector<Abc> decompose_3axis(const Mat3& R, Vec3 u1, Vec3 u2, Vec3 u3) {
  const AbcPair pair = Decomposer(u1, u2, u3)(R);
  return std::vector<Abc>(pair.begin(), pair.end());
}

}  // namespace geuler
}  // namespace vemo
