"""Shoulder-elbow-wrist (SRS) arms and the SrsConsts that describe them.

Each arm is a seven-joint chain of revolute joints: three shoulder axes
through the shoulder pivot S, an elbow axis through the elbow point E, three
wrist axes through the wrist centre W, and one fixed tool transform after the
last joint whose rotation is `r_post_wrist`. Every other fixed transform is a
pure translation. `verify` checks the constants against forward kinematics of
random configurations."""

import numpy as np

from arms import Arm, rot, trans


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


class SrsArm:
    """A chain (`arm`, an arms.Arm) and its SrsConsts fields."""

    def __init__(self, arm, l_se, l_ew, ee_offset, shoulder_pivot, r_post_wrist, elbow_index,
                 upper_home, forearm_home):
        self.arm = arm
        self.l_se = float(l_se)
        self.l_ew = float(l_ew)
        self.ee_offset = np.asarray(ee_offset, float)
        self.shoulder_pivot = np.asarray(shoulder_pivot, float)
        self.r_post_wrist = np.asarray(r_post_wrist, float)
        self.elbow_index = int(elbow_index)
        self.upper_home = np.asarray(upper_home, float)
        self.forearm_home = np.asarray(forearm_home, float)

    def fk(self, q):
        return self.arm.fk(q)

    def canonical_args(self):
        """Arm arguments of srs_canonical_solve, after the chain."""
        return (self.l_se, self.l_ew, self.ee_offset, self.shoulder_pivot, self.r_post_wrist)

    def srs_args(self):
        """Arm arguments of the other SRS entry points, after the chain."""
        return self.canonical_args() + (self.elbow_index, self.upper_home, self.forearm_home)

    def joint_origins(self, q):
        """Origin of the frame in which each joint turns, for configuration q."""
        T = np.eye(4)
        out = []
        for a, tl, tr, x in zip(self.arm.axes, self.arm.t_left, self.arm.t_right, q):
            T = T @ tl
            out.append(T[:3, 3].copy())
            M = np.eye(4)
            M[:3, :3] = rot(a, x)
            T = T @ M @ tr
        return np.array(out)

    def elbow_point(self, q):
        return self.joint_origins(q)[self.elbow_index]

    def wrist_centre(self, T):
        """Wrist centre of a target pose."""
        return T[:3, 3] - T[:3, :3] @ self.ee_offset

    def swivel_angle(self, q):
        """Swivel angle of configuration q: angle of its elbow point about the
        shoulder-wrist axis, measured in the basis of the swivel circle
        (first vector from the base z axis, or x when the axis is near z)."""
        S = self.shoulder_pivot
        W = self.wrist_centre(self.fk(q))
        u = unit(W - S)
        r = np.array([1.0, 0, 0]) if abs(u[2]) >= 0.99 else np.array([0, 0, 1.0])
        p1 = unit(r - (r @ u) * u)
        p2 = np.cross(u, p1)
        e = self.elbow_point(q) - S
        return float(np.arctan2(e @ p2, e @ p1))


def chain(shoulder_pivot, upper, forearm, axes, tool):
    """Joints 0-2 at the shoulder pivot, 3 at the elbow (pivot + upper), 4-6
    at the wrist centre (elbow + forearm); `tool` is the fixed transform
    after joint 6."""
    t_left = np.stack([trans(*shoulder_pivot), np.eye(4), np.eye(4), trans(*upper),
                       trans(*forearm), np.eye(4), np.eye(4)])
    t_right = np.repeat(np.eye(4)[None], 7, axis=0)
    t_right[6] = tool
    return Arm([unit(a) for a in axes], t_left, t_right)


def tool_transform(r_post, offset):
    T = trans(*offset)
    T[:3, :3] = r_post
    return T


def canonical(shoulder=0.34, l_se=0.40, l_ew=0.40, flange=(0.0, 0.0, 0.126), r_post=None):
    """Canonical SRS arm: Z-Y-Z shoulder at (0, 0, shoulder), upper arm along
    +z, elbow about y, Z-Y-Z wrist; `flange` is the tool offset in the frame
    after the last joint and `r_post` the tool rotation."""
    r_post = np.eye(3) if r_post is None else np.asarray(r_post, float)
    flange = np.asarray(flange, float)
    S = np.array([0.0, 0.0, shoulder])
    upper, forearm = np.array([0.0, 0.0, l_se]), np.array([0.0, 0.0, l_ew])
    z, y = [0, 0, 1], [0, 1, 0]
    arm = chain(S, upper, forearm, [z, y, z, y, z, y, z], tool_transform(r_post, flange))
    # Tool point minus W is R7 * flange = R_target * r_post^T * flange.
    return SrsArm(arm, l_se, l_ew, r_post.T @ flange, S, r_post, 3, upper, forearm)


def iiwa():
    """A 0.34/0.40/0.40/0.126 arm with the tool along the last axis."""
    return canonical()


def tooled():
    """Unequal links (so the reach annulus has an inner radius), a rotated
    tool and an offset that is not along the last axis."""
    r_post = rot([1, 1, 0], 0.7) @ rot([0, 0, 1], 0.3)
    return canonical(shoulder=0.3, l_se=0.42, l_ew=0.37, flange=(0.03, -0.02, 0.15),
                     r_post=r_post)


def general():
    """Shoulder and wrist axes that are neither Z-Y-Z nor coplanar (each
    middle axis perpendicular to its neighbours, so every orientation is
    reached), an elbow bent at zero angles whose axis is normal to both
    links, and a rotated tool with an offset."""
    S = np.array([0.02, -0.03, 0.30])
    upper = np.array([0.04, 0.02, 0.40])
    forearm = np.array([-0.05, 0.03, 0.36])
    Fs = rot([0.3, -0.2, 1.0], 0.4) @ rot([1, 0, 0], 0.15)
    Fw = rot([-0.1, 0.4, 1.0], -0.6) @ rot([0, 1, 0], 0.2)
    shoulder_axes = [Fs @ [0, 0, 1], Fs @ [0, 1, 0], Fs @ unit([1, 0, 0.5])]
    wrist_axes = [Fw @ [0, 0, 1], Fw @ [1, 0, 0], Fw @ unit([0, 0.6, 1])]
    elbow_axis = unit(np.cross(upper, forearm))
    r_post = rot([0.3, 0.5, 0.8], 0.9)
    flange = np.array([0.01, 0.02, 0.11])
    arm = chain(S, upper, forearm, shoulder_axes + [elbow_axis] + wrist_axes,
                tool_transform(r_post, flange))
    return SrsArm(arm, np.linalg.norm(upper), np.linalg.norm(forearm), r_post.T @ flange, S,
                  r_post, 3, upper, forearm)


ARMS = {"iiwa": iiwa, "tooled": tooled, "general": general}


def verify(srs, rng=None, trials=20, tol=1e-12):
    """Asserts that the SrsConsts describe the chain: the chain convention,
    the pivot, the link lengths, the tool offset and rotation and the home
    vectors, at random configurations."""
    rng = np.random.default_rng(0) if rng is None else rng
    a = srs.arm
    assert np.all(a.types == 0)
    for tl in a.t_left:
        assert np.allclose(tl[:3, :3], np.eye(3), atol=tol)
    for tr in a.t_right[:6]:
        assert np.allclose(tr[:3, :3], np.eye(3), atol=tol)
    assert np.allclose(a.t_right[6][:3, :3], srs.r_post_wrist, atol=tol)
    assert np.allclose(srs.r_post_wrist @ srs.r_post_wrist.T, np.eye(3), atol=tol)
    o0 = srs.joint_origins(np.zeros(7))
    assert np.allclose(o0[srs.elbow_index] - o0[0], srs.upper_home, atol=tol)
    assert np.allclose(o0[4] - o0[srs.elbow_index], srs.forearm_home, atol=tol)
    for _ in range(trials):
        q = rng.uniform(-np.pi, np.pi, 7)
        o = srs.joint_origins(q)
        T = srs.fk(q)
        for i in range(3):
            assert np.allclose(o[i], srs.shoulder_pivot, atol=tol)
        for i in (5, 6):
            assert np.allclose(o[i], o[4], atol=tol)
        E, W = o[srs.elbow_index], o[4]
        assert abs(np.linalg.norm(E - srs.shoulder_pivot) - srs.l_se) <= tol
        assert abs(np.linalg.norm(W - E) - srs.l_ew) <= tol
        assert np.allclose(srs.wrist_centre(T), W, atol=tol)
    return srs


def fixture_records(name, srs):
    """Fixture records `name.field` of one arm."""
    a = srs.arm
    return [(f"{name}.axes", a.axes), (f"{name}.t_left", a.t_left),
            (f"{name}.t_right", a.t_right), (f"{name}.l_se", srs.l_se),
            (f"{name}.l_ew", srs.l_ew), (f"{name}.ee_offset", srs.ee_offset),
            (f"{name}.shoulder_pivot", srs.shoulder_pivot),
            (f"{name}.r_post_wrist", srs.r_post_wrist),
            (f"{name}.elbow_index", srs.elbow_index), (f"{name}.upper_home", srs.upper_home),
            (f"{name}.forearm_home", srs.forearm_home)]


def skewed():
    """A canonical arm whose middle shoulder axis leans 0.3 rad out of the
    plane normal to the other two: the shoulder cannot make every rotation,
    so parts of the swivel circle have no solution. Not among ARMS (the
    closed forms presume perpendicular axes)."""
    S = np.array([0.0, 0.0, 0.34])
    upper, forearm = np.array([0.0, 0.0, 0.40]), np.array([0.0, 0.0, 0.40])
    z, y = [0, 0, 1], [0, 1, 0]
    lean = [0.0, np.cos(0.3), np.sin(0.3)]
    flange = np.array([0.0, 0.0, 0.126])
    arm = chain(S, upper, forearm, [z, lean, z, y, z, y, z], tool_transform(np.eye(3), flange))
    return SrsArm(arm, 0.40, 0.40, flange, S, np.eye(3), 3, upper, forearm)
