// Closed-form inverse kinematics of six-joint arms whose second, third and
// fourth joint axes are parallel (the three-parallel family).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/continuum/free_flags.hpp"
#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/sp6.hpp"
#include "vemo_cpp/solvers/closed_form_verify.hpp"
#include "vemo_cpp/solvers/six_joint_full_solve.hpp"
#include "vemo_cpp/solvers/three_parallel_lock.hpp"
#include "vemo_cpp/solvers/wrist_lock.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {
namespace detail {

// Orientation of joints 3 and 4 relative to joint 2: +1 when the axis points
// the same way as h2, -1 when it points the other way (or the dot product is
// not a number).
inline std::pair<int, int> trio_reference_signs(const std::array<Vec3, 6>& axes) {
  const int s2 = axes[2].dot(axes[1]) >= 0.0 ? 1 : -1;
  const int s3 = axes[3].dot(axes[1]) >= 0.0 ? 1 : -1;
  return {s2, s3};
}

// Joints 1 and 5 of a pose at which the wrist is locked, sixth axis along
// +h2 or -h2. There the two curves of subproblem 6 only touch, and the
// conic solver may drop the touching point, so the lock is also solved
// directly: joint 5 turns the sixth axis onto the lock, joint 1 turns h2 onto
// the target's sixth axis. A pair is appended for each lock the arm can make
// and the pose holds (axes within 1e-6), unless subproblem 6 gave it already.
inline void append_locked_wrist_pairs(const std::array<Vec3, 6>& axes, const Mat3& r_06,
                                      Sp6Pairs& pairs) {
  const Vec3& h1 = axes[0];
  const Vec3& h2 = axes[1];
  const Vec3& h5 = axes[4];
  const Vec3& h6 = axes[5];
  const Vec3 target_h6 = r_06 * h6;
  const std::size_t n_sp6 = pairs.size();
  // A rotation keeps the component along its axis, so a miss along the axis
  // by more than the tolerance (plus rounding room) fails the test below
  // whatever the angle; most poses are ruled out so, without the angles.
  const auto misses_along = [](const Vec3& axis, const Vec3& from, const Vec3& to) {
    return std::abs(axis.dot(from) - axis.dot(to)) > 1e-6 + 1e-9;
  };
  for (const double s : {1.0, -1.0}) {
    if (misses_along(h5, h6, Vec3(s * h2)) || misses_along(h1, h2, Vec3(s * target_h6))) {
      continue;
    }
    const double q5 = detail::sp1_angle_fast(h5, h6, Vec3(s * h2));
    if (!((rotation_matrix(h5, q5) * h6 - s * h2).norm() <= 1e-6)) continue;
    const double q1 = detail::sp1_angle_fast(h1, h2, Vec3(s * target_h6));
    if (!((rotation_matrix(h1, q1) * h2 - s * target_h6).norm() <= 1e-6)) continue;
    bool known = false;
    for (std::size_t i = 0; i < n_sp6; ++i) {
      known = known || (std::abs(wrap_angle_above_minus_5pi(pairs[i].first - q1)) <= 1e-6 &&
                        std::abs(wrap_angle_above_minus_5pi(pairs[i].second - q5)) <= 1e-6);
    }
    if (!known) pairs.push_back({q1, q5});
  }
}

// Sines and cosines of the regular wrist's trio angle and joint 6, where
// they could be formed from the angles' atan2 arguments.
struct RegularWrist {
  double s_trio = 0.0, c_trio = 1.0, s6 = 0.0, c6 = 1.0;
  bool trio_known = false, q6_known = false;
};

// three_parallel_solve_flagged; with canonical_elbow (for a full solve whose
// joint 3 is revolute and unlimited) joint 3 comes as the canonicalisation
// would leave it, wrapped into (-pi, pi) where it lies clear of the cut.
inline std::vector<Solution<6>> three_parallel_solve_core(const JointConsts<6>& c, const Pose& T,
                                                          const Tolerances& tol,
                                                          bool allow_refinement,
                                                          int refinement_max_iters, double q_free,
                                                          std::vector<int>* free_out,
                                                          bool canonical_elbow) {
  const detail::ClosedFormChain k = detail::closed_form_chain(c);
  if (detail::beyond_reach(k, c, T)) {
    if (free_out != nullptr) free_out->clear();
    return {};
  }
  const std::array<Vec3, 6>& axes = k.axes;
  std::array<Vec3, 7> p;
  for (std::size_t i = 0; i < 6; ++i) p[i] = k.offsets[i];
  p[6] = k.tool_offset;
  const Mat3& r_home = k.tool_rotation;

  const Vec3& h1 = axes[0];
  const Vec3& h2 = axes[1];
  const Vec3& h5 = axes[4];
  const Vec3& h6 = axes[5];

  // The chord-miss gate of the verification holds for a parallel trio.
  const bool exact_trio = detail::along_axis(h2, axes[2]) && detail::along_axis(h2, axes[3]);
  const double tool_reach = k.tool_offset.norm();

  const auto [s2, s3] = detail::trio_reference_signs(axes);
  JointVec<6> trio_flip;
  trio_flip << 1.0, 1.0, static_cast<double>(s2), static_cast<double>(s3), 1.0, 1.0;

  const Mat3 r_06 = T.block<3, 3>(0, 0) * r_home.transpose();
  const Vec3 p_0t = T.block<3, 1>(0, 3);
  const Vec3 p_16 = p_0t - p[0] - r_06 * p[6];
  const Vec3 target_h6 = r_06 * h6;

  // Joints 1 and 5: the position chain along h2 (the trio does not move it)
  // and the angle between h2 and the sixth axis.
  const Vec3x4 h_sp{h2, h2, h2, h2};
  const Vec3x4 k_sp{Vec3(-h1), h5, Vec3(-h1), h5};
  const Vec3x4 p_sp{p_16, Vec3(-p[5]), target_h6, Vec3(-h6)};
  const double d1 = h2.dot(p[1] + p[2] + p[3] + p[4]);
  detail::Sp6Pairs theta15;
  detail::Sp6PairSinCos theta15_sc;
  detail::sp6_into(h_sp, k_sp, p_sp, d1, 0.0, tol, theta15, theta15_sc);
  detail::append_locked_wrist_pairs(axes, r_06, theta15);

  // Joint 3 from the elbow chord: sp3(h2, -p3, p2, chord), whose sinusoid
  // in joint 3 is the same for every wrist; only its right-hand side, from
  // the chord, changes.
  const detail::Sp3Sinusoid elbow_eq =
      detail::sp3_sinusoid<detail::FastAtan2>(h2, Vec3(-p[3]), p[2]);

  // Two wrists and two elbows per pair at most.
  detail::CandidateList candidates;
  std::vector<int> cand_free;  // empty until a candidate is flagged

  for (std::size_t u_pair = 0; u_pair < theta15.size(); ++u_pair) {
    double q1 = theta15[u_pair].first;
    double q5 = theta15[u_pair].second;
    // The sines and cosines of joints 1, 3 and 5 serve both the rotations
    // here and the candidates' verification; subproblem 6 gives those of
    // its pairs, the locked wrists' pairs come without them.
    const detail::PairSinCos sc15 = u_pair < theta15_sc.size()
                                        ? theta15_sc[u_pair]
                                        : detail::pair_sin_cos(theta15[u_pair]);
    double s1 = sc15.s1, c1 = sc15.c1, s5 = sc15.s2, c5 = sc15.c2;
    Mat3 r_01 = detail::rotation_matrix_sc(h1, s1, c1);
    Mat3 r_45 = detail::rotation_matrix_sc(h5, s5, c5);
    // Matrix-vector products only, right to left.
    const Vec3 a6_mid = r_45 * h6;
    const double sine = lock_sine(h2, a6_mid);

    // Regular wrist: the trio's angle about h2, then joint 6, with their
    // sines and cosines for the verification where they can be formed.
    detail::RegularWrist regular;
    const double th = sp1_angle_sc(h2, a6_mid, r_01.transpose() * target_h6, regular.s_trio,
                                   regular.c_trio, regular.trio_known);
    const double q6r = sp1_angle_sc(Vec3(-h6), r_45.transpose() * h2,
                                    r_06.transpose() * (r_01 * h2), regular.s6, regular.c6,
                                    regular.q6_known);
    std::array<std::pair<double, double>, 2> wrists{{{th, q6r}, {0.0, 0.0}}};
    int n_wrists = 1;

    // Near the lock the regular answer degrades; the lock search gives two
    // well-defined members of the continuum instead. NaN is never locked.
    const bool locked =
        sine <= 1e-4 &&
        (sine <= 1e-9 ||
         three_parallel_wrist_misses(axes, r_06, p_0t, p, q1, q5, th, q6r, q_free, 1e-7));
    if (locked) {
      const WristSplit split = three_parallel_lock(axes, r_06, p_0t, p, q1, q5, q_free);
      for (std::size_t w = 0; w < 2; ++w) {
        wrists[w] = {split.pairs[w].first, split.pairs[w].second};
      }
      n_wrists = split.count;
      regular = detail::RegularWrist();  // the lock's angles come without them
      q1 = split.q1;
      q5 = split.q5;
      detail::fast_sin_cos2(q1, q5, s1, c1, s5, c5);
      r_01 = detail::rotation_matrix_sc(h1, s1, c1);
      r_45 = detail::rotation_matrix_sc(h5, s5, c5);
    }

    for (int w = 0; w < n_wrists; ++w) {
      const auto [theta14, q6] = wrists[static_cast<std::size_t>(w)];
      // The regular wrist's trio angle comes with its sine and cosine.
      double s14 = regular.s_trio, c14 = regular.c_trio;
      if (!regular.trio_known) detail::fast_sin_cos(theta14, s14, c14);
      const Mat3 r_14 = detail::rotation_matrix_sc(h2, s14, c14);
      // The elbow chord R(h2, q2) (p2 + R(h3, q3) p3) of an exact solution.
      const Vec3 d_inner = r_01.transpose() * p_16 - p[1] - r_14 * (r_45 * p[5] + p[4]);
      const double d_elbow = d_inner.norm();
      detail::Sp4SinCos sc3;
      const Sp3Result theta3 = detail::sp3_sc(elbow_eq, d_elbow, tol, &sc3);
      for (std::size_t e = 0; e < theta3.angles.size(); ++e) {
        const double t3 = theta3.angles[e];
        const double s3 = sc3.s[e], c3 = sc3.c[e];
        const Vec3 p2_rotated = p[2] + detail::rotate_sc(h2, s3, c3, p[3]);
        // The least-squares elbow spans p2_rotated instead of d_inner.
        const double chord_miss =
            theta3.is_ls && exact_trio ? std::abs(p2_rotated.norm() - d_elbow) : 0.0;
        if (detail::certain_chord_miss(chord_miss, tool_reach)) continue;
        double s2 = 0.0, c2 = 1.0;
        bool q2_known = false;
        const double q2 = sp1_angle_sc(h2, p2_rotated, d_inner, s2, c2, q2_known);
        const double q4 = detail::wrap_angle_above_minus_5pi(theta14 - q2 - t3);
        // Joint 4's sine and cosine by the angle differences.
        const double s_a = regular.s_trio * c2 - regular.c_trio * s2;
        const double c_a = regular.c_trio * c2 + regular.s_trio * s2;
        const double s4 = s_a * c3 - c_a * s3;
        const double c4 = c_a * c3 + s_a * s3;
        // The full solve's canonicalisation would wrap a continuous joint 3
        // that subproblem 3 left a turn out; taken here, it costs less. Not
        // on a near-locked wrist, whose roots slide along the continuum first.
        const double q3 = canonical_elbow && !(sine <= 1e-4)
                              ? trio_flip[2] * wrap_clear_of_cut(trio_flip[2] * t3)
                              : t3;
        JointVec<6> raw;
        raw << q1, q2, q3, q4, q5, q6;
        // Joints 3 and 4 take the sign of their axis relative to h2.
        const unsigned known = 0b10101u | (q2_known ? 0b10u : 0u) |
                               (q2_known && regular.trio_known ? 0b1000u : 0u) |
                               (regular.q6_known ? 0b100000u : 0u);
        candidates.push_back(detail::Candidate(
            trio_flip.cwiseProduct(raw),
            {s1, s2, trio_flip[2] * s3, trio_flip[3] * s4, s5, regular.s6},
            {c1, c2, c3, c4, c5, regular.c6}, known, chord_miss));
        // Near-locked wrists are flagged too, even when the lock test failed.
        if (sine <= 1e-4) {
          cand_free.resize(candidates.size() - 1, kNotFlagged);
          cand_free.push_back(5);
        }
      }
    }
  }
  if (!cand_free.empty()) cand_free.resize(candidates.size(), kNotFlagged);

  return detail::verify_closed_form_candidates(k.plan, T, tol, candidates, cand_free,
                                              allow_refinement, refinement_max_iters, 0.1,
                                              free_out);
}

}  // namespace detail

// Every joint vector of a three-parallel arm that reaches T. The chain is read
// in its product-of-exponentials form (axes, joint offsets and tool at zero,
// whatever form it is given in); each candidate is verified against the full
// chain:
// accepted at a residual of at most 1e-7, otherwise refined by damped Newton
// steps when allowed and the residual is below 0.1. On a locked wrist joint 6
// starts at q_free and the roots are flagged with joint 5 as free; free_out,
// when given, receives no flags or exactly one per returned solution.
inline std::vector<Solution<6>> three_parallel_solve_flagged(const JointConsts<6>& c,
                                                             const Pose& T,
                                                             const Tolerances& tol,
                                                             bool allow_refinement,
                                                             int refinement_max_iters,
                                                             double q_free,
                                                             std::vector<int>* free_out) {
  return detail::three_parallel_solve_core(c, T, tol, allow_refinement, refinement_max_iters,
                                           q_free, free_out, false);
}

// The closed form without flags, joint 6 starting at 0 on a locked wrist.
inline std::vector<Solution<6>> three_parallel_solve(const JointConsts<6>& c, const Pose& T,
                                                     const Tolerances& tol, bool allow_refinement,
                                                     int refinement_max_iters) {
  return three_parallel_solve_flagged(c, T, tol, allow_refinement, refinement_max_iters, 0.0,
                                      nullptr);
}

// Full solve of the three-parallel family: closed form with continuum
// sliding, limits, rescue when nothing survived, then seed, windings and cap.
inline std::vector<Solution<6>> three_parallel_artifact_solve(const JointConsts<6>& c,
                                                              const JointLimits<6>& lim,
                                                              const Pose& T,
                                                              const ArtifactParams<6>& p,
                                                              const Tolerances& tol) {
  const bool canonical_elbow = c.type[2] == JointType::Revolute && !lim.present[2];
  const auto solve_flagged = [canonical_elbow](const JointConsts<6>& cc, const Pose& Tp,
                                               const Tolerances& t, bool refine, int iters,
                                               double q_free, std::vector<int>* free_out) {
    return detail::three_parallel_solve_core(cc, Tp, t, refine, iters, q_free, free_out,
                                             canonical_elbow);
  };
  return detail::closed_form_artifact_solve(solve_flagged, c, lim, T, p, tol);
}

}  // namespace vemo
