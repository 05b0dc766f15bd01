// The one instantiation of the decompositions that
// decomposition_instances.hpp declares for the test files.
#include "decomposition_instances.hpp"

VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian6)
VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::Jacobian7)
VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
VEMO_PY_PARTIAL_PIV_LU_COMPUTE(vemo_py_instances::Normal7)
VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Jacobian6)
VEMO_PY_LDLT_COMPUTE(vemo_py_instances::Normal7)
VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::Jacobian6)
