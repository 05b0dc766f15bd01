"""Time of one spherical_shoulder_artifact_solve call from Python per pose,
plain and polished, with and without limits, on both builder arms."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _vemo_native as native  # noqa: E402
from builders.spherical_shoulder import ARMS, coef_of  # noqa: E402


def run(arm, polished, with_limits, n=40):
    rng = np.random.default_rng(0)
    qs = rng.uniform(-2.5, 2.5, (n, 7))
    targets = [arm.fk(q) for q in qs]
    coef = coef_of(arm)
    lo = np.full(7, -2 * np.pi)
    hi = -lo
    has = np.ones(7, np.int32) if with_limits else np.zeros(7, np.int32)
    start = time.perf_counter()
    for q, T in zip(qs, targets):
        native.spherical_shoulder_artifact_solve(*arm.chain(), coef, lo, hi, has, T,
                                                 respect_limits=with_limits, q_seed=q,
                                                 polished=polished)
    return (time.perf_counter() - start) / n * 1e6


def main():
    for name, make in ARMS.items():
        for polished in (False, True):
            for lim in (False, True):
                us = run(make(), polished, lim)
                print(f"spherical_shoulder_artifact_solve {name:15s} polished={polished!s:5s}"
                      f" limits={lim!s:5s} {us:9.1f} us/call")


if __name__ == "__main__":
    main()
