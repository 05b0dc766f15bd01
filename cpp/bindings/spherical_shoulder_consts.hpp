// The spherical-shoulder coefficient argument of the module: a (3, 48) array
// copied element by element, and the checks that it can describe an arm
// (and, for the charts, this arm).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "convert.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"

namespace vemo_py {

namespace sh_consts_detail {
inline std::string short_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}
}  // namespace sh_consts_detail

inline vemo::SphericalShoulderConsts make_sh_consts(const F64Array& coef) {
  vemo::SphericalShoulderConsts sh;
  copy_matrix(sh.coef, view<2>(coef, {3, 48}, "coef"));
  return sh;
}

// Entries beyond this make the squared lengths and rotation products of the
// geometry overflow.
inline constexpr double kMaxShCoef = 1e150;

// Coefficients that cannot describe an arm are refused before any solving:
// non-finite entries, all zero, or entries so large that the geometry's
// products overflow.
inline void check_sh_coef(const vemo::SphericalShoulderConsts& sh) {
  double biggest = 0.0;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 48; ++k) {
      const double v = sh.coef(r, k);
      if (!convert_detail::finite(v)) throw_nonfinite("coef");
      biggest = std::max(biggest, std::abs(v));
    }
  }
  if (biggest == 0.0) throw std::invalid_argument("coef must not be all zero");
  if (biggest > kMaxShCoef) {
    throw std::invalid_argument("coef entries must be at most 1e150 in magnitude, got " +
                                sh_consts_detail::short_number(biggest));
  }
}

// The charts evaluate configurations from coef and tangents from the chain:
// coefficients of another arm are refused.
inline void check_sh_coef_matches_chain(const vemo::JointConsts<7>& c,
                                        const vemo::SphericalShoulderConsts& sh) {
  const double err = vemo::sh_detail::coef_chain_mismatch(c, sh.coef);
  if (!(err <= 1e-8)) {
    throw std::invalid_argument(
        "coef does not describe the chain: its reversed forward kinematics misses the chain's "
        "by " + sh_consts_detail::short_number(err) + " (relative)");
  }
}

}  // namespace vemo_py
