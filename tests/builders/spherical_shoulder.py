"""Coefficients of spherical-shoulder seven-joint arms, derived in NumPy from
the arm's chain in product-of-exponentials form and checked against forward
kinematics.

An arm is `axes` (7, 3), `offsets` (7, 3) and a 4x4 `tool`: its pose is
Trans(o0) Rot(u0, q0) Trans(o1) Rot(u1, q1) ... Trans(o6) Rot(u6, q6) tool.
Read from the tool towards the base, the inverse pose is

  tool^-1 Rot(u6, -q6) Trans(-o6) . Rot(u5, -q5) Trans(-o5) ... Rot(u0, -q0) Trans(-o0).

With Rb = R_tool^T Rot(u6, -q6) and the rotations pushed to the right, this is
a six-joint chain Trans(p0) Rot(a0, t1) Trans(p1) ... Rot(a5, t6) Trans(tool')
Rot(r_home) with t_{j+1} = q_{5-j}, a_j = -Rb u_{5-j}, p0 the translation of
the first three factors, p_j = -Rb o_{6-j}, tool' = -Rb o0 and r_home = Rb.
Every quantity is c0 cos q6 + c1 sin q6 + c2, since Rot(u6, -q6) is.

Column layout of `coef` (3, 48): axes in 0..17, offsets in 18..35, tool in
36..38, r_home row-major in 39..47."""

import numpy as np

from arms import poe_arm, rot as _rot, trans


def _unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


class ShoulderArm:
    """A seven-joint revolute arm in product-of-exponentials form whose first
    three axes meet (offsets 1 and 2 are zero) and whose joints 4 and 5
    intersect (offset 5 is zero)."""

    def __init__(self, axes, offsets, tool):
        self.axes = np.array([_unit(a) for a in axes])
        self.offsets = np.asarray(offsets, float)
        self.tool = np.asarray(tool, float)
        assert self.axes.shape == (7, 3) and self.offsets.shape == (7, 3)
        for i in (1, 2, 5):
            assert not np.any(self.offsets[i]), f"offset {i} must be zero"

        self.arm = poe_arm(self.axes, self.offsets, self.tool)

    def chain(self):
        """axes, t_left, t_right, types as the module's chain arguments."""
        return self.arm.args()

    def fk(self, q):
        return self.arm.fk(q)


def reversed_geometry(arm, q6):
    """The reversed six-joint geometry at free-joint angle q6, as a flat
    48-vector in the column layout of `coef`."""
    rt = arm.tool[:3, :3]
    tt = arm.tool[:3, 3]
    rb = rt.T @ _rot(arm.axes[6], -q6)
    p0 = -rt.T @ tt - rb @ arm.offsets[6]
    axes = [-rb @ arm.axes[5 - j] for j in range(6)]
    offs = [p0] + [-rb @ arm.offsets[6 - j] for j in range(1, 6)]
    tool = -rb @ arm.offsets[0]
    return np.concatenate(axes + offs + [tool, rb.ravel()])


def coef_of(arm):
    """The (3, 48) coefficient matrix: rows multiply cos q6, sin q6 and 1.
    From the three samples q6 = 0, pi/2, pi of an exact sinusoid."""
    f0 = reversed_geometry(arm, 0.0)
    f1 = reversed_geometry(arm, np.pi / 2)
    f2 = reversed_geometry(arm, np.pi)
    c2 = 0.5 * (f0 + f2)
    return np.stack([0.5 * (f0 - f2), f1 - c2, c2])


def eval_coef(coef, q6):
    """Geometry dict at q6 from a coefficient matrix (axes normalised)."""
    v = coef[0] * np.cos(q6) + coef[1] * np.sin(q6) + coef[2]
    axes = v[:18].reshape(6, 3)
    axes = np.array([a / np.linalg.norm(a) if a @ a > 0 else a for a in axes])
    return {"axes": axes, "our_p": v[18:36].reshape(6, 3), "tool": v[36:39],
            "r_home": v[39:48].reshape(3, 3)}


def reversed_fk(geom, thetas):
    """Pose of the reversed chain at reversed angles t1..t6."""
    R = np.eye(3)
    t = np.zeros(3)
    for a, p, th in zip(geom["axes"], geom["our_p"], thetas):
        t = t + R @ p
        R = R @ _rot(a, th)
    t = t + R @ geom["tool"]
    T = np.eye(4)
    T[:3, :3] = R @ geom["r_home"]
    T[:3, 3] = t
    return T


def verify(arm, coef, rng, samples=50):
    """Largest error of fk_reversed(coef at q6; q5..q0) against fk(q)^-1 over
    random joint vectors q."""
    worst = 0.0
    for _ in range(samples):
        q = rng.uniform(-np.pi, np.pi, 7)
        rev = reversed_fk(eval_coef(coef, q[6]), q[5::-1])
        worst = max(worst, float(np.linalg.norm(rev - np.linalg.inv(arm.fk(q)))))
    return worst


def spherical_wrist_arm():
    """Spherical shoulder, elbow, and joints 4, 5, 6 meeting at a wrist
    centre (an SRS arm read as a spherical-shoulder one)."""
    tool = trans(0.0, 0.0, 0.126)
    tool[:3, :3] = _rot([0, 0, 1], 0.3)
    z, y = [0, 0, 1], [0, 1, 0]
    return ShoulderArm([z, y, z, y, z, y, z],
                       [(0, 0, 0.34), (0, 0, 0), (0, 0, 0), (0, 0, 0.4), (0, 0, 0.4),
                        (0, 0, 0), (0, 0, 0)], tool)


def offset_wrist_arm():
    """Spherical shoulder, an elbow with lateral offsets, joints 4 and 5
    intersecting and the last joint offset from them on a skew axis."""
    tool = trans(0.02, 0.0, 0.1)
    tool[:3, :3] = _rot([1, 1, 0], 0.7)
    return ShoulderArm([[0, 0, 1], [0, 1, 0], [0.1, 0, 1], [0, 1, 0.1], [0, 0, 1], [0, 1, 0],
                        [1, 0, 0.2]],
                       [(0, 0, 0.3), (0, 0, 0), (0, 0, 0), (0.05, 0, 0.35), (-0.04, 0, 0.3),
                        (0, 0, 0), (0, 0.06, 0.09)], tool)


ARMS = {"spherical_wrist": spherical_wrist_arm, "offset_wrist": offset_wrist_arm}
