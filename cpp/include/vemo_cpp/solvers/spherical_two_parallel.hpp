// Closed-form inverse kinematics of six-joint arms whose second and third
// axes are parallel and whose last three axes meet (a spherical wrist), and
// the family's full solve.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/continuum/free_flags.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/solvers/closed_form_verify.hpp"
#include "vemo_cpp/solvers/six_joint_full_solve.hpp"
#include "vemo_cpp/solvers/spherical_wrist_lock.hpp"
#include "vemo_cpp/solvers/wrist_lock.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace detail {

// spherical_two_parallel_solve_flagged; canonical[i] true (for a full solve
// whose joint 2i + 1 is revolute and unlimited) has that joint, 1, 3 or 5,
// come as the canonicalisation would leave it, wrapped into (-pi, pi) where
// it lies clear of the cut: the subproblems leave these joints up to two
// turns out, and the wrap taken here costs less than the canonicalisation's
// and spares the merges their whole-turn gaps.
inline std::vector<Solution<6>> spherical_two_parallel_solve_core(
    const JointConsts<6>& c, const Pose& T, const Tolerances& tol, bool allow_refinement,
    int refinement_max_iters, double q_free, std::vector<int>* free_out,
    const std::array<bool, 3>& canonical) {
  const detail::ClosedFormChain k = detail::closed_form_chain(c);
  if (detail::beyond_reach(k, c, T)) {
    if (free_out != nullptr) free_out->clear();
    return {};
  }
  const std::array<Vec3, 6>& axes = k.axes;
  std::array<Vec3, 7> p;
  for (std::size_t i = 0; i < 3; ++i) p[i] = k.offsets[i];
  p[3] = k.offsets[3] + k.offsets[4] + k.offsets[5];
  p[4] = p[5] = Vec3::Zero();
  p[6] = k.tool_offset;
  const Mat3& r_home = k.tool_rotation;

  const Vec3& h1 = axes[0];
  const Vec3& h2 = axes[1];
  const Vec3& h3 = axes[2];
  const Vec3& h4 = axes[3];
  const Vec3& h5 = axes[4];
  const Vec3& h6 = axes[5];

  // The chord-miss gate of the verification holds for parallel axes 2 and 3
  // and a wrist centre (joint 6's origin) on axes 4 and 5.
  const bool exact_family = detail::along_axis(h2, h3) && detail::along_axis(h5, k.offsets[5]) &&
                            detail::along_axis(h4, Vec3(k.offsets[4] + k.offsets[5]));
  const double tool_reach = k.tool_offset.norm();

  const Mat3 r_06 = T.block<3, 3>(0, 0) * r_home.transpose();
  const Vec3 p_0t = T.block<3, 1>(0, 3);
  const Vec3 p_16 = (p_0t - r_06 * p[6]) - p[0];  // the wrist centre seen from joint 1
  const Vec3 target_h6 = r_06 * h6;

  // Joints 3 and 5 solve equations whose sinusoids in the joint are the
  // same for every value of the joints before them; only the right-hand
  // sides change: sp3(h3, -p3, p2, distance) and sp4(h4, h5, h6, .).
  const detail::Sp3Sinusoid elbow_eq = detail::sp3_sinusoid(h3, Vec3(-p[3]), p[2]);
  const detail::Sp4Sinusoid wrist_eq = detail::sp4_sinusoid(h4, h5, h6);

  // At most two values each of joints 1, 3 and 5, and two wrists: 16.
  detail::CandidateList candidates;
  std::vector<int> cand_free;  // empty until a candidate is flagged

  // Joint 1: the wrist centre's height along the parallel axes, which joints
  // 2 and 3 cannot change.
  const Sp4Result t1 = sp4(h2, Vec3(-h1), p_16, h2.dot(p[1] + p[2] + p[3]), tol);
  for (const double q1 : t1.angles) {
    // The sines and cosines of joints 1, 2, 3 and 5 serve both the rotations
    // here and the candidate's verification. Those of joints 1 and 3 are
    // evaluated from the angles as returned, not formed from their
    // subproblems' terms: near a wrist lock joints 4 and 6, solved from the
    // wrist's axes as these joints place them, magnify any difference
    // between the two by the inverse of the lock's sine. Joint 5's come with
    // its subproblem's angles.
    double s1, c1;
    detail::fast_sin_cos(q1, s1, c1);
    const Mat3 r_10 = detail::rotation_matrix_sc(Vec3(-h1), s1, c1);
    const Vec3 shoulder = r_10 * Vec3(-p_16) + p[1];
    const Vec3 h6_in1 = r_10 * target_h6;
    // Joint 3 from the shoulder-to-wrist distance, joint 2 from its direction.
    const double reach = shoulder.norm();
    const Sp3Result t3 = detail::sp3_sc(elbow_eq, reach, tol, nullptr);
    for (const double q3 : t3.angles) {
      // Rotations about an axis and about its negative share the angle's
      // sine and cosine.
      double s3, c3;
      detail::fast_sin_cos(q3, s3, c3);
      const Vec3 elbow = p[2] + detail::rotate_sc(h3, s3, c3, p[3]);
      // The least-squares elbow spans |elbow| instead of the shoulder's
      // distance to the wrist centre.
      const double chord_miss =
          t3.is_ls && exact_family ? std::abs(elbow.norm() - reach) : 0.0;
      if (detail::certain_chord_miss(chord_miss, tool_reach)) continue;
      // Joint 2 comes with its sine and cosine where they can be formed.
      double s2, c2;
      bool q2_known = false;
      const double q2 = sp1_angle_sc(h2, Vec3(-elbow), shoulder, s2, c2, q2_known);
      if (!q2_known) detail::fast_sin_cos(q2, s2, c2);
      const Mat3 r_32 = detail::rotation_matrix_sc(Vec3(-h3), s3, c3) *
                        detail::rotation_matrix_sc(Vec3(-h2), s2, c2);
      // The wrist's sixth axis and h4 seen across it, by matrix-vector
      // products; the whole wrist rotation only near a lock.
      const Vec3 h6_in3 = r_32 * h6_in1;
      const Vec3 h4_in6 = r_06.transpose() * (r_10.transpose() * (r_32.transpose() * h4));
      // Joint 5 fixes the angle between h4 and the rotated sixth axis.
      detail::Sp4SinCos sc5;
      const Sp4Result t5 = detail::sp4_sc(wrist_eq, h4.dot(h6_in3), tol, &sc5);
      for (std::size_t i5 = 0; i5 < t5.angles.size(); ++i5) {
        const double q5 = t5.angles[i5];
        const double s5 = sc5.s[i5], c5 = sc5.c[i5];
        const Mat3 r_45 = detail::rotation_matrix_sc(h5, s5, c5);
        const Vec3 a5_mid = r_45 * h6;
        const double sine = lock_sine(h4, a5_mid);
        // The regular wrist, with the sines and cosines of joints 4 and 6
        // for the verification where they can be formed. A rotation about
        // -h5 is the transpose of that about h5.
        double s4r = 0.0, c4r = 1.0, s6r = 0.0, c6r = 1.0;
        bool q4_known = false, q6_known = false;
        const double q4r = sp1_angle_sc(h4, a5_mid, h6_in3, s4r, c4r, q4_known);
        const double q6r =
            sp1_angle_sc(Vec3(-h6), r_45.transpose() * h4, h4_in6, s6r, c6r, q6_known);
        std::array<std::pair<double, double>, 2> wrists{{{q4r, q6r}, {0.0, 0.0}}};
        int n_wrists = 1;
        // Near the lock the regular answer degrades; the lock search gives
        // well-defined members of the continuum instead. NaN is never locked.
        const Mat3 r_36 = sine <= 1e-4 ? Mat3(r_32 * (r_10 * r_06)) : Mat3(Mat3::Zero());
        const bool locked =
            sine <= 1e-4 &&
            (sine <= 1e-9 || spherical_wrist_error(axes, r_36, q4r, q5, q6r) > 1e-4);
        if (locked) {
          const WristSplit split = spherical_wrist_lock(axes, r_36, q5, q_free);
          wrists = split.pairs;
          n_wrists = split.count;
        }
        for (int w = 0; w < n_wrists; ++w) {
          auto [q4, q6] = wrists[static_cast<std::size_t>(w)];
          // Near the lock joint 6 is ill-conditioned, and an unlocked regular
          // wrist can miss the pose by more than the acceptance while staying
          // under the lock gate. Joint 4 given joint 6 is well-conditioned,
          // so it is recomputed from it, as at an exact lock.
          if (sine <= 1e-4) {
            double s6, c6;
            detail::fast_sin_cos(q6, s6, c6);
            const Mat3 m =
                r_36 * detail::rotation_matrix_sc(h6, s6, c6).transpose() * r_45.transpose();
            q4 = detail::sp1_angle_fast(h4, h5, m * h5);
          }
          JointVec<6> q;
          q << (canonical[0] ? detail::wrap_clear_of_cut(q1) : q1), q2,
              (canonical[1] ? detail::wrap_clear_of_cut(q3) : q3), q4,
              (canonical[2] ? detail::wrap_clear_of_cut(q5) : q5), q6;
          // Only the regular wrist, clear of the lock, keeps its angles.
          const bool regular = !(sine <= 1e-4);
          const unsigned known = 0b10111u | (regular && q4_known ? 0b1000u : 0u) |
                                 (regular && q6_known ? 0b100000u : 0u);
          candidates.push_back(detail::Candidate(q, {s1, s2, s3, s4r, s5, s6r},
                                                 {c1, c2, c3, c4r, c5, c6r}, known, chord_miss));
          // Near-locked wrists are flagged too, even when the lock test failed.
          if (sine <= 1e-4) {
            cand_free.resize(candidates.size() - 1, kNotFlagged);
            cand_free.push_back(5);
          }
        }
      }
    }
  }
  if (!cand_free.empty()) cand_free.resize(candidates.size(), kNotFlagged);

  // Refinement runs at any residual here: no gate.
  return detail::verify_closed_form_candidates(k.plan, T, tol, candidates, cand_free,
                                              allow_refinement, refinement_max_iters,
                                              std::numeric_limits<double>::infinity(), free_out);
}

}  // namespace detail

// Every joint vector of a spherical-wrist two-parallel arm that reaches T.
// The chain is read in its product-of-exponentials form (axes, joint offsets,
// with those of joints 4 to 6 folded into the wrist offset, and tool at zero,
// whatever form it is given in); each candidate is verified against the full
// chain: accepted at a residual of at most 1e-7, otherwise refined by damped
// Newton steps when allowed, at any residual. On a locked wrist (joint 6
// parallel to joint 4) joint 6 starts at q_free and the roots are flagged with
// joint 5 as free; free_out, when given, receives no flags or exactly one per
// returned solution.
inline std::vector<Solution<6>> spherical_two_parallel_solve_flagged(
    const JointConsts<6>& c, const Pose& T, const Tolerances& tol, bool allow_refinement,
    int refinement_max_iters, double q_free, std::vector<int>* free_out) {
  return detail::spherical_two_parallel_solve_core(c, T, tol, allow_refinement,
                                                   refinement_max_iters, q_free, free_out,
                                                   {false, false, false});
}

// The closed form without flags, joint 6 starting at 0 on a locked wrist.
inline std::vector<Solution<6>> spherical_two_parallel_solve(const JointConsts<6>& c,
                                                             const Pose& T, const Tolerances& tol,
                                                             bool allow_refinement,
                                                             int refinement_max_iters) {
  return spherical_two_parallel_solve_flagged(c, T, tol, allow_refinement, refinement_max_iters,
                                              0.0, nullptr);
}

// Full solve of the family: closed form with continuum sliding, limits,
// rescue when nothing survived, then seed, windings and cap.
inline std::vector<Solution<6>> spherical_two_parallel_artifact_solve(const JointConsts<6>& c,
                                                                      const JointLimits<6>& lim,
                                                                      const Pose& T,
                                                                      const ArtifactParams<6>& p,
                                                                      const Tolerances& tol) {
  std::array<bool, 3> canonical{};
  for (std::size_t i = 0; i < 3; ++i) {
    canonical[i] = c.type[2 * i] == JointType::Revolute && !lim.present[2 * i];
  }
  const auto solve_flagged = [&canonical](const JointConsts<6>& cc, const Pose& Tp,
                                          const Tolerances& t, bool refine, int iters,
                                          double q_free, std::vector<int>* free_out) {
    return detail::spherical_two_parallel_solve_core(cc, Tp, t, refine, iters, q_free, free_out,
                                                     canonical);
  };
  return detail::closed_form_artifact_solve(solve_flagged, c, lim, T, p, tol);
}

}  // namespace vemo
