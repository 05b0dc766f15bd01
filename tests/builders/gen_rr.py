"""Writes rr_arms.txt: Raghavan-Roth arms from builders.rr (chain, constants
and coefficient tensor of each) for the C++ tests and benchmarks. Arm k is
stored under the prefix `armK_`; the arms of SPECIAL_ARMS under their
name and an underscore."""

import os
import sys

# The fits are small; threaded BLAS only adds contention on a busy machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from builders.fixture_io import out_dir, write_fixture  # noqa: E402
from builders.rr import ARM_SET, SPECIAL_ARMS, arm_records  # noqa: E402


def main():
    records = []
    for k, (_, arm) in enumerate(ARM_SET()):
        records += arm_records(f"arm{k}_", arm)
    records.append(("count", [len(ARM_SET())]))
    for name, arm in SPECIAL_ARMS():
        records += arm_records(name + "_", arm)
    write_fixture(os.path.join(out_dir(), "rr_arms.txt"), records)


if __name__ == "__main__":
    main()
