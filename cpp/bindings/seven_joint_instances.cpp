// The one instantiation of the seven-joint finalisation and polish that
// seven_joint_instances.hpp declares.
#include "seven_joint_instances.hpp"

VEMO_PY_FINALIZE_SOLUTIONS(7)
VEMO_PY_RESCUE_POLISH(7)
