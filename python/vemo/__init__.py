"""vemo: every inverse-kinematics solution of six- and seven-joint serial arms.

The package re-exports the native extension module ``_vemo_native``.
"""

import _vemo_native
from _vemo_native import *  # noqa: F401,F403

native = _vemo_native
eigen_version = _vemo_native.eigen_version
