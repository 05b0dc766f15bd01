// Constants of shoulder-elbow-wrist (SRS) arms, the basis in which their
// swivel angle is measured, and the sampled closed form of arms in canonical
// form (Z-Y-Z shoulder, elbow, Z-Y-Z wrist).
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/sp6.hpp"

namespace vemo {

// Description of an SRS arm: shoulder pivot S, elbow point E, wrist centre W.
// Joint vectors always hold the elbow angle at index 3.
struct SrsConsts {
  double l_se = 0.0;                      // |E - S|
  double l_ew = 0.0;                      // |W - E|
  Vec3 ee_offset_local = Vec3::Zero();    // tool point minus W, in the tool frame
  Vec3 shoulder_pivot = Vec3::Zero();     // S in base coordinates
  Mat3 r_post_wrist = Mat3::Identity();   // target rotation = R(after joint 7) * r_post_wrist
  int elbow_index = 3;                    // chain axis used as the elbow by the general path
  Vec3 upper_home = Vec3::Zero();         // E - S at zero angles (general path)
  Vec3 forearm_home = Vec3::Zero();       // W - E at zero angles (general path)
  bool general_path = false;              // full solves: general instead of canonical core
};

namespace srs_detail {

// Sixteen swivel samples -pi + n*pi/8, n = 0..15.
inline constexpr int kSwivelSamples = 16;
// Both closed forms produce at most 2 * 2 * 2 * 16 candidates.
inline constexpr std::size_t kMaxCandidates = 128;

inline double swivel_sample(int n) { return n * 2.0 * M_PI * 0.0625 - M_PI; }

// Clamped into [-1, 1] for acos; NaN counts as 1.
inline double clamp_unit(double x) { return std::isnan(x) ? 1.0 : std::clamp(x, -1.0, 1.0); }

// Orthonormal pair spanning the plane normal to the unit vector u_sw, built
// from the base z axis, or from x when u_sw is close to z (or NaN). The
// swivel angle psi is measured from u_perp1 towards u_perp2.
inline void swivel_basis(const Vec3& u_sw, Vec3& u_perp1, Vec3& u_perp2) {
  const Vec3 r = std::abs(u_sw.z()) < 0.99 ? Vec3(0.0, 0.0, 1.0) : Vec3(1.0, 0.0, 0.0);
  Vec3 p = r - r.dot(u_sw) * u_sw;
  const double n2 = p.squaredNorm();
  if (n2 > 0.0) p /= std::sqrt(n2);
  u_perp1 = p;
  u_perp2 = u_sw.cross(p);
}

// First two angles of a Z-Y-Z shoulder whose upper arm points along +z at zero
// angles, for the unit upper-arm direction d; q1 takes the sign q1_sign. With
// the upper arm along +-z the first angle is undetermined and set to 0.
inline void shoulder_angles_zyz(const Vec3& d, int q1_sign, double& q0, double& q1) {
  q1 = q1_sign * std::acos(clamp_unit(d.z()));
  const double s = std::sin(q1);
  q0 = std::abs(s) > 1e-9 ? std::atan2(d.y() / s, d.x() / s) : 0.0;
}

// The chain's joint axes as unit vectors (zero axes kept as they are): the
// joint axes in base coordinates at zero angles under the SRS convention.
inline std::array<Vec3, 7> unit_axes(const JointConsts<7>& c) {
  std::array<Vec3, 7> n;
  for (std::size_t i = 0; i < 7; ++i) n[i] = detail::unit_axis(c.axis[i]);
  return n;
}

// The elbow circle of a target: the wrist centre W_t and the circle of elbow
// points about the shoulder-wrist axis, shared by both closed forms.
struct ElbowCircle {
  Vec3 w_target;
  Vec3 u_sw;       // unit S -> W_t
  double d_eff;    // shoulder-wrist distance used for the circle
  double x_c;      // circle centre S + x_c * u_sw
  double r_circle;
  Vec3 u_perp1, u_perp2;

  // Elbow point at swivel angle with cos cs and sin sn.
  Vec3 elbow(const Vec3& S, double cs, double sn) const {
    return S + x_c * u_sw + r_circle * (cs * u_perp1 + sn * u_perp2);
  }
};

// False when the wrist centre lies outside the reach annulus widened by
// reach_slack, or at the shoulder pivot. With a positive slack the distance
// is clamped just inside the annulus, so targets slightly out of reach still
// give a (degenerate) circle.
inline bool elbow_circle(const SrsConsts& s, const Pose& T, double reach_slack, ElbowCircle& out) {
  constexpr double kSingularEps = 1e-6;
  const Mat3 R = T.block<3, 3>(0, 0);
  out.w_target = T.block<3, 1>(0, 3) - R * s.ee_offset_local;
  const Vec3 sw = out.w_target - s.shoulder_pivot;
  const double d_sw = sw.norm();
  const double far = s.l_se + s.l_ew;
  const double near = std::abs(s.l_se - s.l_ew);
  // Written so that a NaN distance is rejected too.
  if (!(d_sw <= far + reach_slack) || !(d_sw >= std::max(0.0, near - reach_slack)) ||
      !(d_sw >= 1e-12)) {
    return false;
  }
  out.u_sw = sw / d_sw;
  double d = d_sw;
  if (reach_slack > 0.0) d = std::max(std::min(d_sw, far - kSingularEps), near + kSingularEps);
  out.d_eff = d;
  out.x_c = (s.l_se * s.l_se - s.l_ew * s.l_ew + d * d) / (2.0 * d);
  out.r_circle = std::sqrt(std::max(0.0, s.l_se * s.l_se - out.x_c * out.x_c));
  swivel_basis(out.u_sw, out.u_perp1, out.u_perp2);
  return true;
}

// Fixed-capacity candidate list on the stack; non-finite candidates are
// skipped.
struct Candidates {
  std::array<JointVec<7>, kMaxCandidates> q;
  std::size_t n = 0;

  void push(const JointVec<7>& v) {
    if (n < kMaxCandidates && v.allFinite()) q[n++] = v;
  }
};

// |wrap_pi(x)| <= tol for a small tol (below pi/4), with the fmod only near
// a whole turn: far from it the answer is plain, and the candidates compared
// mostly differ by a clear angle.
inline bool within_wrapped(double x, double tol) {
  const double a = std::abs(x);
  if (a <= 0.5 * tol) return true;
  if (a >= 2.0 * tol && a <= 2.0 * M_PI - 2.0 * tol) return false;
  return std::abs(detail::wrap_pi(x)) <= tol;
}

// First-wins merge of candidates that agree within 1e-3 in every joint
// (differences wrapped into [-pi, pi)), then the forward-kinematics check:
// a survivor is returned with its residual when that is at most `keep`.
inline std::vector<Solution<7>> dedup_and_verify(const JointConsts<7>& c, const Pose& T,
                                                 const Candidates& cand, double keep) {
  std::array<std::size_t, kMaxCandidates> kept;
  std::size_t n_kept = 0;
  for (std::size_t i = 0; i < cand.n; ++i) {
    bool dup = false;
    for (std::size_t k = 0; k < n_kept && !dup; ++k) {
      const JointVec<7>& a = cand.q[kept[k]];
      bool same = true;
      for (int j = 0; j < 7 && same; ++j) {
        same = within_wrapped(cand.q[i][j] - a[j], 1e-3);
      }
      dup = same;
    }
    if (!dup) kept[n_kept++] = i;
  }
  std::vector<Solution<7>> out;
  out.reserve(n_kept);
  for (std::size_t k = 0; k < n_kept; ++k) {
    const JointVec<7>& q = cand.q[kept[k]];
    const double resid = (fk<7>(c, q) - T).norm();
    if (resid <= keep) out.push_back(Solution<7>{q, resid, Refinement::None});
  }
  return out;
}

}  // namespace srs_detail

// All configurations of a canonical SRS arm that reach T at the sixteen
// swivel samples, for both elbow branches and both shoulder and wrist signs
// (at most 128), merged and checked by forward kinematics against
// fk_keep_threshold. reach_slack > 0 admits targets slightly out of reach.
// Joint values are not wrapped.
inline std::vector<Solution<7>> srs_canonical_solve(const JointConsts<7>& c, const SrsConsts& s,
                                                    const Pose& T, double reach_slack,
                                                    double fk_keep_threshold) {
  using srs_detail::kSwivelSamples;
  constexpr double kSingularRCircle = 0.01;

  srs_detail::ElbowCircle circ;
  if (!srs_detail::elbow_circle(s, T, reach_slack, circ)) return {};

  const double cos_int = (s.l_se * s.l_se + s.l_ew * s.l_ew - circ.d_eff * circ.d_eff) /
                         (2.0 * s.l_se * s.l_ew);
  const double base_q3 = M_PI - std::acos(srs_detail::clamp_unit(cos_int));
  // With the elbow circle collapsed, the swivel freedom is the rotation about
  // the upper arm itself.
  const bool is_singular = reach_slack > 0.0 && circ.r_circle < kSingularRCircle;

  const Vec3& S = s.shoulder_pivot;
  const Mat3 R_target = T.block<3, 3>(0, 0);
  const Mat3 R_goal = R_target * s.r_post_wrist.transpose();

  std::array<double, kSwivelSamples> swivel;
  std::array<Vec3, kSwivelSamples> E, d;
  for (int n = 0; n < kSwivelSamples; ++n) {
    swivel[n] = srs_detail::swivel_sample(n);
    E[n] = circ.elbow(S, std::cos(swivel[n]), std::sin(swivel[n]));
    d[n] = (E[n] - S) / s.l_se;
  }

  srs_detail::Candidates cand;
  std::array<double, kSwivelSamples> q0, q1, q2;
  std::array<Mat3, kSwivelSamples> R_res;
  const double elbow_branches[2] = {base_q3, -base_q3};
  for (const double q3 : elbow_branches) {
    for (const int q1_sign : {1, -1}) {
      for (int n = 0; n < kSwivelSamples; ++n) {
        srs_detail::shoulder_angles_zyz(d[n], q1_sign, q0[n], q1[n]);
        JointVec<7> q;
        q << q0[n], q1[n], 0.0, q3, 0.0, 0.0, 0.0;
        if (is_singular) {
          q2[n] = swivel[n];
        } else {
          // Signed angle about the upper arm turning the wrist centre reached
          // with q2 = 0 towards the target's.
          const Vec3 a = frame_at_joint<7>(c, q, 5).second - E[n];
          const Vec3 b = circ.w_target - E[n];
          const Vec3 da = d[n].cross(a);
          const Vec3 db = d[n].cross(b);
          q2[n] = std::atan2(d[n].dot(da.cross(db)), da.dot(db));
        }
        q[2] = q2[n];
        R_res[n] = frame_at_joint<7>(c, q, 4).first.transpose() * R_goal;
      }
      for (const int q5_sign : {1, -1}) {
        for (int n = 0; n < kSwivelSamples; ++n) {
          const Mat3& R = R_res[n];
          const double cos_q5 = srs_detail::clamp_unit(R(2, 2));
          const double q5 = q5_sign * std::acos(cos_q5);
          // |sin q5| read off the third column rather than as sin(acos(.)):
          // near 1, acos resolves no angle below about 1.5e-8, so an aligned
          // wrist would pass as regular and get q4 and q6 from rounding noise.
          const double sin_q5 = std::hypot(R(0, 2), R(1, 2));
          double q4 = 0.0;
          double q6 = 0.0;
          if (sin_q5 > 1e-9) {
            q4 = std::atan2(q5_sign * R(1, 2), q5_sign * R(0, 2));
            q6 = std::atan2(q5_sign * R(2, 1), -q5_sign * R(2, 0));
          } else if (cos_q5 > 0.0) {
            q6 = std::atan2(-R(0, 1), R(0, 0));  // wrist aligned: the roll goes to q6
          } else {
            q6 = std::atan2(R(0, 1), -R(0, 0));
          }
          JointVec<7> q;
          q << q0[n], q1[n], q2[n], q3, q4, q5, q6;
          cand.push(q);
        }
      }
    }
  }
  if (cand.n == 0) return {};
  return srs_detail::dedup_and_verify(c, T, cand, fk_keep_threshold);
}

}  // namespace vemo
