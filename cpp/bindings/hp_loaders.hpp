// Loaders of the Husty-Pfurner constants from NumPy arrays: the Study
// vector of a target, the constraint matrices, the DH data and the per-lock
// slices of the joint-lock solver.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "convert.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"
#include "vemo_cpp/study_dq.hpp"

namespace vemo_py {

// Exclusive upper bound of a dropped row of the eight constraint rows.
inline constexpr int kHpRows = 8;

inline vemo::Vec8 make_sigma_e(const F64Array& arr) {
  const auto a = view<1>(arr, {8}, "sigma_e");
  vemo::Vec8 v;
  for (py::ssize_t i = 0; i < 8; ++i) v[i] = a(i);
  return v;
}

// A pair of constraint matrices from a strided accessor: matrix k holds
// entry (i, j) = v(lead..., i, j, k), no lead index for one pair, the slice
// index for a stack of them.
template <typename V, typename... Lead>
void copy_hp_pair(vemo::hp_detail::TPair& dst, const V& v, Lead... lead) {
  for (py::ssize_t k = 0; k < 2; ++k) {
    for (py::ssize_t i = 0; i < 4; ++i) {
      for (py::ssize_t j = 0; j < 8; ++j) dst[k](i, j) = v(lead..., i, j, k);
    }
  }
}

// A (4, 8, 2) array: matrix k holds entry (i, j) = a[i, j, k].
inline void load_hp_tensor(const F64Array& a, vemo::hp_detail::TPair& dst, const char* name) {
  copy_hp_pair(dst, view<3>(a, {4, 8, 2}, name));
}

// DH data indexed by joint number: a[1..5], l[1..5] (tan of half twists) and
// d[2..5] from a(lead..., j), l(lead..., j), d(lead..., j); the other entries
// keep their defaults.
template <typename V, typename... Lead>
void copy_hp_dh(vemo::HpConsts& hp, const V& a, const V& l, const V& d, Lead... lead) {
  for (py::ssize_t j = 0; j < 5; ++j) {
    hp.a[j + 1] = a(lead..., j);
    hp.l[j + 1] = l(lead..., j);
  }
  for (py::ssize_t j = 0; j < 4; ++j) hp.d[j + 2] = d(lead..., j);
}

inline void load_hp_dh(vemo::HpConsts& hp, const F64Array& dh_a, const F64Array& dh_l,
                       const F64Array& dh_d) {
  const auto a = view<1>(dh_a, {5}, "dh_a");
  const auto l = view<1>(dh_l, {5}, "dh_l");
  const auto d = view<1>(dh_d, {4}, "dh_d");
  copy_hp_dh(hp, a, l, d);
}

// The constants of locked value i from the stacked joint-lock arrays, whose
// shapes the entry point has checked: t_u, t_w_pre (16, 4, 8, 2), dh_a,
// dh_l (16, 5), dh_d (16, 4), theta_offset (16, 6), the four transforms
// (16, 4, 4), right_pv and drop_idx (16,).
inline vemo::HpConsts make_hp_consts_slice(
    const View<double, 4>& t_u, const View<double, 4>& t_w_pre, const View<double, 2>& dh_a,
    const View<double, 2>& dh_l, const View<double, 2>& dh_d, const View<double, 2>& theta_offset,
    const View<double, 3>& t_pre_inv, const View<double, 3>& t_post_inv,
    const View<double, 3>& t_z_neg_d1, const View<double, 3>& t_joint6_offset_inv,
    const View<std::int32_t, 1>& right_pv, const View<std::int32_t, 1>& drop_idx, py::ssize_t i) {
  vemo::HpConsts hp;
  copy_hp_pair(hp.t_u, t_u, i);
  copy_hp_pair(hp.t_w_pre, t_w_pre, i);
  copy_hp_dh(hp, dh_a, dh_l, dh_d, i);
  for (py::ssize_t j = 0; j < 6; ++j) hp.theta_offset[j] = theta_offset(i, j);
  copy_matrix(hp.t_pre_inv, t_pre_inv, i);
  copy_matrix(hp.t_post_inv, t_post_inv, i);
  copy_matrix(hp.t_z_neg_d1, t_z_neg_d1, i);
  copy_matrix(hp.t_joint6_offset_inv, t_joint6_offset_inv, i);
  hp.right_parametric_var = right_pv(i);
  require_index(drop_idx(i), 0, kHpRows, "drop_idx");
  hp.drop_idx = drop_idx(i);
  return hp;
}

// Largest |entry| of the constraint matrices the elimination can carry: P is
// built from 7x7 minors and f from products of two of them, so entries of
// about 1e21 and above overflow every coefficient.
inline constexpr double kHpMaxEntry = 1e20;

namespace hp_check_detail {

[[noreturn]] inline void nonfinite(const std::string& name) {
  throw std::invalid_argument(name + " must be finite (no NaN or inf)");
}

inline void finite_values(const double* v, std::size_t n, const std::string& name) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!convert_detail::finite(v[i])) nonfinite(name);
  }
}

}  // namespace hp_check_detail

// A pair of constraint matrices that can describe an arm: finite, not all
// zero, and small enough for the elimination's products.
inline void require_hp_matrices(const vemo::hp_detail::TPair& t, const std::string& name) {
  double largest = 0.0;
  for (const auto& m : t) {
    for (Eigen::Index i = 0; i < m.size(); ++i) {
      const double x = m.data()[i];
      if (!convert_detail::finite(x)) hp_check_detail::nonfinite(name);
      largest = std::max(largest, std::abs(x));
    }
  }
  if (largest == 0.0) throw std::invalid_argument(name + " must not be all zero");
  if (largest > kHpMaxEntry) {
    throw std::invalid_argument(name +
                                " entries must not exceed 1e20 in magnitude; larger ones "
                                "overflow the elimination");
  }
}

// The DH data, joint offsets and frame transforms of `hp` are finite; the
// names are `prefix` followed by the argument name.
inline void require_hp_dh_finite(const vemo::HpConsts& hp, const std::string& prefix = "") {
  using hp_check_detail::finite_values;
  finite_values(hp.a.data(), hp.a.size(), prefix + "dh_a");
  finite_values(hp.l.data(), hp.l.size(), prefix + "dh_l");
  finite_values(hp.d.data(), hp.d.size(), prefix + "dh_d");
}

inline void require_hp_frames_finite(const vemo::HpConsts& hp, const std::string& prefix = "") {
  using hp_check_detail::finite_values;
  finite_values(hp.theta_offset.data(), hp.theta_offset.size(), prefix + "theta_offset");
  finite_values(hp.t_pre_inv.data(), 16, prefix + "t_pre_inv");
  finite_values(hp.t_post_inv.data(), 16, prefix + "t_post_inv");
  finite_values(hp.t_z_neg_d1.data(), 16, prefix + "t_z_neg_d1");
  finite_values(hp.t_joint6_offset_inv.data(), 16, prefix + "t_joint6_offset_inv");
}

// Text of a geometry the method cannot solve, naming the two joints.
inline std::string hp_geometry_cause(vemo::HpStatus s, int right_parametric_var) {
  const char* right = right_parametric_var == 1 ? "joints 5 and 6" : "joints 4 and 5";
  switch (s) {
    case vemo::HpStatus::LeftParallel: return "joints 2 and 3 have parallel axes";
    case vemo::HpStatus::LeftMeeting: return "the axes of joints 2 and 3 meet";
    case vemo::HpStatus::RightParallel: return std::string(right) + " have parallel axes";
    case vemo::HpStatus::RightMeeting: return std::string("the axes of ") + right + " meet";
    case vemo::HpStatus::Ok: break;
  }
  return "";
}

// Raises "HP geometry: ..." when a two-joint sub-chain of the split has
// parallel or meeting axes; `where` (e.g. "lock 3: ") goes in front of the
// cause.
inline void require_hp_geometry(const vemo::HpConsts& hp, const std::string& where = "") {
  const vemo::HpStatus s = vemo::hp_geometry(hp);
  if (s == vemo::HpStatus::Ok) return;
  throw std::invalid_argument("HP geometry: " + where + hp_geometry_cause(s, hp.right_parametric_var) +
                              ", so all motions of that two-joint sub-chain lie on the Study "
                              "quadric and the elimination cannot single out the solutions");
}

}  // namespace vemo_py
