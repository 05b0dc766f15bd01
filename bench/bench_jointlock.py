"""Time of one joint-lock seven-joint full solve from Python per pose, with
Raghavan-Roth and with Husty-Pfurner sub-chains, serial and under the
automatic thread cap (argument conversion included)."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _vemo_native as native  # noqa: E402
from builders.jointlock import (hp_module_args, jointlock_case, random_dh_arm,  # noqa: E402
                                rr_module_args)

NO_LIMITS = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))


def run(solve, args, targets):
    start = time.perf_counter()
    for T in targets:
        solve(*args, *NO_LIMITS, T, q_seed=np.zeros(7))
    return (time.perf_counter() - start) / len(targets) * 1e6


def main():
    rng = np.random.default_rng(3)
    arm = random_dh_arm(rng)
    case = jointlock_case(arm, 6, rng, n_samples=1)
    qs = rng.uniform(-np.pi, np.pi, (40, 7))
    qs[:, 6] = case["q_lock"][np.arange(40) % 16]
    targets = [arm.fk(q) for q in qs]
    before = native.get_max_threads()
    try:
        for cap in (1, 0):
            native.set_max_threads(cap)
            for name, solve, args in (
                    ("rr", native.jointlock_rr_artifact_solve, rr_module_args(case)),
                    ("hp", native.jointlock_hp_artifact_solve, hp_module_args(case))):
                us = run(solve, args, targets)
                print(f"jointlock_{name}_artifact_solve cap={cap} {us:9.1f} us/call")
    finally:
        native.set_max_threads(before)


if __name__ == "__main__":
    main()
