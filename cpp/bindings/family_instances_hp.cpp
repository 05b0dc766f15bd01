// The one instantiation of the Husty-Pfurner solve's decompositions that
// family_instances.hpp declares.
#include "family_instances.hpp"

VEMO_PY_JACOBI_SVD_COMPUTE(vemo_py_instances::System10)
VEMO_PY_FULL_PIV_LU_COMPUTE(vemo_py_instances::System10)
