"""Time of one native_artifact_solve call from Python per pose, for both
closed-form families, with and without limits and seed."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _vemo_native as native  # noqa: E402
from arms import industrial, ur_like  # noqa: E402


def run(family, arm, with_limits, with_seed, n=400):
    rng = np.random.default_rng(0)
    qs = rng.uniform(-2.5, 2.5, (n, 6))
    targets = [arm.fk(q) for q in qs]
    lo = np.array([-2 * np.pi] + [-3.0] * 5)
    hi = -lo
    has = np.ones(6, np.int32) if with_limits else np.zeros(6, np.int32)
    start = time.perf_counter()
    for q, T in zip(qs, targets):
        native.native_artifact_solve(family, *arm.args(), lo, hi, has, T,
                                     respect_limits=with_limits, has_seed=with_seed,
                                     q_seed=q + 0.05)
    return (time.perf_counter() - start) / n * 1e6


def main():
    for name, family, arm in [("three-parallel", "vemo.three_parallel", ur_like()),
                              ("spherical", "vemo.spherical_two_parallel", industrial())]:
        for lim in (False, True):
            for seed in (False, True):
                us = run(family, arm, lim, seed)
                print(f"native_artifact_solve {name:15s} limits={lim!s:5s} seed={seed!s:5s}"
                      f" {us:8.1f} us/call")


if __name__ == "__main__":
    main()
