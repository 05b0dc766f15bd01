// The one instantiation of the eigenvalue solves that eigen_instances.hpp
// declares for every file of the module.
#include "eigen_instances.hpp"

VEMO_PY_EIGEN_SOLVER_COMPUTE(vemo_py_instances::CompanionUpTo6)
VEMO_PY_EIGEN_SOLVER_COMPUTE(vemo_py_instances::CompanionAny)
