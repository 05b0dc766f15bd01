// The decompositions that nearly every test file instantiates besides the
// companion eigenvalue solves (eigen_instances.hpp): the singular values of
// the 6 x N Jacobians, the LU and LDLT solves of the refinements, and the
// generalized eigenvalues of the general six-joint solve. The test build
// includes this header first in every test file that does not count
// allocations, so that each file only calls them;
// decomposition_instances.cpp instantiates them once. (The module's unity
// groups share too few of them for one more file to pay.) The library itself
// stays header-only: nothing under cpp/include includes this.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace vemo_py_instances {
// Jacobians of six- and seven-joint chains, their normal matrices, and the
// pencils of the general six-joint solve.
using Jacobian6 = Eigen::Matrix<double, 6, 6>;
using Jacobian7 = Eigen::Matrix<double, 6, 7>;
using Normal7 = Eigen::Matrix<double, 7, 7>;
using Pencil = Eigen::MatrixXd;
}  // namespace vemo_py_instances

#define VEMO_PY_JACOBI_SVD_COMPUTE(M)                                               \
  template Eigen::JacobiSVD<M, Eigen::ColPivHouseholderQRPreconditioner>&           \
  Eigen::JacobiSVD<M, Eigen::ColPivHouseholderQRPreconditioner>::compute(const M&, \
                                                                         unsigned int);
#define VEMO_PY_PARTIAL_PIV_LU_COMPUTE(M) template void Eigen::PartialPivLU<M>::compute();
#define VEMO_PY_LDLT_COMPUTE(M) \
  template Eigen::LDLT<M>& Eigen::LDLT<M>::compute<M>(const Eigen::EigenBase<M>&);
#define VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(M)                                     \
  template Eigen::GeneralizedEigenSolver<M>& Eigen::GeneralizedEigenSolver<M>::compute( \
      const M&, const M&, bool);

// Declarations only, as in eigen_instances.hpp.
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian6)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian7)
extern VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
extern VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Normal7)
extern VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Jacobian6)
extern VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Normal7)
extern VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(vemo_py_instances::Pencil)
