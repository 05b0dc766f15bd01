// The one instantiation of the general six-joint solve's decompositions that
// decomposition_instances.hpp declares for the test files; the others are in
// decomposition_instances.cpp, so that the two halves compile side by side.
#include "decomposition_instances.hpp"

VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(vemo_py_instances::Pencil24)
VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::Pencil24)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination14x8)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination12)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Pencil)
VEMO_PY_COL_PIV_QR_COMPUTE(vemo_py_instances::Elimination12)
VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Elimination12)
VEMO_PY_REAL_QZ_COMPUTE(vemo_py_instances::Pencil)
