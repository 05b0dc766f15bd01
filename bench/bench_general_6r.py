"""Time of one general_6r_tensor_artifact_solve call from Python per pose, on
arms of the test-side equation builder, with and without limits."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _vemo_native as native  # noqa: E402
from arms import Arm  # noqa: E402
from builders.rr import offset_wrist_arm, random_arm  # noqa: E402

CONSTS = ("alpha", "a", "d", "theta_offset", "t_pre_inv", "t_post_inv", "linearity_joint",
          "left_bilinear", "right_bilinear", "drop_joint")
TENSOR = ("p_sin", "p_cos", "mono_factors", "po_rc", "po_mono", "po_coeff", "q_rc", "q_mono",
          "q_coeff")


def run(arm, with_limits, n=200):
    a = arm.args()
    chain = [a[k] for k in ("axes", "t_left", "t_right", "types")]
    rest = [a[k] for k in CONSTS + TENSOR]
    fk = Arm(*chain).fk
    rng = np.random.default_rng(0)
    qs = rng.uniform(-2.5, 2.5, (n, 6))
    targets = [fk(q) for q in qs]
    lo = np.full(6, -3.0)
    hi = -lo
    has = np.ones(6, np.int32) if with_limits else np.zeros(6, np.int32)
    start = time.perf_counter()
    for T in targets:
        native.general_6r_tensor_artifact_solve(*chain, lo, hi, has, *rest, T, int(with_limits),
                                                False, np.zeros(6), "wrap_linf", False, 0.0, -1,
                                                True, 15)
    return (time.perf_counter() - start) / n * 1e6


def main():
    for name, arm in [("random general arm", random_arm(1)), ("offset wrist", offset_wrist_arm())]:
        for lim in (False, True):
            us = run(arm, lim)
            print(f"general_6r_tensor_artifact_solve {name:18s} limits={lim!s:5s} {us:8.1f} us/call")


if __name__ == "__main__":
    main()
