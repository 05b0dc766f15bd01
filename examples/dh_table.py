"""A UR5e given by its standard DH table: the closed form alone and the full
solve with limits and a seed.

Each DH row (d, a, alpha) is the link transform Rz(q) Tz(d) Tx(a) Rx(alpha):
the joint turns about its own z axis, and the rest of the row goes into that
joint's t_right. The library reads any chain of rigid fixed transforms, so
this is all the conversion a DH table needs.
"""

import numpy as np

import vemo


def link(d, a, alpha):
    ca, sa = np.cos(alpha), np.sin(alpha)
    return np.array([[1, 0, 0, a], [0, ca, -sa, 0], [0, sa, ca, d], [0, 0, 0, 1.0]])


def rz(q):
    c, s = np.cos(q), np.sin(q)
    return np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])


dh = [(0.1625, 0, np.pi / 2), (0, -0.425, 0), (0, -0.3922, 0),
      (0.1333, 0, np.pi / 2), (0.0997, 0, -np.pi / 2), (0.0996, 0, 0)]
axes = np.tile([0.0, 0.0, 1.0], (6, 1))
t_left = np.repeat(np.eye(4)[None], 6, axis=0)
t_right = np.stack([link(*row) for row in dh])
types = np.zeros(6, np.int32)


def fk(q):
    T = np.eye(4)
    for x, row in zip(q, dh):
        T = T @ rz(x) @ link(*row)
    return T


def report(title, qs, target):
    worst = max((np.linalg.norm(fk(q) - target) for q in qs), default=np.inf)
    print(f"{title}: {len(qs)} solution{'' if len(qs) == 1 else 's'}, worst pose error {worst:.1e}")


target = fk([0.5, -1.1, 1.3, -0.9, 1.2, 0.4])

# The closed form alone: no limits, no continuum sliding, no finalisation.
qs, resids, is_ls = vemo.three_parallel_solve(axes, t_left, t_right, types, target)
report("UR5e closed form", qs, target)

# The full solve: limits of +-2 pi on every joint (each spans two turns, so
# every solution comes back once per in-limit winding unless capped), the
# four solutions nearest the seed, nearest first.
lo, hi, has_limits = np.full(6, -2 * np.pi), np.full(6, 2 * np.pi), np.ones(6, np.int32)
seed = np.array([0.5, -1.0, 1.2, -1.0, 1.0, 0.5])
qs, resids, refined = vemo.native_artifact_solve(
    "vemo.three_parallel", axes, t_left, t_right, types, lo, hi, has_limits, target,
    respect_limits=1, has_seed=True, q_seed=seed, max_solutions=4)
report("UR5e full solve, four nearest the seed", qs, target)
print(np.array2string(qs, precision=3, suppress_small=True))
