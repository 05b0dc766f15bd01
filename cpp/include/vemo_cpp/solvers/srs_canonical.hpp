// The elbow circle of shoulder-elbow-wrist (SRS) arms and the sampled closed
// form of arms in canonical form (Z-Y-Z shoulder, elbow, Z-Y-Z wrist).
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/srs_geometry.hpp"
#include "vemo_cpp/sp6.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace srs_detail {

// Sixteen swivel samples -pi + n*pi/8, n = 0..15.
inline constexpr int kSwivelSamples = 16;
// Both closed forms produce at most 2 * 2 * 2 * 16 candidates.
inline constexpr std::size_t kMaxCandidates = 128;

inline double swivel_sample(int n) { return n * 2.0 * detail::kPi * 0.0625 - detail::kPi; }

// First two angles of a Z-Y-Z shoulder whose upper arm points along +z at zero
// angles, for the unit upper-arm direction d; q1 takes the sign q1_sign. With
// the upper arm along +-z the first angle is undetermined and set to 0.
inline void shoulder_angles_zyz(const Vec3& d, int q1_sign, double& q0, double& q1) {
  q1 = q1_sign * std::acos(detail::clamp_unit(d.z()));
  const double s = std::sin(q1);
  q0 = std::abs(s) > 1e-9 ? std::atan2(d.y() / s, d.x() / s) : 0.0;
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
// skipped. Each candidate carries a tag, which a core may use to find the
// partial products it shares with other candidates.
//
// A core that knows the sines and cosines of a candidate's wrist joints (read
// off the quantities its angles come from) passes them as wrist_sc (sin q4,
// cos q4, sin q5, cos q5, sin q6, cos q6) to every push; the check then takes
// them instead of evaluating them again.
struct Candidates {
  using WristSc = std::array<double, 6>;
  std::array<JointVec<7>, kMaxCandidates> q;
  std::array<std::uint8_t, kMaxCandidates> tag{};
  std::array<WristSc, kMaxCandidates> wrist_sc;
  bool has_wrist_sc = true;  // every push so far carried them
  std::size_t n = 0;

  void push(const JointVec<7>& v, std::uint8_t t = 0) {
    if (n < kMaxCandidates && v.allFinite()) {
      tag[n] = t;
      has_wrist_sc = false;
      q[n++] = v;
    }
  }
  void push(const JointVec<7>& v, std::uint8_t t, const WristSc& sc) {
    if (n < kMaxCandidates && v.allFinite()) {
      tag[n] = t;
      wrist_sc[n] = sc;
      q[n++] = v;
    }
  }
};

// First-wins merge of candidates that agree within 1e-3 in every joint
// (differences wrapped into [-pi, pi)): writes the indices of the survivors,
// in order, to `kept` and returns their count. Two candidates that agree have
// wrapped first joints within 1e-3, so the circle of that joint is cut into
// kMergeBins equal bins a little over 2e-3 wide (a margin for the rounding of
// the wrap) and each candidate is compared only with the survivors so far in
// its own bin and the two next to it, round the seam too; the set is the one
// that comparing every pair gives, in O(n) instead of O(n^2).
inline constexpr int kMergeBins = 3141;  // 2 pi / 3141 = 2.0004e-3

inline std::size_t merge_candidates(const Candidates& cand,
                                    std::array<std::size_t, kMaxCandidates>& kept) {
  constexpr std::uint8_t kNone = 0xff;
  static_assert(kMaxCandidates < kNone, "candidate indices must fit below the empty mark");
  const std::size_t n = cand.n;
  // Survivors per bin as linked lists: head[bin], then next[index].
  std::array<std::uint8_t, kMergeBins> head;
  head.fill(kNone);
  std::array<std::uint8_t, kMaxCandidates> next;
  const auto same = [&cand](std::size_t i, std::size_t k) {
    for (int j = 0; j < 7; ++j) {
      if (!feasible::within_wrapped(cand.q[i][j] - cand.q[k][j], 1e-3)) return false;
    }
    return true;
  };
  constexpr double kBinsPerRadian = kMergeBins / (2.0 * detail::kPi);
  std::size_t n_kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double q0 = cand.q[i][0];
    const double key = std::abs(q0) <= detail::kPi ? q0 : detail::wrap_angle_above_minus_5pi(q0);
    const int bin = std::clamp(static_cast<int>((key + detail::kPi) * kBinsPerRadian), 0, kMergeBins - 1);
    bool dup = false;
    for (const int b : {bin, bin == 0 ? kMergeBins - 1 : bin - 1,
                        bin == kMergeBins - 1 ? 0 : bin + 1}) {
      for (std::uint8_t k = head[static_cast<std::size_t>(b)]; k != kNone && !dup; k = next[k]) {
        dup = same(i, k);
      }
      if (dup) break;
    }
    if (dup) continue;
    next[i] = head[static_cast<std::size_t>(bin)];
    head[static_cast<std::size_t>(bin)] = static_cast<std::uint8_t>(i);
    kept[n_kept++] = i;
  }
  return n_kept;
}

// T times the fixed and joint transforms of joints [from, to) of a rigid
// chain read by `plan`, at the joint values q with sines s and cosines co:
// the steps of the planned forward kinematics, so that a product split at a
// joint and resumed gives the whole chain's pose.
inline void then_joints(const detail::FkPlan<7>& plan, Pose& T, const JointVec<7>& q,
                        const std::array<double, 7>& s, const std::array<double, 7>& co,
                        int from, int to) {
  const JointConsts<7>& ch = *plan.chain;
  for (int i = from; i < to; ++i) {
    const auto k = static_cast<std::size_t>(i);
    detail::then_fixed(T, plan.left[k], ch.t_left[k]);
    detail::then_joint_sc(T, ch.type[k], plan.unit[k], plan.coordinate[k], q[i], s[k], co[k]);
    detail::then_fixed(T, plan.right[k], ch.t_right[k]);
  }
}

// The default of merge_and_verify's `skip`: every survivor is checked.
struct KeepAll {
  bool operator()(const JointVec<7>&) const { return false; }
};

// The wrist's part of a rigid chain's product from joint 4's motion on, with
// the fixed transforms between its joints multiplied once: t_right[4]
// t_left[5] and t_right[5] t_left[6] (the product before joint 4's motion,
// t_left[4] included, is the caller's prefix).
struct WristChain {
  const detail::FkPlan<7>* plan = nullptr;
  Pose m45, m56;
  detail::FixedKind k45 = detail::FixedKind::Rigid, k56 = detail::FixedKind::Rigid;

  WristChain() = default;
  explicit WristChain(const detail::FkPlan<7>& p) : plan(&p) {
    const JointConsts<7>& ch = *p.chain;
    m45 = ch.t_right[4] * ch.t_left[5];
    m56 = ch.t_right[5] * ch.t_left[6];
    k45 = detail::fixed_kind(m45);
    k56 = detail::fixed_kind(m56);
  }

  // T times joints 4 to 6 at q with sines s and cosines co (indices 4 to 6),
  // ending with t_right[6].
  void then(Pose& T, const JointVec<7>& q, const std::array<double, 7>& s,
            const std::array<double, 7>& co) const {
    const JointConsts<7>& ch = *plan->chain;
    detail::then_joint_sc(T, ch.type[4], plan->unit[4], plan->coordinate[4], q[4], s[4], co[4]);
    detail::then_fixed(T, k45, m45);
    detail::then_joint_sc(T, ch.type[5], plan->unit[5], plan->coordinate[5], q[5], s[5], co[5]);
    detail::then_fixed(T, k56, m56);
    detail::then_joint_sc(T, ch.type[6], plan->unit[6], plan->coordinate[6], q[6], s[6], co[6]);
    detail::then_fixed(T, plan->right[6], ch.t_right[6]);
  }
};

// A prefix for merge_and_verify: T times t_left[4], before joint 4's motion.
inline void then_wrist_left(const detail::FkPlan<7>& plan, Pose& T) {
  detail::then_fixed(T, plan.left[4], plan.chain->t_left[4]);
}

// merge_candidates, then the forward-kinematics check: a survivor is
// returned with its residual when that is at most `keep`. With `split` (a
// rigid chain), the product before joint 4's motion is prefix_of(tag) (joints
// 0 to 3 at the candidate's values and t_left[4], shared by the candidates
// that differ only in the wrist), so that only the wrist's three joints are
// multiplied per survivor (WristChain); otherwise each survivor gets the
// whole product. prefix_of is asked only for the tags of checked survivors.
//
// `skip`(q) true says that the caller will drop q whatever its residual: such
// a survivor is not checked, once one survivor has been returned (the first
// is returned as before, for callers that read it).
template <typename PrefixOf, typename Skip>
std::vector<Solution<7>> verify_survivors(const detail::FkPlan<7>& plan, const Pose& T,
                                          const Candidates& cand, bool split,
                                          const PrefixOf& prefix_of, double keep,
                                          const Skip& skip) {
  std::array<std::size_t, kMaxCandidates> kept;
  const std::size_t n_kept = merge_candidates(cand, kept);
  std::vector<Solution<7>> out;
  out.reserve(n_kept);
  std::array<double, 7> sj{}, cj{};
  const WristChain wrist = split ? WristChain(plan) : WristChain{};
  for (std::size_t k = 0; k < n_kept; ++k) {
    const std::size_t i = kept[k];
    const JointVec<7>& q = cand.q[i];
    if (!out.empty() && skip(q)) continue;
    double resid = 0.0;
    if (split) {
      if (cand.has_wrist_sc) {
        const Candidates::WristSc& w = cand.wrist_sc[i];
        sj[4] = w[0], cj[4] = w[1], sj[5] = w[2], cj[5] = w[3], sj[6] = w[4], cj[6] = w[5];
      } else {
        detail::fast_sin_cos2(q[4], q[5], sj[4], cj[4], sj[5], cj[5]);
        detail::fast_sin_cos(q[6], sj[6], cj[6]);
      }
      Pose P = prefix_of(cand.tag[i]);
      wrist.then(P, q, sj, cj);
      resid = (P - T).norm();
    } else {
      resid = (detail::fk_planned<7>(plan, q) - T).norm();
    }
    if (resid <= keep) out.push_back(Solution<7>{q, resid, Refinement::None});
  }
  return out;
}

// verify_survivors with the prefixes read off prefix[tag] when `prefix` is
// given and the chain is rigid.
template <typename Skip = KeepAll>
std::vector<Solution<7>> merge_and_verify(const detail::FkPlan<7>& plan, const Pose& T,
                                          const Candidates& cand, const Pose* prefix, double keep,
                                          const Skip& skip = {}) {
  const auto prefix_of = [prefix](std::uint8_t tag) -> const Pose& { return prefix[tag]; };
  return verify_survivors(plan, T, cand, prefix != nullptr && plan.rigid, prefix_of, keep, skip);
}

// `start` times the transforms of joints [from, to) at q, with their sines
// and cosines evaluated here: the pieces of merge_and_verify's prefixes.
inline Pose continue_product(const detail::FkPlan<7>& plan, const Pose& start,
                             const JointVec<7>& q, int from, int to) {
  std::array<double, 7> sj{}, cj{};
  for (int i = from; i < to; i += 2) {
    const auto k = static_cast<std::size_t>(i);
    if (i + 1 < to) {
      detail::fast_sin_cos2(q[i], q[i + 1], sj[k], cj[k], sj[k + 1], cj[k + 1]);
    } else {
      detail::fast_sin_cos(q[i], sj[k], cj[k]);
    }
  }
  Pose P = start;
  then_joints(plan, P, q, sj, cj, from, to);
  return P;
}

}  // namespace srs_detail

namespace srs_detail {

// srs_canonical_solve, with merge_and_verify's `skip`.
//
// The shoulder angles do not depend on the elbow, nor the elbow's part of the
// chain on the swivel sample, so the chain is composed in pieces: per sample
// and shoulder sign up to joint 2, per elbow once, and the candidates that
// share a shoulder and an elbow are checked from one product up to joint 4.
template <typename Skip>
std::vector<Solution<7>> canonical_solve(const JointConsts<7>& c, const SrsConsts& s,
                                         const Pose& T, double reach_slack,
                                         double fk_keep_threshold, const Skip& skip) {
  using srs_detail::kSwivelSamples;
  constexpr double kSingularRCircle = 0.01;

  srs_detail::ElbowCircle circ;
  if (!srs_detail::elbow_circle(s, T, reach_slack, circ)) return {};

  const double cos_int = (s.l_se * s.l_se + s.l_ew * s.l_ew - circ.d_eff * circ.d_eff) /
                         (2.0 * s.l_se * s.l_ew);
  const double base_q3 = detail::kPi - std::acos(detail::clamp_unit(cos_int));
  // With the elbow circle collapsed, the swivel freedom is the rotation about
  // the upper arm itself.
  const bool is_singular = reach_slack > 0.0 && circ.r_circle < kSingularRCircle;

  const Vec3& S = s.shoulder_pivot;
  const Mat3 R_target = T.block<3, 3>(0, 0);
  const Mat3 R_goal = R_target * s.r_post_wrist.transpose();

  // The chain as frame_at_joint composes it: translations of t_left, whole
  // t_right, unit axes.
  const std::array<Vec3, 7> u = srs_detail::unit_axes(c);
  const auto tl = [&c](std::size_t i) -> Vec3 { return c.t_left[i].block<3, 1>(0, 3); };
  const auto tr = [&c](std::size_t i) -> Vec3 { return c.t_right[i].block<3, 1>(0, 3); };
  const auto rr = [&c](std::size_t i) -> Mat3 { return c.t_right[i].block<3, 3>(0, 0); };

  std::array<double, kSwivelSamples> swivel;
  std::array<Vec3, kSwivelSamples> E, d;
  for (int n = 0; n < kSwivelSamples; ++n) {
    swivel[n] = srs_detail::swivel_sample(n);
    E[n] = circ.elbow(S, std::cos(swivel[n]), std::sin(swivel[n]));
    d[n] = (E[n] - S) / s.l_se;
  }

  // Per shoulder sign and sample: the first two angles, the rotation after
  // joint 1 and the point reached there.
  std::array<std::array<double, kSwivelSamples>, 2> q0, q1;
  std::array<std::array<Mat3, kSwivelSamples>, 2> R1;
  std::array<std::array<Vec3, kSwivelSamples>, 2> p1;
  const int q1_signs[2] = {1, -1};
  for (int si = 0; si < 2; ++si) {
    for (int n = 0; n < kSwivelSamples; ++n) {
      double a = 0.0, b = 0.0;
      srs_detail::shoulder_angles_zyz(d[n], q1_signs[si], a, b);
      q0[si][n] = a;
      q1[si][n] = b;
      double sa = 0.0, ca = 1.0, sb = 0.0, cb = 1.0;
      detail::fast_sin_cos2(a, b, sa, ca, sb, cb);
      const Mat3 R0 = detail::rotation_matrix_sc(u[0], sa, ca) * rr(0);
      Vec3 p = tl(0) + R0 * tr(0) + R0 * tl(1);
      R1[si][n] = R0 * detail::rotation_matrix_sc(u[1], sb, cb) * rr(1);
      p += R1[si][n] * tr(1);
      p1[si][n] = p;
    }
  }

  // Forward kinematics for the check, in the same pieces, when the chain is
  // rigid (otherwise every survivor gets its own full product).
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  std::array<Pose, 4 * kSwivelSamples> prefix;  // before joint 4, by (elbow, sign, sample)
  std::array<std::array<Pose, kSwivelSamples>, 2> prefix1;  // up to joint 2
  if (plan.rigid) {
    for (int si = 0; si < 2; ++si) {
      for (int n = 0; n < kSwivelSamples; ++n) {
        JointVec<7> q = JointVec<7>::Zero();
        q[0] = q0[si][n];
        q[1] = q1[si][n];
        prefix1[si][n] = srs_detail::continue_product(plan, Pose::Identity(), q, 0, 2);
      }
    }
  }

  srs_detail::Candidates cand;
  std::array<double, kSwivelSamples> q2;
  std::array<Mat3, kSwivelSamples> R_res;
  const double elbow_branches[2] = {base_q3, -base_q3};
  for (int ei = 0; ei < 2; ++ei) {
    const double q3 = elbow_branches[ei];
    // From after joint 1 to the wrist centre with q2 = q4 = 0, and the
    // rotation of joints 2 and 3 after joint 2's own.
    const Mat3 R3 = rr(2) * rotation_matrix(u[3], q3) * rr(3);
    const Vec3 v3 = tl(2) + rr(2) * (tr(2) + tl(3)) + R3 * (tr(3) + tl(4)) +
                    R3 * rr(4) * (tr(4) + tl(5));
    for (int si = 0; si < 2; ++si) {
      for (int n = 0; n < kSwivelSamples; ++n) {
        if (is_singular) {
          q2[n] = swivel[n];
        } else {
          // Signed angle about the upper arm turning the wrist centre reached
          // with q2 = 0 towards the target's.
          const Vec3 a = p1[si][n] + R1[si][n] * v3 - E[n];
          const Vec3 b = circ.w_target - E[n];
          const Vec3 da = d[n].cross(a);
          const Vec3 db = d[n].cross(b);
          q2[n] = detail::fast_atan2(d[n].dot(da.cross(db)), da.dot(db));
        }
        double s2 = 0.0, c2 = 1.0;
        detail::fast_sin_cos(q2[n], s2, c2);
        R_res[n] = (R1[si][n] * detail::rotation_matrix_sc(u[2], s2, c2) * R3).transpose() * R_goal;
        if (plan.rigid) {
          JointVec<7> q = JointVec<7>::Zero();
          q[2] = q2[n];
          q[3] = q3;
          Pose& P = prefix[static_cast<std::size_t>((2 * ei + si) * kSwivelSamples + n)];
          P = srs_detail::continue_product(plan, prefix1[si][n], q, 2, 4);
          srs_detail::then_wrist_left(plan, P);
        }
      }
      // The middle wrist angle's size, shared by both of its signs.
      std::array<double, kSwivelSamples> acos_q5, sin_q5s, sin_acos_q5;
      for (int n = 0; n < kSwivelSamples; ++n) {
        const Mat3& R = R_res[n];
        const double cos_q5 = detail::clamp_unit(R(2, 2));
        acos_q5[n] = std::acos(cos_q5);
        sin_acos_q5[n] = std::sqrt((1.0 - cos_q5) * (1.0 + cos_q5));  // sin of that angle
        // |sin q5| read off the third column rather than as sin(acos(.)):
        // near 1, acos resolves no angle below about 1.5e-8, so an aligned
        // wrist would pass as regular and get q4 and q6 from rounding noise.
        sin_q5s[n] = std::sqrt(R(0, 2) * R(0, 2) + R(1, 2) * R(1, 2));
      }
      for (const int q5_sign : {1, -1}) {
        for (int n = 0; n < kSwivelSamples; ++n) {
          const Mat3& R = R_res[n];
          const double cos_q5 = detail::clamp_unit(R(2, 2));
          const double q5 = q5_sign * acos_q5[n];
          const double sin_q5 = sin_q5s[n];
          double q4 = 0.0;
          double q6 = 0.0;
          // The wrist's sines and cosines for the check, from the same numbers.
          srs_detail::Candidates::WristSc sc{0.0, 1.0, q5_sign * sin_acos_q5[n], cos_q5, 0.0, 1.0};
          const auto angle = [&sc](double y, double x, int k) {
            detail::sin_cos_of_atan2(y, x, sc[k], sc[k + 1]);
            return detail::fast_atan2(y, x);
          };
          if (sin_q5 > 1e-9) {
            q4 = angle(q5_sign * R(1, 2), q5_sign * R(0, 2), 0);
            q6 = angle(q5_sign * R(2, 1), -q5_sign * R(2, 0), 4);
          } else if (cos_q5 > 0.0) {
            q6 = angle(-R(0, 1), R(0, 0), 4);  // wrist aligned: the roll goes to q6
          } else {
            q6 = angle(R(0, 1), -R(0, 0), 4);
          }
          JointVec<7> q;
          q << q0[si][n], q1[si][n], q2[n], q3, q4, q5, q6;
          cand.push(q, static_cast<std::uint8_t>((2 * ei + si) * kSwivelSamples + n), sc);
        }
      }
    }
  }
  if (cand.n == 0) return {};
  return srs_detail::merge_and_verify(plan, T, cand, prefix.data(), fk_keep_threshold, skip);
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
  return srs_detail::canonical_solve(c, s, T, reach_slack, fk_keep_threshold,
                                     srs_detail::KeepAll{});
}

}  // namespace vemo
