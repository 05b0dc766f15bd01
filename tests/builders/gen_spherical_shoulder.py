"""Writes spherical_shoulder.txt: for each test arm NAME, its chain (NAME_axes,
NAME_offsets, NAME_tool) and its coefficient matrix NAME_coef, each checked
against forward kinematics before it is written."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from builders.fixture_io import out_dir, write_fixture  # noqa: E402
from builders.spherical_shoulder import ARMS, coef_of, verify  # noqa: E402

import numpy as np  # noqa: E402


def main():
    records = []
    for name, make in ARMS.items():
        arm = make()
        coef = coef_of(arm)
        err = verify(arm, coef, np.random.default_rng(7))
        if not err <= 1e-12:
            raise SystemExit(f"{name}: reversed chain misses fk^-1 by {err}")
        records += [(f"{name}_axes", arm.axes), (f"{name}_offsets", arm.offsets),
                    (f"{name}_tool", arm.tool), (f"{name}_coef", coef)]
    write_fixture(os.path.join(out_dir(), "spherical_shoulder.txt"), records)


if __name__ == "__main__":
    main()
