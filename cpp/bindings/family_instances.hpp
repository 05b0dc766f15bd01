// The decompositions of the family solves that only a few entry points and
// test files reach but that cost most of their compile time: the general
// six-joint solve's pencils, companion and eliminations, and the
// Husty-Pfurner solve's system. Every file of a g++ build of the module
// includes this header first (through the compiler's -include) and only
// calls them; family_instances.cpp instantiates them once, side by side with
// the module's unity groups. (With g++ the general six-joint group took about
// 350 CPU-s with them, 160 without, and held up the whole build; clang
// installs keep them in the groups.) The test build, and with it the module
// of a build folder with the tests, reaches it through
// decomposition_instances.hpp. The library itself stays header-only: nothing
// under cpp/include includes this.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

namespace vemo_py_instances {
// The general six-joint solve: its generalised pencils (of any size: the
// 24 x 24 fallback and those of the degenerate cases) and 24 x 24
// companion, the 14 x 8 and 12 x 12 eliminations.
using Pencil = Eigen::MatrixXd;
using Companion24 = Eigen::Matrix<double, 24, 24>;
using Elimination14x8 = Eigen::Matrix<double, 14, 8>;
using Elimination12 = Eigen::Matrix<double, 12, 12>;
// The Husty-Pfurner solve: its 10 x 10 system (its other decompositions,
// once per solve, are those of any size: the span checks' and the system's
// singular values here; the row pencil's and the sextic's eigenvalues are in
// eigen_instances.hpp).
using System10 = Eigen::Matrix<double, 10, 10>;
}  // namespace vemo_py_instances

#define VEMO_PY_JACOBI_SVD_COMPUTE(M)                                               \
  template Eigen::JacobiSVD<M, Eigen::ColPivHouseholderQRPreconditioner>&           \
  Eigen::JacobiSVD<M, Eigen::ColPivHouseholderQRPreconditioner>::compute(const M&, \
                                                                         unsigned int);
#define VEMO_PY_PARTIAL_PIV_LU_COMPUTE(M) template void Eigen::PartialPivLU<M>::compute();
#define VEMO_PY_FULL_PIV_LU_COMPUTE(M) template void Eigen::FullPivLU<M>::computeInPlace();
#define VEMO_PY_COL_PIV_QR_COMPUTE(M) template void Eigen::ColPivHouseholderQR<M>::computeInPlace();
#define VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(M)                           \
  template Eigen::EigenSolver<M>& Eigen::EigenSolver<M>::compute<M>( \
      const Eigen::EigenBase<M>&, bool);
#define VEMO_PY_REAL_QZ_COMPUTE(M) \
  template Eigen::RealQZ<M>& Eigen::RealQZ<M>::compute(const M&, const M&, bool);
#define VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(M)                                     \
  template Eigen::GeneralizedEigenSolver<M>& Eigen::GeneralizedEigenSolver<M>::compute( \
      const M&, const M&, bool);

// Declarations only, as in eigen_instances.hpp.
extern VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(vemo_py_instances::Pencil)
extern VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::Companion24)
extern VEMO_PY_REAL_QZ_COMPUTE(vemo_py_instances::Pencil)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Pencil)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination14x8)
extern VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination12)
extern VEMO_PY_COL_PIV_QR_COMPUTE(vemo_py_instances::Elimination12)
extern VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Elimination12)
extern VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::System10)
