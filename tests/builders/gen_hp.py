"""Writes hp.txt: Husty-Pfurner arms for the C++ tests and benchmarks.

Per arm k the records armK_<field>: the chain (axes, t_left, t_right) and
the solver constants (t_u, t_w_pre as (4, 8, 2), dh_a, dh_l, dh_d,
theta_offset, t_pre_inv, t_post_inv, t_z_neg_d1, t_joint6_offset_inv, rpv).
Arms 0..5 are general (right parametric joint 6 for even k, joint 4 for
odd k); arm 6 has a twist of pi after joint 2 and arm 7 one after joint 4;
arm 8 is the industrial offset-wrist layout (parallel joints 2 and 3) and
arm 9 a general arm with a spherical wrist (axes 4, 5, 6 meet)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from builders.fixture_io import out_dir, write_fixture  # noqa: E402
from builders.hp import (HpArm, arm_records, industrial_offset_wrist, random_arm,  # noqa: E402
                         spherical_wrist_arm)

import numpy as np  # noqa: E402


def arms():
    rng = np.random.default_rng(20261215)
    out = [random_arm(rng, k % 2, frames=k >= 2) for k in range(6)]
    # Twist pi on the first joint of the left and of the right 2R chain.
    alpha = [0.7, np.pi, -1.1, 0.9, 1.3, 0.4]
    out.append(HpArm(alpha, [0.1, 0.3, 0.25, 0.05, 0.2, 0.1], [0.2, 0.1, -0.15, 0.3, 0.1, 0.1],
                     [0.1, -0.2, 0.3, 0.0, 0.5, -0.4], right_parametric_var=0))
    alpha = [0.7, 1.2, -1.1, np.pi, 1.3, 0.4]
    out.append(HpArm(alpha, [0.1, 0.3, 0.25, 0.05, 0.2, 0.1], [0.2, 0.1, -0.15, 0.3, 0.1, 0.1],
                     [0.1, -0.2, 0.3, 0.0, 0.5, -0.4], right_parametric_var=0))
    out.append(industrial_offset_wrist(0))
    out.append(spherical_wrist_arm(np.random.default_rng(20261216), 0))
    return out


def main():
    recs = []
    all_arms = arms()
    for k, arm in enumerate(all_arms):
        recs += arm_records(f"arm{k}_", arm)
    recs.append(("n_arms", [len(all_arms)]))
    write_fixture(os.path.join(out_dir(), "hp.txt"), recs)


if __name__ == "__main__":
    main()
