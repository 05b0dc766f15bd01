"""Time of one spherical_shoulder_artifact_solve call from Python per pose,
plain and polished, with and without limits, on both builder arms: without a
seed, with a seed next to the generating configuration (every solution,
nearest first) and with that seed asking for one solution (the seeded
shortcut)."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _vemo_native as native  # noqa: E402
from builders.spherical_shoulder import ARMS, coef_of  # noqa: E402

# seed mode -> (has_seed, max_solutions)
SEED_MODES = {"none": (False, -1), "seeded": (True, -1), "seeded top-1": (True, 1)}


def run(arm, polished, with_limits, seed_mode, n=40):
    rng = np.random.default_rng(0)
    qs = rng.uniform(-2.5, 2.5, (n, 7))
    seeds = qs + rng.uniform(-0.05, 0.05, qs.shape)
    targets = [arm.fk(q) for q in qs]
    coef = coef_of(arm)
    lo = np.full(7, -2 * np.pi)
    hi = -lo
    has = np.ones(7, np.int32) if with_limits else np.zeros(7, np.int32)
    has_seed, max_solutions = SEED_MODES[seed_mode]
    start = time.perf_counter()
    for seed, T in zip(seeds, targets):
        native.spherical_shoulder_artifact_solve(*arm.chain(), coef, lo, hi, has, T,
                                                 respect_limits=with_limits,
                                                 has_seed=has_seed, q_seed=seed,
                                                 max_solutions=max_solutions,
                                                 polished=polished)
    return (time.perf_counter() - start) / n * 1e6


def main():
    for name, make in ARMS.items():
        for polished in (False, True):
            for lim in (False, True):
                for seed_mode in SEED_MODES:
                    us = run(make(), polished, lim, seed_mode)
                    print(f"spherical_shoulder_artifact_solve {name:15s} polished={polished!s:5s}"
                          f" limits={lim!s:5s} seed={seed_mode:12s} {us:9.1f} us/call")


if __name__ == "__main__":
    main()
