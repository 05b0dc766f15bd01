// The eigenvalue solves of the companion matrices (vemo_cpp/quartic.hpp) are
// the heaviest code that nearly every area file of the module instantiates:
// about half of such a file's front-end time. The build includes this header
// first in every file of the module, so that each file only calls them;
// eigen_instances.cpp instantiates them once. The library itself stays
// header-only: nothing under cpp/include includes this.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace vemo_py_instances {
// The companions of degree at most 6 (on the stack) and of any degree.
using CompanionUpTo6 = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
using CompanionAny = Eigen::MatrixXd;
}  // namespace vemo_py_instances

#define VEMO_PY_EIGEN_SOLVER_COMPUTE(M) \
  template Eigen::EigenSolver<M>& Eigen::EigenSolver<M>::compute<M>( \
      const Eigen::EigenBase<M>&, bool);

// Declarations only: every file calls the one instance. eigen_instances.cpp
// sees them too (the build puts this header first), and its definitions
// follow them, as the language requires.
extern VEMO_PY_EIGEN_SOLVER_COMPUTE(vemo_py_instances::CompanionUpTo6)
extern VEMO_PY_EIGEN_SOLVER_COMPUTE(vemo_py_instances::CompanionAny)
