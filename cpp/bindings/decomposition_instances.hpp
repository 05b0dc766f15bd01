// The decompositions that several test files instantiate besides the
// companion eigenvalue solves (eigen_instances.hpp): the singular values of
// the 6 x N Jacobians, the LU and LDLT solves of the refinements, the
// generalized eigenvalues and eliminations of the general six-joint solve,
// the Husty-Pfurner solve's systems and companions and the charts' full-pivot
// solves. Every file of the module and every test file that does not count
// allocations includes this header first, so that each only calls them; the
// header check includes it after the header it checks (a declaration there
// still stops the instantiation that the end of the translation unit would
// do). decomposition_instances.cpp and decomposition_instances_solvers.cpp
// instantiate them once per build. The library itself stays header-only:
// nothing under cpp/include includes this.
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
// The general six-joint solve: its 24 x 24 pencil and companion, the 14 x 8
// and 12 x 12 eliminations; the Husty-Pfurner solve's 10 x 10 system and
// 4 x 8 and 4 x 4 bases; the charts' 6 x 6 full-pivot solves.
using Pencil24 = Eigen::Matrix<double, 24, 24>;
using Elimination14x8 = Eigen::Matrix<double, 14, 8>;
using Elimination12 = Eigen::Matrix<double, 12, 12>;
using System10 = Eigen::Matrix<double, 10, 10>;
using Basis4x8 = Eigen::Matrix<double, 4, 8>;
using Basis4 = Eigen::Matrix4d;
// The Husty-Pfurner solve's companions: of the sextic in w, and of its row
// pencil (at most 4 * 8 + 6 * 5 = 62 rows).
using CompanionUpTo6 = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
using RowCompanion = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 62, 62>;
}  // namespace vemo_py_instances

#define VEMO_PY_JACOBI_SVD_COMPUTE(M)                                               \
  template Eigen::JacobiSVD<M, Eigen::ColPivHouseholderQRPreconditioner>&           \
  Eigen::JacobiSVD<M, Eigen::ColPivHouseholderQRPreconditioner>::compute(const M&, \
                                                                         unsigned int);
#define VEMO_PY_PARTIAL_PIV_LU_COMPUTE(M) template void Eigen::PartialPivLU<M>::compute();
#define VEMO_PY_LDLT_COMPUTE(M) \
  template Eigen::LDLT<M>& Eigen::LDLT<M>::compute<M>(const Eigen::EigenBase<M>&);
#define VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(M) \
  template Eigen::EigenSolver<M>& Eigen::EigenSolver<M>::compute<M>(const Eigen::EigenBase<M>&, bool);
#define VEMO_PY_COL_PIV_QR_COMPUTE(M) template void Eigen::ColPivHouseholderQR<M>::computeInPlace();
#define VEMO_PY_FULL_PIV_LU_COMPUTE(M) template void Eigen::FullPivLU<M>::computeInPlace();
#define VEMO_PY_REAL_QZ_COMPUTE(M) \
  template Eigen::RealQZ<M>& Eigen::RealQZ<M>::compute(const M&, const M&, bool);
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
extern VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(vemo_py_instances::Pencil24)
extern VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::Pencil24)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination14x8)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination12)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Pencil)
extern VEMO_PY_COL_PIV_QR_COMPUTE(vemo_py_instances::Elimination12)
extern VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Elimination12)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::System10)
extern VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::System10)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Basis4x8)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Basis4)
extern VEMO_PY_REAL_QZ_COMPUTE(vemo_py_instances::Pencil)
extern VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
extern VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::CompanionUpTo6)
extern VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::RowCompanion)
