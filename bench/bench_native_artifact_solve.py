"""Time of one native_artifact_solve call from Python per pose, for both
closed-form families, with and without limits and seed, and for a target
100 m out of reach, which the solve turns away at once: that row is the
call's own cost (argument checks and result arrays). Times are this
process's CPU time, best of several passes, so that a loaded machine
disturbs them less."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _vemo_native as native  # noqa: E402
from arms import industrial, ur_like  # noqa: E402


def run(family, arm, with_limits, with_seed, far=False, n=400, passes=7):
    rng = np.random.default_rng(0)
    qs = rng.uniform(-2.5, 2.5, (n, 6))
    targets = [arm.fk(q) for q in qs]
    if far:
        for T in targets:
            T[:3, 3] += 100.0
    seeds = [q + 0.05 for q in qs]
    lo = np.array([-2 * np.pi] + [-3.0] * 5)
    hi = -lo
    has = np.ones(6, np.int32) if with_limits else np.zeros(6, np.int32)
    args = arm.args()
    best = float("inf")
    for _ in range(passes):
        start = time.process_time()
        for q_seed, T in zip(seeds, targets):
            native.native_artifact_solve(family, *args, lo, hi, has, T,
                                         respect_limits=with_limits, has_seed=with_seed,
                                         q_seed=q_seed)
        best = min(best, (time.process_time() - start) / n * 1e6)
    return best


def main():
    for name, family, arm in [("three-parallel", "vemo.three_parallel", ur_like()),
                              ("spherical", "vemo.spherical_two_parallel", industrial())]:
        for lim in (False, True):
            for seed in (False, True):
                us = run(family, arm, lim, seed)
                print(f"native_artifact_solve {name:15s} limits={lim!s:5s} seed={seed!s:5s}"
                      f" {us:8.2f} us/call")
        us = run(family, arm, True, True, far=True)
        print(f"native_artifact_solve {name:15s} out of reach             {us:8.2f} us/call")


if __name__ == "__main__":
    main()
