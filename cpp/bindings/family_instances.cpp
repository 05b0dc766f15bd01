// The one instantiation of the general six-joint and Husty-Pfurner solves'
// decompositions that family_instances.hpp declares.
#include "family_instances.hpp"

VEMO_PY_GENERALIZED_EIGEN_SOLVER_COMPUTE(vemo_py_instances::Pencil)
VEMO_PY_EIGEN_SOLVER_COMPUTE_OF(vemo_py_instances::Companion24)
VEMO_PY_REAL_QZ_COMPUTE(vemo_py_instances::Pencil)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Pencil)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination14x8)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Elimination12)
VEMO_PY_COL_PIV_QR_COMPUTE(vemo_py_instances::Elimination12)
VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Elimination12)
VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::System10)
