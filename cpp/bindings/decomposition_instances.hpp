// The decompositions that nearly every test file instantiates besides the
// companion eigenvalue solves (eigen_instances.hpp) and the family solves'
// (family_instances.hpp): the singular values of the 6 x N Jacobians, the LU
// and LDLT solves of the refinements and the charts' full-pivot solves. The
// test build includes this header first in every test file that does not
// count allocations, so that each file only calls them; the header check
// includes it after the header it checks (a declaration there still stops
// the instantiation that the end of the translation unit would do).
// decomposition_instances.cpp instantiates them once. (An installed module
// keeps its own: its refinements and finalisation inline them, and they are
// few. The module of a build folder with the tests links the tests'.) The
// library itself stays header-only: nothing under cpp/include includes this.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "family_instances.hpp"

namespace vemo_py_instances {
// Jacobians of six- and seven-joint chains and their normal matrices.
using Jacobian6 = Eigen::Matrix<double, 6, 6>;
using Jacobian7 = Eigen::Matrix<double, 6, 7>;
using Normal7 = Eigen::Matrix<double, 7, 7>;
}  // namespace vemo_py_instances

#define VEMO_PY_LDLT_COMPUTE(M) \
  template Eigen::LDLT<M>& Eigen::LDLT<M>::compute<M>(const Eigen::EigenBase<M>&);

// Declarations only, as in eigen_instances.hpp.
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian6)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian7)
extern VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
extern VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Normal7)
extern VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Jacobian6)
extern VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Normal7)
extern VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
