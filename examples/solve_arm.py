"""Solve two six-joint arms with vemo and print every solution.

1. A UR-like arm (three parallel axes) without limits: all solutions of a
   reachable pose.
2. An industrial arm (spherical wrist, two parallel axes) with joint limits,
   one joint spanning more than a turn, and a seed: the in-limit solutions
   ordered by distance from the seed.
"""

import numpy as np

import vemo


def rot(axis, angle):
    axis = np.asarray(axis, float)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def poe_arm(axes, offsets, tool):
    """A chain in product-of-exponentials form: pure-translation t_left,
    identity t_right apart from the tool transform."""
    t_left = np.repeat(np.eye(4)[None], 6, axis=0)
    for i, off in enumerate(offsets):
        t_left[i, :3, 3] = off
    t_right = np.repeat(np.eye(4)[None], 6, axis=0)
    t_right[5] = tool
    return np.asarray(axes, float), t_left, t_right, np.zeros(6, np.int32)


def ur_like_arm():
    tool = np.eye(4)
    tool[:3, :3] = rot([1, 0, 0], -np.pi / 2)
    tool[:3, 3] = (0, 0.0996, 0)
    return poe_arm(
        [[0, 0, 1], [0, 1, 0], [0, 1, 0], [0, 1, 0], [0, 0, -1], [0, 1, 0]],
        [(0, 0, 0), (0, 0, 0.1625), (0.425, 0, 0), (0.3922, 0, 0), (0, 0.1333, 0), (0, 0, -0.0997)],
        tool,
    )


def industrial_arm():
    tool = np.eye(4)
    tool[:3, :3] = rot([0, 1, 0], np.pi / 2)
    tool[:3, 3] = (0.1, 0, 0)
    return poe_arm(
        [[0, 0, 1], [0, 1, 0], [0, 1, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0]],
        [(0, 0, 0.1), (0.15, 0, 0.35), (0, 0, 0.6), (0.3, 0, 0.12), (0.34, 0, 0), (0, 0, 0)],
        tool,
    )


def fk(arm, q):
    axes, t_left, t_right, _ = arm
    T = np.eye(4)
    for a, tl, tr, x in zip(axes, t_left, t_right, q):
        M = np.eye(4)
        M[:3, :3] = rot(a / np.linalg.norm(a), x)
        T = T @ tl @ M @ tr
    return T


def show(arm, target, title, qs, resids, marks):
    # The pose error of every solution, measured again with the NumPy forward
    # kinematics above.
    worst = max((np.linalg.norm(fk(arm, q) - target) for q in qs), default=np.inf)
    print(f"{title}: {len(qs)} solution{'' if len(qs) == 1 else 's'}, worst pose error {worst:.1e}")
    for q, r, m in zip(qs, resids, marks):
        tag = " (refined)" if m else ""
        print("  q =", np.array2string(q, precision=4, suppress_small=True, floatmode="fixed"),
              f" residual = {r:.1e}{tag}")


def main():
    print(vemo.native.__doc__, "| Eigen", vemo.eigen_version)
    no_limits = (np.zeros(6), np.zeros(6), np.zeros(6, np.int32))

    arm = ur_like_arm()
    target = fk(arm, [0.3, -1.2, 1.1, -0.5, 0.8, 0.2])
    qs, resids, marks = vemo.native_artifact_solve(
        "vemo.three_parallel", *arm, *no_limits, target, respect_limits=False,
        q_seed=np.zeros(6))
    show(arm, target, "UR-like arm, no limits", qs, resids, marks)

    arm = industrial_arm()
    target = fk(arm, [0.4, 0.3, 0.5, 0.5, 0.9, -0.7])
    lo = np.array([-2 * np.pi, -1.5, -2.5, -3.0, -2.0, -3.0])
    hi = np.array([2 * np.pi, 1.5, 2.5, 3.0, 2.0, 3.0])
    has = np.ones(6, np.int32)
    seed = np.array([0.3, 0.2, 0.0, 0.4, 1.0, -0.5])
    qs, resids, marks = vemo.native_artifact_solve(
        "vemo.spherical_two_parallel", *arm, lo, hi, has, target, respect_limits=True,
        has_seed=True, q_seed=seed, seed_metric="wrap_l2")
    show(arm, target,
         "Industrial arm, limits (joint 1 spans two turns), nearest to the seed first",
         qs, resids, marks)


if __name__ == "__main__":
    main()
