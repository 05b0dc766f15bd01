"""Time of one srs_artifact_solve call from Python per pose: each of the four
solves (canonical or general core, plain or polished), without limits and
with limits of +-1.2 rad about the configuration behind each pose, unseeded
and seeded with that configuration (solutions ordered by distance from it);
the median of five passes over the poses."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _vemo_native as native  # noqa: E402
from builders.srs import ARMS  # noqa: E402


def run(srs, general, polished, with_limits, seeded, n=40):
    rng = np.random.default_rng(0)
    qs = rng.uniform(-np.pi, np.pi, (n, 7))
    targets = [srs.fk(q) for q in qs]
    has = np.ones(7, np.int32) if with_limits else np.zeros(7, np.int32)
    args = srs.arm.args() + srs.srs_args()
    passes = []
    for _ in range(5):
        start = time.perf_counter()
        for q, T in zip(qs, targets):
            native.srs_artifact_solve(*args, q - 1.2, q + 1.2, has, T, general_path=general,
                                      has_seed=seeded, q_seed=q if seeded else np.zeros(7),
                                      polished=polished)
        passes.append((time.perf_counter() - start) / n * 1e6)
    return float(np.median(passes))


def main():
    for name, general in (("iiwa", False), ("iiwa", True), ("general", True)):
        for polished in (False, True):
            for lim in (False, True):
                for seeded in (False, True):
                    us = run(ARMS[name](), general, polished, lim, seeded)
                    print(f"srs_artifact_solve {name:8s} general_path={general!s:5s}"
                          f" polished={polished!s:5s} limits={lim!s:5s}"
                          f" seeded={seeded!s:5s} {us:10.1f} us/call")


if __name__ == "__main__":
    main()
