// The full solves' common part, written once: the common options as the
// call passes them, the conversion of limits, options and target that
// follows each solve's own arguments, and the registration that appends the
// options to a solve's own arguments and turns its solutions into the result
// tuple.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert.hpp"

namespace vemo_py {

// The ten common options in the order the entry points take them; the SRS
// and spherical-shoulder solves take `polished` before `enumerate_windings`.
inline constexpr std::array<const char*, 10> kOptionNames = {
    "respect_limits", "has_seed", "q_seed", "seed_metric", "has_seed_tolerance",
    "seed_tolerance", "max_solutions", "allow_rescue", "refinement_max_iters",
    "enumerate_windings"};

// The options as the call passed them; q_seed and seed_metric refer to the
// call's arguments. polished is false where the entry point has no such
// option.
struct FullSolveOptions {
  int respect_limits;
  bool has_seed;
  const F64Array& q_seed;
  const std::string& seed_metric;
  bool has_seed_tolerance;
  double seed_tolerance;
  int max_solutions;
  bool allow_rescue;
  int refinement_max_iters;
  bool polished;
  bool enumerate_windings;
};

// What a full solve converts after its family's own arguments.
template <int N>
struct FullSolveInputs {
  vemo::JointLimits<N> lim;
  vemo::ArtifactParams<N> p;
  vemo::Pose T;
};

// Limits, options and target, checked in that order.
template <int N>
FullSolveInputs<N> full_solve_inputs(const FullSolveOptions& o, const F64Array& lo,
                                     const F64Array& hi, const I32Array& has_limits,
                                     const F64Array& target) {
  // A braced list is evaluated left to right.
  return FullSolveInputs<N>{
      make_limits<N>(lo, hi, has_limits),
      make_params<N>(o.respect_limits, o.has_seed, o.q_seed, o.seed_metric,
                     o.has_seed_tolerance, o.seed_tolerance, o.max_solutions, o.allow_rescue,
                     o.refinement_max_iters, o.enumerate_windings),
      make_pose(target)};
}

// How an entry point takes the options: all with their defaults (q_seed has
// none), the same with `polished` (default False) before
// `enumerate_windings`, or all required but `enumerate_windings`.
enum class Options { Defaults, DefaultsPolished, Required };

namespace full_solve_detail {

template <std::size_t... I>
auto required_options(std::index_sequence<I...>) {
  return std::make_tuple(py::arg(kOptionNames[I])..., py::arg("enumerate_windings") = true);
}

template <Options Kind>
auto option_args() {
  if constexpr (Kind == Options::Required) {
    return required_options(std::make_index_sequence<kOptionNames.size() - 1>());
  } else {
    auto lead = std::make_tuple(
        py::arg("respect_limits") = true, py::arg("has_seed") = false, py::arg("q_seed"),
        py::arg("seed_metric") = "wrap_linf", py::arg("has_seed_tolerance") = false,
        py::arg("seed_tolerance") = 0.0, py::arg("max_solutions") = -1,
        py::arg("allow_rescue") = true, py::arg("refinement_max_iters") = 15);
    if constexpr (Kind == Options::DefaultsPolished) {
      return std::tuple_cat(std::move(lead), std::make_tuple(py::arg("polished") = false),
                            std::make_tuple(py::arg("enumerate_windings") = true));
    } else {
      return std::tuple_cat(std::move(lead),
                            std::make_tuple(py::arg("enumerate_windings") = true));
    }
  }
}

template <typename... T>
struct Types {};

// The C++ types of the options as the entry point takes them: up to
// refinement_max_iters, then polished where there is one, then
// enumerate_windings.
using LeadOptionTypes = Types<int, bool, const F64Array&, const std::string&, bool, double, int,
                              bool, int>;
template <Options Kind, typename... Lead>
auto option_types(Types<Lead...>) {
  if constexpr (Kind == Options::DefaultsPolished) {
    return Types<Lead..., bool, bool>{};
  } else {
    return Types<Lead..., bool>{};
  }
}

// The options struct from the option values in entry-point order.
template <typename... T>
FullSolveOptions options_of(const std::tuple<T...>& v) {
  constexpr std::size_t kLast = sizeof...(T) - 1;
  bool polished = false;
  if constexpr (sizeof...(T) == kOptionNames.size() + 1) polished = std::get<9>(v);
  return FullSolveOptions{std::get<0>(v), std::get<1>(v), std::get<2>(v), std::get<3>(v),
                          std::get<4>(v), std::get<5>(v), std::get<6>(v), std::get<7>(v),
                          std::get<8>(v), polished,       std::get<kLast>(v)};
}

// The registered function: lead... and then the options, calling
// Solve(options, lead...) and returning the result tuple.
template <auto Solve, int N, typename... Lead, typename... Opt>
auto registered(Types<Lead...>, Types<Opt...>) {
  return [](Lead... lead, Opt... opt) {
    return make_result_tuple<N>(Solve(options_of(std::forward_as_tuple(opt...)), lead...));
  };
}

template <auto Solve, Options Kind, typename = decltype(Solve)>
struct Registrar;

template <int N, typename... Lead>
using SolveFn = std::vector<vemo::Solution<N>> (*)(const FullSolveOptions&, Lead...);

template <auto Solve, Options Kind, int N, typename... Lead>
struct Registrar<Solve, Kind, SolveFn<N, Lead...>> {
  static auto function() {
    return registered<Solve, N>(Types<Lead...>{}, option_types<Kind>(LeadOptionTypes{}));
  }
};

}  // namespace full_solve_detail

// Registers the full solve `name`: Solve(options, lead...) with its own
// arguments named by `lead` (py::arg values), then the options as `Kind`
// says; the solutions leave as make_result_tuple's tuple.
template <auto Solve, Options Kind = Options::Defaults, typename... Lead>
void def_full_solve(py::module_& m, const char* name, Lead&&... lead) {
  std::apply(
      [&](auto&&... options) {
        m.def(name, full_solve_detail::Registrar<Solve, Kind>::function(),
              std::forward<Lead>(lead)..., std::forward<decltype(options)>(options)...);
      },
      full_solve_detail::option_args<Kind>());
}

}  // namespace vemo_py
