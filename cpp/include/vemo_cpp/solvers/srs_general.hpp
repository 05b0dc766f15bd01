// Sampled closed form of SRS arms with arbitrary intersecting shoulder and
// wrist axes and any elbow axis: the elbow angle from subproblem 4, the
// shoulder and wrist angles from generalised Euler decompositions.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/generalized_euler.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {
namespace srs_detail {

// srs_general_solve, with merge_and_verify's `skip`.
template <typename Skip>
std::vector<Solution<7>> general_solve(const JointConsts<7>& c, const SrsConsts& s, const Pose& T,
                                       double reach_slack, double fk_keep_threshold,
                                       const Skip& skip) {
  srs_detail::ElbowCircle circ;
  if (!srs_detail::elbow_circle(s, T, reach_slack, circ)) return {};
  const std::array<Vec3, 7> n = srs_detail::unit_axes(c);
  const Vec3& n3 = n[static_cast<std::size_t>(s.elbow_index)];
  const Vec3& S = s.shoulder_pivot;
  const Mat3 M_wrist = T.block<3, 3>(0, 0) * s.r_post_wrist.transpose();

  // The decompositions' axis-only parts, shared by every sample.
  const geuler::Decomposer shoulder(n[0], n[1], n[2]);
  const geuler::Decomposer wrist(n[4], n[5], n[6]);

  // Products before joint 4's motion shared by the candidates of one
  // shoulder split. Where `skip` may pass over candidates (the limits drop
  // most unchecked), a split keeps its joint values with their sines and
  // cosines and its product is formed once a check asks for it; otherwise
  // every product is formed as its split comes.
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  constexpr bool kEveryChecked = std::is_same_v<Skip, KeepAll>;
  struct Split {
    JointVec<7> q;
    std::array<double, 7> sj, cj;
  };
  std::array<Split, srs_detail::kMaxCandidates> splits;
  std::array<Pose, srs_detail::kMaxCandidates> prefix;
  std::array<bool, srs_detail::kMaxCandidates> formed{};
  const auto form = [&](std::size_t tag, const JointVec<7>& q, const std::array<double, 7>& sj,
                        const std::array<double, 7>& cj) {
    Pose P = Pose::Identity();
    srs_detail::then_joints(plan, P, q, sj, cj, 0, 4);
    srs_detail::then_wrist_left(plan, P);
    prefix[tag] = P;
    formed[tag] = true;
  };
  std::size_t n_prefix = 0;
  srs_detail::Candidates cand;
  for (int m = 0; m < srs_detail::kSwivelSamples; ++m) {
    double s_sw = 0.0, c_sw = 1.0;
    detail::fast_sin_cos(srs_detail::swivel_sample(m), s_sw, c_sw);
    const Vec3 E = circ.elbow(S, c_sw, s_sw);
    const Vec3 upper = E - S;
    const Vec3 d = upper / s.l_se;
    const Vec3 wrist_vec = circ.w_target - E;
    const Mat3 r0 = srs_swivel::min_rotation(s.upper_home, upper);
    const Vec3 k_elbow = r0 * n3;
    const Vec3 v_forearm0 = r0 * s.forearm_home;
    const double along = d.dot(wrist_vec);
    const detail::Sp4RootPair roots =
        detail::sp4_root_pair(d, k_elbow, v_forearm0, along, reach_slack);
    if (!roots.valid) continue;
    const Vec3 w_perp = wrist_vec - along * d;
    for (const double q3 : {roots.qa, roots.qb}) {
      double s3 = 0.0, c3 = 1.0;
      detail::fast_sin_cos(q3, s3, c3);
      const Mat3 r_elbow = detail::rotation_matrix_sc(n3, s3, c3);
      // Turn the arm about the upper arm until the forearm points at W_t.
      const Vec3 g = r0 * (r_elbow * s.forearm_home);
      const Vec3 g_perp = g - g.dot(d) * d;
      double s_phi = 0.0, c_phi = 1.0;
      if (!(g_perp.norm() < 1e-9)) {
        detail::fast_sin_cos(detail::fast_atan2(d.dot(g_perp.cross(w_perp)), g_perp.dot(w_perp)),
                             s_phi, c_phi);
      }
      const Mat3 r_sh = detail::rotation_matrix_sc(d, s_phi, c_phi) * r0;
      const Mat3 r_res = (r_sh * r_elbow).transpose() * M_wrist;
      const geuler::AbcPair sh = shoulder(r_sh);
      const geuler::AbcPair wr = wrist(r_res);
      for (int i = 0; i < sh.n; ++i) {
        if (wr.empty() || n_prefix == prefix.size()) continue;
        const geuler::Abc& a = sh.v[static_cast<std::size_t>(i)];
        JointVec<7> q;
        q << a.a, a.b, a.c, q3, 0.0, 0.0, 0.0;
        const auto tag = static_cast<std::uint8_t>(n_prefix);
        if (plan.rigid) {
          // The product before joint 4's motion will take the
          // decomposition's own sines and cosines.
          const std::array<double, 6>& t = sh.sc[static_cast<std::size_t>(i)];
          const std::array<double, 7> sj{t[0], t[2], t[4], s3, 0.0, 0.0, 0.0};
          const std::array<double, 7> cj{t[1], t[3], t[5], c3, 1.0, 1.0, 1.0};
          if constexpr (kEveryChecked) {
            form(n_prefix, q, sj, cj);
          } else {
            splits[n_prefix] = Split{q, sj, cj};
          }
        }
        ++n_prefix;
        for (int k = 0; k < wr.n; ++k) {
          const geuler::Abc& b = wr.v[static_cast<std::size_t>(k)];
          q.tail<3>() << b.a, b.b, b.c;
          cand.push(q, tag, wr.sc[static_cast<std::size_t>(k)]);
        }
      }
    }
  }
  if (cand.n == 0) return {};
  // With every candidate checked, each split's product was formed as it
  // came, and `splits` was never written.
  const auto prefix_of = [&](std::uint8_t tag) -> const Pose& {
    if constexpr (!kEveryChecked) {
      if (!formed[tag]) form(tag, splits[tag].q, splits[tag].sj, splits[tag].cj);
    }
    return prefix[tag];
  };
  return srs_detail::verify_survivors(plan, T, cand, plan.rigid, prefix_of, fk_keep_threshold,
                                      skip);
}

}  // namespace srs_detail

// All configurations of an SRS arm with general axes that reach T at the
// sixteen swivel samples: per sample both elbow roots and every pair of
// shoulder and wrist decompositions (at most 128), merged and checked by
// forward kinematics against fk_keep_threshold. The elbow angle is stored at
// index 3 whatever elbow_index is. Joint values are not wrapped.
inline std::vector<Solution<7>> srs_general_solve(const JointConsts<7>& c, const SrsConsts& s,
                                                  const Pose& T, double reach_slack,
                                                  double fk_keep_threshold) {
  return srs_detail::general_solve(c, s, T, reach_slack, fk_keep_threshold, srs_detail::KeepAll{});
}

}  // namespace vemo
