// The spherical-shoulder coefficient argument of the module: a (3, 48) array
// copied element by element, without a finiteness test.
#pragma once

#include "convert.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"

namespace vemo_py {

inline vemo::SphericalShoulderConsts make_sh_consts(const F64Array& coef) {
  const auto a = view<2>(coef, {3, 48}, "coef");
  vemo::SphericalShoulderConsts sh;
  for (py::ssize_t r = 0; r < 3; ++r) {
    for (py::ssize_t k = 0; k < 48; ++k) sh.coef(r, k) = a(r, k);
  }
  return sh;
}

}  // namespace vemo_py
