// Joint-lock seven-joint full solves: the constants of the 16 locked
// six-joint sub-chains arrive stacked along a first axis of 16 (the
// Raghavan-Roth coefficient tensors as Python lists of 16 arrays each).
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "full_solve.hpp"
#include "hp_loaders.hpp"
#include "rr_loaders.hpp"
#include "seven_joint_instances.hpp"
#include "vemo_cpp/solvers/jointlock_seven_r.hpp"

namespace vemo_py {

namespace {

// Solves a seven-joint arm through 16 six-joint sub-chains, one per locked value, with either
// Husty-Pfurner or Raghavan-Roth constants. Both solve functions take the same path: arm and lock
// data, stacked constants split into one record per lock, then options, limits and target, then
// the values of the constants, and last the core solve. Index i means the same lock in every
// stack, so all inputs must share one order. The Husty-Pfurner path refuses unsolvable geometry
// beforehand, while the Raghavan-Roth path also reads a status per lock after the solve. The count
// is a template argument of the core solvers and so is fixed at compile time.
constexpr int kLocks = 16;

// The locked joint and its 16 values; the index is checked before anything
// else of the lock, the values are not tested for finiteness.
vemo::JointlockConsts<kLocks> make_jointlock(int lock_idx, const F64Array& q_lock) {
  // The upper bound is exclusive, so 0 to 6 pass, one index for each of the seven joints.
  require_index(lock_idx, 0, 7, "lock_idx");
  vemo::JointlockConsts<kLocks> jl;
  jl.lock_idx = lock_idx;
  // The view fixes the length at 16, which is what lets the loop below read q without a bounds
  // test.
  const auto q = view<1>(q_lock, {kLocks}, "q_lock");
  for (py::ssize_t i = 0; i < kLocks; ++i) jl.q_lock[static_cast<std::size_t>(i)] = q(i);
  return jl;
}

// Husty-Pfurner constants of every lock, slice i for lock i: all shapes
// first, then the slices in order (the first bad drop_idx decides).
std::array<vemo::HpConsts, kLocks> make_hp_stack(
    const F64Array& t_u, const F64Array& t_w_pre, const F64Array& dh_a, const F64Array& dh_l,
    const F64Array& dh_d, const F64Array& theta_offset, const F64Array& t_pre_inv,
    const F64Array& t_post_inv, const F64Array& t_z_neg_d1, const F64Array& t_joint6_offset_inv,
    const I32Array& right_pv, const I32Array& drop_idx) {
  // All twelve views are taken before the first slice because make_hp_consts_slice does not check
  // shapes itself. The last axis selects the matrix of the pair: t_u[3, i, j, 1] is entry (i, j)
  // of the second matrix of lock 3.
  const auto tu = view<4>(t_u, {kLocks, 4, 8, 2}, "t_u");
  const auto tw = view<4>(t_w_pre, {kLocks, 4, 8, 2}, "t_w_pre");
  const auto a = view<2>(dh_a, {kLocks, 5}, "dh_a");
  const auto l = view<2>(dh_l, {kLocks, 5}, "dh_l");
  // d has one column fewer than a and l because its data start at joint 2: column 0 lands in
  // hp.d[2] and column 3 in hp.d[5], while column 0 of a and l lands in index 1.
  const auto d = view<2>(dh_d, {kLocks, 4}, "dh_d");
  const auto off = view<2>(theta_offset, {kLocks, 6}, "theta_offset");
  const auto pre = view<3>(t_pre_inv, {kLocks, 4, 4}, "t_pre_inv");
  const auto post = view<3>(t_post_inv, {kLocks, 4, 4}, "t_post_inv");
  const auto zd1 = view<3>(t_z_neg_d1, {kLocks, 4, 4}, "t_z_neg_d1");
  const auto j6 = view<3>(t_joint6_offset_inv, {kLocks, 4, 4}, "t_joint6_offset_inv");
  const auto pv = view<1>(right_pv, {kLocks}, "right_pv");
  const auto drop = view<1>(drop_idx, {kLocks}, "drop_idx");
  std::array<vemo::HpConsts, kLocks> hp;
  for (py::ssize_t i = 0; i < kLocks; ++i) {
    // This throws when the slice's drop_idx lies outside 0 to 7. The name passed to that check is
    // plain "drop_idx", without the lock number.
    hp[static_cast<std::size_t>(i)] =
        make_hp_consts_slice(tu, tw, a, l, d, off, pre, post, zd1, j6, pv, drop, i);
  }
  return hp;
}

// The values of every lock's constants, slice by slice (names "t_u[i]" and
// so on), then every lock's geometry: all-zero, non-finite or overflowing
// constants and sub-chains the method cannot solve are refused before any
// lock is solved.
void require_hp_stack(const std::array<vemo::HpConsts, kLocks>& hp) {
  // The value loop finishes for all locks before the geometry loop starts, so a NaN in lock 15 is
  // reported ahead of meeting axes in lock 0.
  for (std::size_t i = 0; i < hp.size(); ++i) {
    const std::string at = "[" + std::to_string(i) + "]";
    require_hp_matrices(hp[i].t_u, "t_u" + at);
    require_hp_matrices(hp[i].t_w_pre, "t_w_pre" + at);
    // The count is 6, not the 5 or 4 input columns, because these arrays are indexed by joint
    // number up to 5. Slots that were not loaded, such as a[0] and d[1], are tested with their
    // defaults.
    hp_check_detail::finite_values(hp[i].a.data(), 6, "dh_a" + at);
    hp_check_detail::finite_values(hp[i].l.data(), 6, "dh_l" + at);
    hp_check_detail::finite_values(hp[i].d.data(), 6, "dh_d" + at);
    hp_check_detail::finite_values(hp[i].theta_offset.data(), 6, "theta_offset" + at);
    // The 16 entries of a 4x4 matrix are read straight from its storage; row or column order makes
    // no difference to a finiteness test.
    hp_check_detail::finite_values(hp[i].t_pre_inv.data(), 16, "t_pre_inv" + at);
    hp_check_detail::finite_values(hp[i].t_post_inv.data(), 16, "t_post_inv" + at);
    hp_check_detail::finite_values(hp[i].t_z_neg_d1.data(), 16, "t_z_neg_d1" + at);
    hp_check_detail::finite_values(hp[i].t_joint6_offset_inv.data(), 16,
                                   "t_joint6_offset_inv" + at);
  }
  for (std::size_t i = 0; i < hp.size(); ++i) {
    // For lock 3 the message begins "HP geometry: lock 3: " and then gives the cause. The lowest
    // failing lock is the one reported.
    require_hp_geometry(hp[i], "lock " + std::to_string(i) + ": ");
  }
}

// The 16 six-joint sub-chains, slice i by the rule of make_consts_n.
std::array<vemo::JointConsts<6>, kLocks> make_sub_chains(const F64Array& sub_axes,
                                                         const F64Array& sub_t_left,
                                                         const F64Array& sub_t_right,
                                                         const I32Array& sub_types) {
  // Locking one joint of seven leaves six, hence the second axis of 6. In the transform arrays,
  // [i, j] is the 4x4 matrix of joint j in the sub-chain of lock i.
  const auto ax = view<3>(sub_axes, {kLocks, 6, 3}, "sub_axes");
  const auto tl = view<4>(sub_t_left, {kLocks, 6, 4, 4}, "sub_t_left");
  const auto tr = view<4>(sub_t_right, {kLocks, 6, 4, 4}, "sub_t_right");
  const auto ty = view<2>(sub_types, {kLocks, 6}, "sub_types");
  std::array<vemo::JointConsts<6>, kLocks> sub;
  for (py::ssize_t i = 0; i < kLocks; ++i) {
    sub[static_cast<std::size_t>(i)] = consts_from_views<6>(ax, tl, tr, ty, i);
  }
  return sub;
}

// Raghavan-Roth constants of every lock: all stacked shapes first, then the
// slices in order, each with its role check.
std::array<vemo::RrConsts, kLocks> make_rr_stack(
    const F64Array& alpha, const F64Array& a, const F64Array& d, const F64Array& theta_offset,
    const F64Array& t_pre_inv, const F64Array& t_post_inv, const I32Array& linearity_joint,
    const I32Array& left_bilinear, const I32Array& right_bilinear, const I32Array& drop_joint) {
  // alpha, a and d have six columns each, unlike the five and four columns of the Husty-Pfurner DH
  // arrays, so the two sets of constants are not interchangeable.
  const auto al = rr_view<2>(alpha, {kLocks, 6}, "alpha");
  const auto av = rr_view<2>(a, {kLocks, 6}, "a");
  const auto dv = rr_view<2>(d, {kLocks, 6}, "d");
  const auto off = rr_view<2>(theta_offset, {kLocks, 6}, "theta_offset");
  const auto pre = rr_view<3>(t_pre_inv, {kLocks, 4, 4}, "t_pre_inv");
  const auto post = rr_view<3>(t_post_inv, {kLocks, 4, 4}, "t_post_inv");
  const auto lin = rr_view<1>(linearity_joint, {kLocks}, "linearity_joint");
  const auto drop = rr_view<1>(drop_joint, {kLocks}, "drop_joint");
  const auto lb = rr_view<2>(left_bilinear, {kLocks, 2}, "left_bilinear");
  const auto rb = rr_view<2>(right_bilinear, {kLocks, 2}, "right_bilinear");
  std::array<vemo::RrConsts, kLocks> rr;
  for (py::ssize_t i = 0; i < kLocks; ++i) {
    // linearity_joint and drop_joint hold one number per lock and are passed as values; the other
    // inputs go in as whole views, with the final i selecting the slice.
    rr[static_cast<std::size_t>(i)] =
        rr_consts_from_views(al, av, dv, off, pre, post, lin(i), lb, rb, drop(i), i);
  }
  return rr;
}

// Entry i of a tensor list as an array; an entry NumPy cannot convert raises
// the error NumPy set.
template <typename T>
ArrayT<T> list_entry(const py::list& list, py::ssize_t i) {
  // The list accessor is turned into a py::object first, which holds a reference to the item while
  // ArrayT converts it.
  return ArrayT<T>(py::object(list[static_cast<std::size_t>(i)]));
}

// The coefficient tensors of the 16 locks from the nine lists: every length
// first (the first wrong one reported), then the tensors in lock order.
std::vector<vemo::rr_detail::RrCoeffTensor> make_tensor_stack(
    const std::array<const py::list*, 9>& lists) {
  // The lists come as pointers because std::array cannot hold references. Testing all nine lengths
  // first means no array is converted when any list is too short or too long, and it keeps the
  // indexing below in range.
  for (const py::list* l : lists) {
    if (l->size() != static_cast<std::size_t>(kLocks)) {
      throw std::invalid_argument("RR geometry: each tensor list must have " +
                                  std::to_string(kLocks) + " entries, got " +
                                  std::to_string(l->size()));
    }
  }
  std::vector<vemo::rr_detail::RrCoeffTensor> tensors;
  tensors.reserve(kLocks);
  for (py::ssize_t i = 0; i < kLocks; ++i) {
    // Converted one after another, in list order.
    const F64Array p_sin = list_entry<double>(*lists[0], i);
    // Positions 0 to 8 follow the braced list in solve_jointlock_rr. All entries have the same
    // type, so swapping two of them there would still compile and feed the wrong data.
    const F64Array p_cos = list_entry<double>(*lists[1], i);
    const I32Array mono_factors = list_entry<std::int32_t>(*lists[2], i);
    const I32Array po_rc = list_entry<std::int32_t>(*lists[3], i);
    const I32Array po_mono = list_entry<std::int32_t>(*lists[4], i);
    const F64Array po_coeff = list_entry<double>(*lists[5], i);
    const I32Array q_rc = list_entry<std::int32_t>(*lists[6], i);
    const I32Array q_mono = list_entry<std::int32_t>(*lists[7], i);
    const F64Array q_coeff = list_entry<double>(*lists[8], i);
    // The converted arrays end with this iteration while the tensor stays in the vector, so a
    // tensor must not refer back to their buffers.
    tensors.push_back(make_rr_tensor(p_sin, p_cos, mono_factors, po_rc, po_mono, po_coeff, q_rc,
                                     q_mono, q_coeff));
  }
  return tensors;
}

// Every argument is checked before anything is solved.
std::vector<vemo::Solution<7>> solve_jointlock_hp(
    const FullSolveOptions& o, const F64Array& axes, const F64Array& t_left,
    const F64Array& t_right, const I32Array& types, int lock_idx, const F64Array& q_lock,
    const F64Array& t_u, const F64Array& t_w_pre, const F64Array& dh_a, const F64Array& dh_l,
    const F64Array& dh_d, const F64Array& theta_offset, const F64Array& t_pre_inv,
    const F64Array& t_post_inv, const F64Array& t_z_neg_d1, const F64Array& t_joint6_offset_inv,
    const I32Array& right_pv, const I32Array& drop_idx, const F64Array& sub_axes,
    const F64Array& sub_t_left, const F64Array& sub_t_right, const I32Array& sub_types,
    const F64Array& lo, const F64Array& hi, const I32Array& has_limits, const F64Array& target) {
  // The arm itself is loaded with seven joints; the six-joint constants of the sub-chains come
  // separately through the sub_ arrays, so the caller must keep the two consistent.
  const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
  const vemo::JointlockConsts<kLocks> jl = make_jointlock(lock_idx, q_lock);
  const std::array<vemo::HpConsts, kLocks> hp =
      make_hp_stack(t_u, t_w_pre, dh_a, dh_l, dh_d, theta_offset, t_pre_inv, t_post_inv,
                    t_z_neg_d1, t_joint6_offset_inv, right_pv, drop_idx);
  const std::array<vemo::JointConsts<6>, kLocks> sub =
      make_sub_chains(sub_axes, sub_t_left, sub_t_right, sub_types);
  // Builds the limits, the target pose and the solve parameters together. Because it runs before
  // require_hp_stack, a malformed target is reported before a non-finite constant.
  const FullSolveInputs<7> in = full_solve_inputs<7>(o, lo, hi, has_limits, target);
  require_hp_stack(hp);
  return vemo::jointlock_hp_artifact_solve<kLocks>(c, jl, hp, sub, in.lim, in.T, in.p);
}

// Every argument is checked before anything is solved.
std::vector<vemo::Solution<7>> solve_jointlock_rr(
    const FullSolveOptions& o, const F64Array& axes, const F64Array& t_left,
    const F64Array& t_right, const I32Array& types, int lock_idx, const F64Array& q_lock,
    const F64Array& alpha, const F64Array& a, const F64Array& d, const F64Array& theta_offset,
    const F64Array& t_pre_inv, const F64Array& t_post_inv, const I32Array& linearity_joint,
    const I32Array& left_bilinear, const I32Array& right_bilinear, const I32Array& drop_joint,
    const py::list& p_sin, const py::list& p_cos, const py::list& mono_factors,
    const py::list& po_rc, const py::list& po_mono, const py::list& po_coeff,
    const py::list& q_rc, const py::list& q_mono, const py::list& q_coeff, const F64Array& lo,
    const F64Array& hi, const I32Array& has_limits, const F64Array& target) {
  // Unlike the Husty-Pfurner variant, this path takes no sub_ arrays: what it passes on for each
  // lock is an RrConsts record and a coefficient callback.
  const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
  const vemo::JointlockConsts<kLocks> jl = make_jointlock(lock_idx, q_lock);
  const std::array<vemo::RrConsts, kLocks> rr =
      make_rr_stack(alpha, a, d, theta_offset, t_pre_inv, t_post_inv, linearity_joint,
                    left_bilinear, right_bilinear, drop_joint);
  // The callbacks point into `tensors`, which outlives the solve.
  const std::vector<vemo::rr_detail::RrCoeffTensor> tensors = make_tensor_stack(
      {&p_sin, &p_cos, &mono_factors, &po_rc, &po_mono, &po_coeff, &q_rc, &q_mono, &q_coeff});
  // The callbacks are made only once the vector is complete, since growing it could move the
  // tensors and leave the pointers dangling. Its const qualifier rules out later growth.
  std::array<vemo::RrCoeffFn, kLocks> coeffs;
  for (std::size_t i = 0; i < kLocks; ++i) coeffs[i] = coeff_fn(tensors[i]);
  const FullSolveInputs<7> in = full_solve_inputs<7>(o, lo, hi, has_limits, target);
  // Values of the per-lock constants, after every other check.
  for (std::size_t i = 0; i < kLocks; ++i) {
    // The record and the tensor are checked as a pair, so both stacks must already exist. The
    // suffix puts the lock number into the error text, for example " of lock 3".
    require_rr_values(rr[i], tensors[i], " of lock " + std::to_string(i));
  }
  // Value-initialised so that each entry has a defined value before the solve, which receives the
  // array by pointer.
  std::array<vemo::RrStatus, kLocks> status{};
  std::vector<vemo::Solution<7>> sols =
      vemo::jointlock_artifact_solve<kLocks>(c, jl, rr, coeffs, in.lim, in.T, in.p, &status);
  // The statuses are read after the solve has returned. One singular lock discards the solutions
  // of all the others, because the exception replaces the return value; with several singular
  // locks the lowest number is named.
  for (std::size_t i = 0; i < kLocks; ++i) {
    if (status[i] == vemo::RrStatus::SingularElimination) {
      throw std::invalid_argument(rr_singular_message(" of lock " + std::to_string(i)));
    }
  }
  return sols;
}

}  // namespace

// The names must follow the parameters of solve_jointlock_hp after `o`, in the same order:
// pybind11 matches them by position, so two swapped names would route keyword arguments to the
// wrong parameters. The options parameter has no name in this list and is left to def_full_solve.
void bind_jointlock_hp_artifact_solve(py::module_& m) {
  def_full_solve<&solve_jointlock_hp>(
      m, "jointlock_hp_artifact_solve", py::arg("axes"), py::arg("t_left"), py::arg("t_right"),
      py::arg("types"), py::arg("lock_idx"), py::arg("q_lock"), py::arg("t_u"),
      py::arg("t_w_pre"), py::arg("dh_a"), py::arg("dh_l"), py::arg("dh_d"),
      py::arg("theta_offset"), py::arg("t_pre_inv"), py::arg("t_post_inv"),
      py::arg("t_z_neg_d1"), py::arg("t_joint6_offset_inv"), py::arg("right_pv"),
      py::arg("drop_idx"), py::arg("sub_axes"), py::arg("sub_t_left"), py::arg("sub_t_right"),
      py::arg("sub_types"), py::arg("lo"), py::arg("hi"), py::arg("has_limits"),
      py::arg("target"));
}

// The same positional rule holds here. The nine tensor names from p_sin to q_coeff stand for
// Python lists of 16 entries, whereas the other per-lock inputs are single stacked arrays.
void bind_jointlock_rr_artifact_solve(py::module_& m) {
  def_full_solve<&solve_jointlock_rr>(
      m, "jointlock_rr_artifact_solve", py::arg("axes"), py::arg("t_left"), py::arg("t_right"),
      py::arg("types"), py::arg("lock_idx"), py::arg("q_lock"), py::arg("alpha"), py::arg("a"),
      py::arg("d"), py::arg("theta_offset"), py::arg("t_pre_inv"), py::arg("t_post_inv"),
      py::arg("linearity_joint"), py::arg("left_bilinear"), py::arg("right_bilinear"),
      py::arg("drop_joint"), py::arg("p_sin"), py::arg("p_cos"), py::arg("mono_factors"),
      py::arg("po_rc"), py::arg("po_mono"), py::arg("po_coeff"), py::arg("q_rc"),
      py::arg("q_mono"), py::arg("q_coeff"), py::arg("lo"), py::arg("hi"),
      py::arg("has_limits"), py::arg("target"));
}

}  // namespace vemo_py
