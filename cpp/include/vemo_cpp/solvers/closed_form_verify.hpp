// Shared steps of the six-joint closed forms: reading the chain, and
// the last steps that verify every candidate by forward kinematics, refine
// near misses and merge duplicate roots together with their free-joint flags.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "vemo_cpp/continuum/free_flags.hpp"
#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {
namespace detail {

// The chain as the closed forms read it, in product-of-exponentials form:
// unit joint axes and the offsets between consecutive joint origins (the
// first from the base) in the base frame at zero, and the tool pose at zero
// seen from the last joint's origin; with the given chain's reading for
// forward kinematics, which points at that chain, for the verification.
struct ClosedFormChain {
  std::array<Vec3, 6> axes;
  std::array<Vec3, 6> offsets;
  Vec3 tool_offset;
  Mat3 tool_rotation;
  FkPlan<6> plan;
};

// Rodrigues' formula is a rotation only for unit axes; forward kinematics
// normalises the axes, so the closed forms do too. `unit` holds the unit
// axes of c.
inline void read_closed_form_chain(const JointConsts<6>& c, const std::array<Vec3, 6>& unit,
                                   ClosedFormChain& k) {
  for (std::size_t i = 0; i < 6; ++i) {
    k.axes[i] = unit[i];
    k.offsets[i] = c.t_left[i].block<3, 1>(0, 3);
  }
  k.tool_offset = c.t_right[5].block<3, 1>(0, 3);
  k.tool_rotation = c.t_right[5].block<3, 3>(0, 0);
}

// in_product_of_exponentials_form(c), told by c's reading where every fixed
// transform is rigid, which already classifies them.
inline bool planned_in_product_of_exponentials_form(const FkPlan<6>& plan) {
  if (!plan.rigid) return in_product_of_exponentials_form<6>(*plan.chain);
  for (std::size_t i = 0; i < 6; ++i) {
    if (plan.left[i] == FixedKind::Rigid) return false;
    if (i + 1 < 6 && plan.right[i] != FixedKind::Identity) return false;
  }
  return true;
}

// Any chain is read through its product-of-exponentials form, which has the
// same forward kinematics; a chain already in that form is read as it is.
inline ClosedFormChain closed_form_chain(const JointConsts<6>& c) {
  ClosedFormChain k;
  k.plan = fk_plan<6>(c);
  if (planned_in_product_of_exponentials_form(k.plan)) {
    read_closed_form_chain(c, k.plan.unit, k);
    return k;
  }
  const JointConsts<6> poe = to_product_of_exponentials_form<6>(c);
  std::array<Vec3, 6> unit;
  for (std::size_t i = 0; i < 6; ++i) unit[i] = unit_axis(poe.axis[i]);
  read_closed_form_chain(poe, unit, k);
  return k;
}

// True when no joint vector can bring the tool within 1e-6 of T's position,
// so that no candidate could verify: every rotation keeps lengths, so on an
// all-revolute chain the tool lies within the sum of the offsets' lengths of
// the first joint's origin (a NaN distance is never beyond). A candidate is
// accepted at a pose residual of 1e-7, which bounds its position miss.
inline bool beyond_reach(const ClosedFormChain& k, const JointConsts<6>& c, const Pose& T) {
  double reach = k.tool_offset.norm();
  for (std::size_t i = 1; i < 6; ++i) reach += k.offsets[i].norm();
  const double dist = (T.block<3, 1>(0, 3) - k.offsets[0]).norm();
  if (!(dist > (1.0 + 1e-9) * reach + 1e-6)) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (c.type[i] != JointType::Revolute) return false;
  }
  return true;
}

// A candidate joint vector with the sines and cosines of the joint values
// the closed form evaluated on its way there (bit i of `known` for joint
// i), which its verification reuses. `chord_miss` is how far a distance the
// arm had to span lies outside the range its links can span (0 when it was
// in range); see refinable_chord_miss.
struct Candidate {
  JointVec<6> q;
  std::array<double, 6> s;
  std::array<double, 6> c;
  unsigned known;
  double chord_miss;

  // Left unset: a candidate list holds room for 24, and zeroing them all
  // would cost more than verifying most solves' candidates. Every candidate
  // a solver adds is built by the other constructor.
  Candidate() {}
  Candidate(const JointVec<6>& q_in, const std::array<double, 6>& s_in,
            const std::array<double, 6>& c_in, unsigned known_in, double chord_miss_in = 0.0)
      : q(q_in), s(s_in), c(c_in), known(known_in), chord_miss(chord_miss_in) {}
};

// A closed form reaches an out-of-range chord (an elbow asked to span more
// or less than its links can) only through its least-squares angle. The
// point at the chord's end then misses the target's by at least the chord
// miss, so the pose residual is at least that miss over sqrt(1 + |tool
// offset|^2). On an arm whose geometry meets the closed form's assumptions
// to rounding, such candidates are not refined beyond this miss: rounding
// near a singular pose leaves misses many orders of magnitude smaller, and
// an exact solution that a refinement could reach from farther away is
// another candidate's, which verifies on its own. Refining them never
// succeeded and was a fifth of a full solve's time. On an arm just outside
// the family every near miss is refined, as refinement is what mends it.
inline constexpr double kRefinableChordMiss = 1e-3;

// True when a candidate with this chord miss can neither be accepted nor
// refined, so that building and verifying it cannot change the result: its
// miss is beyond the refinement gate, and its pose residual, at least the
// miss over sqrt(1 + |tool offset|^2), lies a hundred times above the
// acceptance of 1e-7. A NaN miss is never certain.
inline bool certain_chord_miss(double chord_miss, double tool_offset_norm) {
  return chord_miss > kRefinableChordMiss &&
         chord_miss > 1e-5 * std::sqrt(1.0 + tool_offset_norm * tool_offset_norm);
}

// The misalignment up to which an arm counts as meeting a closed form's
// assumptions for the chord-miss gate: closed-form errors of this size,
// even magnified near a singular pose, stay far below kRefinableChordMiss.
inline constexpr double kExactFamily = 1e-9;

// |a x b| <= kExactFamily * (1 + |b|) for a unit a: b lies along a's line.
inline bool along_axis(const Vec3& a, const Vec3& b) {
  return a.cross(b).norm() <= kExactFamily * (1.0 + b.norm());
}

// The candidates of one closed-form solve: six pairs of subproblem 6 with
// two wrists and two elbows each bound the three-parallel form at 24, and
// two values each of three joints with two wrists the spherical one at 16.
using CandidateList = FixedList<Candidate, 24>;

// The tool's axes and origin in the frame before a joint, four columns of
// three rows.
using ToolColumns = std::array<std::array<double, 4>, 3>;

// The rotation of a revolute joint about the unit axis u with sine s and
// cosine c applied to every column of m; k is coordinate_axis(u) or -1.
// About a coordinate axis it mixes two rows.
inline void turn_columns(ToolColumns& m, const Vec3& u, int k, double s, double c) {
  fold_opposite_axis(k, s);
  const auto mix = [&m, s, c](std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < 4; ++j) {
      const double ra = m[a][j];
      const double rb = m[b][j];
      m[a][j] = c * ra - s * rb;
      m[b][j] = s * ra + c * rb;
    }
  };
  switch (k) {
    case 0:
      mix(1, 2);
      return;
    case 1:
      mix(2, 0);
      return;
    case 2:
      mix(0, 1);
      return;
    default:
      for (std::size_t j = 0; j < 4; ++j) {
        const Vec3 v = rotate_sc(u, s, c, Vec3(m[0][j], m[1][j], m[2][j]));
        for (std::size_t r = 0; r < 3; ++r) m[r][j] = v[static_cast<Eigen::Index>(r)];
      }
      return;
  }
}

// fk_planned(plan, q, sc) for a chain in product-of-exponentials form with
// rigid fixed transforms (plan.rigid and
// planned_in_product_of_exponentials_form(plan)), to rounding: the tool's
// axes and origin, side by side, are taken from the right through each
// joint and the offset before it. The four columns are independent, and a
// turn about a coordinate axis costs a mix of two rows.
inline Pose fk_product_of_exponentials(const FkPlan<6>& plan, const JointVec<6>& q,
                                       const JointSinCos<6>& sc) {
  const JointConsts<6>& c = *plan.chain;
  const Pose& tool = c.t_right[5];
  const bool rigid_tool = plan.right[5] == FixedKind::Rigid;
  const bool tool_offset = plan.right[5] != FixedKind::Identity;
  ToolColumns m;
  for (std::size_t r = 0; r < 3; ++r) {
    const auto row = static_cast<Eigen::Index>(r);
    for (std::size_t j = 0; j < 3; ++j) {
      const auto col = static_cast<Eigen::Index>(j);
      m[r][j] = rigid_tool ? tool(row, col) : (r == j ? 1.0 : 0.0);
    }
    m[r][3] = tool_offset ? tool(row, 3) : 0.0;
  }
  for (int i = 5; i >= 0; --i) {
    const auto u = static_cast<std::size_t>(i);
    if (c.type[u] == JointType::Prismatic) {
      for (std::size_t r = 0; r < 3; ++r) {
        m[r][3] += plan.unit[u][static_cast<Eigen::Index>(r)] * q[i];
      }
    } else {
      turn_columns(m, plan.unit[u], plan.coordinate[u], sc.s[u], sc.c[u]);
    }
    if (i == 0 || plan.left[u] == FixedKind::Translation) {
      for (std::size_t r = 0; r < 3; ++r) m[r][3] += c.t_left[u](static_cast<Eigen::Index>(r), 3);
    }
  }
  Pose T;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t j = 0; j < 4; ++j) {
      T(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) = m[r][j];
    }
  }
  T.row(3) << 0.0, 0.0, 0.0, 1.0;
  return T;
}

// Verifies the candidates on the chain that `plan` reads. A candidate is
// accepted at a residual of at most 1e-7; otherwise, when refinement is
// allowed, the residual lies strictly below refine_gate and its chord miss
// is at most kRefinableChordMiss, it is refined and kept, marked Lm, if that
// reaches 1e-7. A residual that is
// not a number fails both tests. `cand_free` is empty or holds one flag per
// candidate; `free_out`, when given, receives no flags or one per solution.
inline std::vector<Solution<6>> verify_closed_form_candidates(
    const FkPlan<6>& plan, const Pose& T, const Tolerances& tol,
    const CandidateList& candidates, const std::vector<int>& cand_free,
    bool allow_refinement, int refinement_max_iters, double refine_gate,
    std::vector<int>* free_out) {
  const JointConsts<6>& c = *plan.chain;
  std::vector<Solution<6>> verified;
  std::vector<int> verified_free;
  verified.reserve(candidates.size());
  // Consecutive candidates often share the shoulder or the wrist angles.
  JointSinCos<6> sc;
  const bool poe = plan.rigid && planned_in_product_of_exponentials_form(plan);
  for (std::size_t n = 0; n < candidates.size(); ++n) {
    const Candidate& cand = candidates[n];
    const JointVec<6>& q = cand.q;
    sc.update(c.type, q, cand.known, cand.s.data(), cand.c.data());
    const Pose reached = poe ? fk_product_of_exponentials(plan, q, sc) : fk_planned<6>(plan, q, sc);
    const double resid = (reached - T).norm();
    if (resid <= 1e-7) {
      verified.push_back(Solution<6>{q, resid, Refinement::None});
    } else if (allow_refinement && resid < refine_gate &&
               !(cand.chord_miss > kRefinableChordMiss)) {
      const auto refined = lm_refine<6>(c, q, T, 1e-7, refinement_max_iters, 5.0, 4, -1.0);
      if (!refined) continue;
      verified.push_back(Solution<6>{refined->first, refined->second, Refinement::Lm});
    } else {
      continue;
    }
    if (!cand_free.empty()) verified_free.push_back(cand_free[n]);
  }

  if (free_out != nullptr && !verified_free.empty()) {
    dedup_same_root_flagged<6>(verified, verified_free, c, T, tol.dedup);
    *free_out = std::move(verified_free);
    return verified;
  }
  if (free_out != nullptr) free_out->clear();
  dedup_same_root_in_place<6>(verified, c, T, tol.dedup);
  return verified;
}

}  // namespace detail
}  // namespace vemo
