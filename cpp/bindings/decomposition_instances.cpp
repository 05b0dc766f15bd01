// The one instantiation of the decompositions that
// decomposition_instances.hpp declares for the test files, but for the
// general six-joint solve's (decomposition_instances_solvers.cpp).
#include "decomposition_instances.hpp"

VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian6)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian7)
VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Normal7)
VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Jacobian6)
VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Normal7)
VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(vemo_py_instances::Pencil)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::System10)
VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::System10)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Basis4x8)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Basis4)
VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::CompanionUpTo6)
VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::RowCompanion)
