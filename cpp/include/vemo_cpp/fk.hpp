// Forward kinematics of a serial chain (the chain, JointConsts, is in
// ik_types.hpp), its planned form and the Jacobian.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"

namespace vemo {

namespace detail {

// Axis normalised when its norm is positive; zero or NaN axes stay as they
// are, so a zero revolute axis yields cos(q)*I and a zero prismatic axis no
// motion. A unit axis (squared norm exactly 1) is returned as it is, which is
// what the division would give, without the square root. Every finite
// non-zero axis gives its unit form: where the squared norm would overflow
// (components above about 1e154) or lose precision to underflow (below about
// 1e-146), the axis is first divided by its largest component.
inline Vec3 unit_axis(const Vec3& a) {
  const double n2 = a.squaredNorm();
  if (n2 == 1.0) return a;
  if (n2 >= 1e-290 && n2 <= std::numeric_limits<double>::max()) return a / std::sqrt(n2);
  if (!a.allFinite()) return n2 > 0.0 ? Vec3(a / std::sqrt(n2)) : a;
  const double m = a.cwiseAbs().maxCoeff();
  if (m == 0.0) return a;
  const Vec3 b = a / m;
  return b / b.norm();
}

// The bits of x. The exact comparisons below test bit patterns without
// branches: an entry equals 0.0 when its bits are zero apart from the sign
// (so -0.0 counts, NaN never), and 1.0 when they are those of 1.0.
inline std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

constexpr std::uint64_t kBitsOfOne = 0x3FF0000000000000ULL;

inline bool all_zero(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return ((a | b | c) << 1) == 0;
}

// True when P's bottom row is exactly (0, 0, 0, 1); NaN fails it.
inline bool has_rigid_bottom_row(const Pose& P) {
  return (((bits_of(P(3, 0)) | bits_of(P(3, 1)) | bits_of(P(3, 2))) << 1) |
          (bits_of(P(3, 3)) ^ kBitsOfOne)) == 0;
}

// True when P's rotation block is exactly the identity.
inline bool has_identity_rotation(const Pose& P) {
  const std::uint64_t off = bits_of(P(1, 0)) | bits_of(P(2, 0)) | bits_of(P(0, 1)) |
                            bits_of(P(2, 1)) | bits_of(P(0, 2)) | bits_of(P(1, 2));
  const std::uint64_t diagonal = (bits_of(P(0, 0)) ^ kBitsOfOne) |
                                 (bits_of(P(1, 1)) ^ kBitsOfOne) |
                                 (bits_of(P(2, 2)) ^ kBitsOfOne);
  return ((off << 1) | diagonal) == 0;
}

template <int N>
bool chain_has_rigid_bottom_rows(const JointConsts<N>& c) {
  for (int i = 0; i < N; ++i) {
    if (!has_rigid_bottom_row(c.t_left[i]) || !has_rigid_bottom_row(c.t_right[i])) return false;
  }
  return true;
}

// T = T * P for a P with bottom row (0, 0, 0, 1), T's bottom row left as it
// is (the caller keeps it at (0, 0, 0, 1)). Up to the order of the additions
// this is the full 4x4 product.
inline void then_rigid(Pose& T, const Pose& P) {
  const Eigen::Vector4d shift = T.template leftCols<3>() * P.template block<3, 1>(0, 3);
  T.template leftCols<3>() = (T.template leftCols<3>() * P.template topLeftCorner<3, 3>()).eval();
  T.col(3) += shift;
}

// Index 0, 1 or 2 when u is exactly that unit coordinate axis, 3, 4 or 5
// when it is exactly the opposite of axis 0, 1 or 2 (a turn about -e is the
// opposite turn about e), else -1.
inline int coordinate_axis(const Vec3& u) {
  // The entry off the two zeros, if two are zero.
  int k;
  if (u.y() == 0.0 && u.z() == 0.0) {
    k = 0;
  } else if (u.x() == 0.0 && u.z() == 0.0) {
    k = 1;
  } else if (u.x() == 0.0 && u.y() == 0.0) {
    k = 2;
  } else {
    return -1;
  }
  if (u[k] == 1.0) return k;
  if (u[k] == -1.0) return k + 3;
  return -1;
}

// A turn about an opposite axis (coordinate_axis 3 to 5) as the opposite turn
// about the axis itself: k becomes 0 to 2 and the sine s changes sign.
inline void fold_opposite_axis(int& k, double& s) {
  if (k >= 3) {
    s = -s;
    k -= 3;
  }
}

// Columns a and b of T turned by the angle with sine s and cosine c, which
// is T times a rotation about the third coordinate axis.
template <int A, int B>
void mix_columns(Pose& T, double s, double c) {
  const Eigen::Vector4d ca = T.col(A);
  const Eigen::Vector4d cb = T.col(B);
  T.col(A) = c * ca + s * cb;
  T.col(B) = c * cb - s * ca;
}

// T = T * motion(u, x), k being coordinate_axis(u) (or -1 for Rodrigues'
// formula on any axis), s and c the sine and cosine of x (read for a
// revolute joint only). A rotation about a coordinate axis only mixes the
// two other columns; Rodrigues' formula gives the same matrix there up to
// rounding of its unit diagonal entry.
inline void then_joint_sc(Pose& T, JointType type, const Vec3& u, int k, double x, double s,
                          double c) {
  if (type == JointType::Prismatic) {
    T.col(3) += T.template leftCols<3>() * (u * x);
    return;
  }
  if (k < 0) {
    T.template leftCols<3>() = (T.template leftCols<3>() * rotation_matrix_sc(u, s, c)).eval();
    return;
  }
  fold_opposite_axis(k, s);
  switch (k) {
    case 0:
      mix_columns<1, 2>(T, s, c);
      return;
    case 1:
      mix_columns<2, 0>(T, s, c);
      return;
    default:
      mix_columns<0, 1>(T, s, c);
      return;
  }
}

// T * motion(u, x) for a joint of the given type, by Rodrigues' formula. All
// four rows take part, so the result is the full 4x4 product even when T's
// bottom row is not (0, 0, 0, 1) (chain transforms are not checked for that
// form).
inline void apply_joint_motion(Pose& T, JointType type, const Vec3& u, double x) {
  double s = 0.0, c = 1.0;
  if (type == JointType::Revolute) sin_cos(x, s, c);
  then_joint_sc(T, type, u, -1, x, s, c);
}

// How a fixed transform with the bottom row (0, 0, 0, 1) enters the product.
enum class FixedKind : std::uint8_t {
  Identity,     // skipped
  Translation,  // identity rotation block: only the origin moves
  Rigid,        // the rotation product and the shift
};

inline FixedKind fixed_kind(const Pose& P) {
  if (!has_identity_rotation(P)) return FixedKind::Rigid;
  if (all_zero(bits_of(P(0, 3)), bits_of(P(1, 3)), bits_of(P(2, 3)))) return FixedKind::Identity;
  return FixedKind::Translation;
}

// T = T * P for a P of the given kind (fixed_kind(P)).
inline void then_fixed(Pose& T, FixedKind kind, const Pose& P) {
  switch (kind) {
    case FixedKind::Identity:
      return;
    case FixedKind::Translation:
      T.col(3) += T.template leftCols<3>() * P.template block<3, 1>(0, 3);
      return;
    case FixedKind::Rigid:
      then_rigid(T, P);
      return;
  }
}

// What forward kinematics reads off a chain besides its numbers: whether
// every fixed transform is rigid, the unit axes, which of them are coordinate
// axes, and how each fixed transform enters the product. A solver that
// evaluates many joint vectors on one chain works this out once. Points at
// the chain, which must outlive it.
template <int N>
struct FkPlan {
  const JointConsts<N>* chain = nullptr;
  bool rigid = false;
  std::array<Vec3, N> unit;
  std::array<int, N> coordinate;
  std::array<FixedKind, N> left;
  std::array<FixedKind, N> right;
};

template <int N>
FkPlan<N> fk_plan(const JointConsts<N>& c) {
  FkPlan<N> p;
  p.chain = &c;
  p.rigid = chain_has_rigid_bottom_rows<N>(c);
  for (int i = 0; i < N; ++i) {
    p.unit[i] = unit_axis(c.axis[i]);
    p.coordinate[i] = coordinate_axis(p.unit[i]);
    p.left[i] = p.rigid ? fixed_kind(c.t_left[i]) : FixedKind::Rigid;
    p.right[i] = p.rigid ? fixed_kind(c.t_right[i]) : FixedKind::Rigid;
  }
  return p;
}

// The left-to-right 4x4 product of the chain, for any fixed transforms.
template <int N>
Pose fk_full_product(const JointConsts<N>& c, const JointVec<N>& q) {
  Pose T = Pose::Identity();
  for (int i = 0; i < N; ++i) {
    T = (T * c.t_left[i]).eval();
    apply_joint_motion(T, c.type[i], unit_axis(c.axis[i]), q[i]);
    T = (T * c.t_right[i]).eval();
  }
  return T;
}

// Sines and cosines of the revolute joint values of the last joint vector
// seen. Solvers verify candidates that share some joint values (the same
// shoulder or wrist for several elbows), so update() only evaluates the
// entries whose value changed, compared bit for bit.
template <int N>
struct JointSinCos {
  JointVec<N> q;
  std::array<double, N> s{};
  std::array<double, N> c{};
  bool valid = false;

  void update(const std::array<JointType, N>& type, const JointVec<N>& q_new) {
    update(type, q_new, 0u, nullptr, nullptr);
  }

  // update() with the entries of the joints in `known` (bit i for joint i)
  // taken from s_known and c_known: a solver that evaluated them on its way
  // to q_new passes them on.
  void update(const std::array<JointType, N>& type, const JointVec<N>& q_new, unsigned known,
              const double* s_known, const double* c_known) {
    // Every joint known (a closed form's usual candidate): copies alone.
    constexpr unsigned kEvery = (1u << N) - 1u;
    if ((known & kEvery) == kEvery) {
      for (int i = 0; i < N; ++i) {
        if (type[i] != JointType::Revolute) continue;
        s[i] = s_known[i];
        c[i] = c_known[i];
      }
      q = q_new;
      valid = true;
      return;
    }
    // The changed entries go two at a time.
    int pending = -1;
    for (int i = 0; i < N; ++i) {
      if (type[i] != JointType::Revolute) continue;
      if ((known >> i) & 1u) {
        s[i] = s_known[i];
        c[i] = c_known[i];
        continue;
      }
      if (valid && std::memcmp(&q[i], &q_new[i], sizeof(double)) == 0) continue;
      if (pending < 0) {
        pending = i;
        continue;
      }
      fast_sin_cos2(q_new[pending], q_new[i], s[pending], c[pending], s[i], c[i]);
      pending = -1;
    }
    if (pending >= 0) fast_sin_cos(q_new[pending], s[pending], c[pending]);
    q = q_new;
    valid = true;
  }

  // update() without the comparisons, for a caller that changes every joint
  // (a Newton step): the same values, from the same pairs of revolute joints.
  void set(const std::array<JointType, N>& type, const JointVec<N>& q_new) {
    std::array<int, N> rev{};
    int m = 0;
    for (int i = 0; i < N; ++i) {
      if (type[i] == JointType::Revolute) rev[static_cast<std::size_t>(m++)] = i;
    }
    int p = 0;
    for (; p + 1 < m; p += 2) {
      const int a = rev[static_cast<std::size_t>(p)];
      const int b = rev[static_cast<std::size_t>(p + 1)];
      fast_sin_cos2(q_new[a], q_new[b], s[a], c[a], s[b], c[b]);
    }
    if (p < m) {
      const int a = rev[static_cast<std::size_t>(p)];
      fast_sin_cos(q_new[a], s[a], c[a]);
    }
    q = q_new;
    valid = true;
  }
};

// fk() on a chain read once by fk_plan, with the sines and cosines of q.
template <int N>
Pose fk_planned(const FkPlan<N>& p, const JointVec<N>& q, const JointSinCos<N>& sc) {
  const JointConsts<N>& c = *p.chain;
  if (!p.rigid) return fk_full_product<N>(c, q);
  // The identity times the first fixed transform is that transform.
  Pose T = p.left[0] == FixedKind::Identity ? Pose::Identity() : c.t_left[0];
  for (int i = 0; i < N; ++i) {
    if (i > 0) then_fixed(T, p.left[i], c.t_left[i]);
    then_joint_sc(T, c.type[i], p.unit[i], p.coordinate[i], q[i], sc.s[i], sc.c[i]);
    then_fixed(T, p.right[i], c.t_right[i]);
  }
  return T;
}

template <int N>
Pose fk_planned(const FkPlan<N>& p, const JointVec<N>& q) {
  if (!p.rigid) return fk_full_product<N>(*p.chain, q);
  JointSinCos<N> sc;
  sc.update(p.chain->type, q);
  return fk_planned<N>(p, q, sc);
}

}  // namespace detail

// Tool pose at q: the product over i of t_left[i] * motion_i(q[i]) *
// t_right[i], evaluated left to right. When every fixed transform has the
// bottom row (0, 0, 0, 1) the products skip the terms that are exactly zero
// or one (identity rotation blocks, rotations about coordinate axes), which
// gives the same pose up to rounding at a fraction of the cost; otherwise
// the full 4x4 product is kept.
template <int N>
Pose fk(const JointConsts<N>& c, const JointVec<N>& q) {
  return detail::fk_planned<N>(detail::fk_plan<N>(c), q);
}

// True when the chain is in product-of-exponentials form: every t_left a pure
// translation (identity rotation block, bottom row 0 0 0 1) and every t_right
// but the last, the tool transform, the identity; compared exactly.
template <int N>
bool in_product_of_exponentials_form(const JointConsts<N>& c) {
  for (int i = 0; i < N; ++i) {
    const Pose& l = c.t_left[i];
    if (!detail::has_identity_rotation(l) || !detail::has_rigid_bottom_row(l)) return false;
    const Pose& r = c.t_right[i];
    if (i + 1 < N && !(detail::has_rigid_bottom_row(r) &&
                       detail::fixed_kind(r) == detail::FixedKind::Identity)) {
      return false;
    }
  }
  return true;
}

namespace detail {

// The conversion behind product_of_exponentials_form, for any chain.
template <int N>
JointConsts<N> to_product_of_exponentials_form(const JointConsts<N>& c) {
  JointConsts<N> out;
  Pose F = Pose::Identity();  // the frame of joint i at zero, after t_left[i]
  Vec3 previous = Vec3::Zero();
  for (int i = 0; i < N; ++i) {
    F = (F * c.t_left[i]).eval();
    const Vec3 origin = F.template block<3, 1>(0, 3);
    out.axis[i] = F.template topLeftCorner<3, 3>() * unit_axis(c.axis[i]);
    out.t_left[i] = Pose::Identity();
    out.t_left[i].template block<3, 1>(0, 3) = origin - previous;
    out.t_right[i] = Pose::Identity();
    out.type[i] = c.type[i];
    previous = origin;
    F = (F * c.t_right[i]).eval();
  }
  // F is the tool pose at zero; the last t_right holds it as seen from the
  // last joint's origin.
  Pose shift = Pose::Identity();
  shift.template block<3, 1>(0, 3) = -previous;
  out.t_right[N - 1] = shift * F;
  return out;
}

}  // namespace detail

// The same arm in product-of-exponentials form: the axis of each joint in the
// base frame at all-zero joint values, its origin there as the offset from
// the previous joint's origin (the first from the base) in t_left, identity
// t_right for every joint but the last, whose t_right is the tool pose at zero
// seen from the last joint's origin. For rigid fixed transforms (rotation
// blocks orthonormal, bottom rows 0 0 0 1) both chains have the same forward
// kinematics for every joint vector, up to rounding. A chain already in that
// form comes back unchanged.
template <int N>
JointConsts<N> product_of_exponentials_form(const JointConsts<N>& c) {
  if (in_product_of_exponentials_form<N>(c)) return c;
  return detail::to_product_of_exponentials_form<N>(c);
}

// Rotation and origin of the frame in which joint k's axis is expressed,
// built from the joint rotations, the t_left translations and the full
// t_right transforms (t_left rotations are never applied; every joint is
// rotated whatever its type). k outside 0..6 gives the frame after joint 6.
template <int N>
std::pair<Mat3, Vec3> frame_at_joint(const JointConsts<N>& c, const JointVec<N>& q, int k) {
  static_assert(N == 7, "frame_at_joint exists for seven-joint chains only");
  Mat3 R = Mat3::Identity();
  Vec3 p = Vec3::Zero();
  for (int i = 0; i < N; ++i) {
    p += R * c.t_left[i].template block<3, 1>(0, 3);
    if (i == k) return {R, p};
    R = (R * rotation_matrix(detail::unit_axis(c.axis[i]), q[i])).eval();
    R = (R * c.t_right[i].template block<3, 3>(0, 0)).eval();
    p += R * c.t_right[i].template block<3, 1>(0, 3);
  }
  return {R, p};
}

}  // namespace vemo
