"""Writes srs_arms.txt: the test-side SRS arms and their SrsConsts, each
verified against forward kinematics first."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from builders.fixture_io import out_dir, write_fixture  # noqa: E402
from builders.srs import ARMS, fixture_records, verify  # noqa: E402


def main():
    records = []
    for name, build in ARMS.items():
        records += fixture_records(name, verify(build()))
    write_fixture(os.path.join(out_dir(), "srs_arms.txt"), records)


if __name__ == "__main__":
    main()
