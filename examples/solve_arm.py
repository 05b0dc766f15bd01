"""Forward kinematics of a sample arm through the native module.

The arm is a UR-like six-joint arm in product-of-exponentials form: every
fixed transform is a pure translation.
"""

import numpy as np

import vemo


def ur_like_arm():
    axes = np.array([[0, 0, 1], [0, 1, 0], [0, 1, 0], [0, 1, 0], [0, 0, -1], [0, 1, 0]], float)
    offsets = [(0, 0, 0.1625), (0, 0.138, 0), (0.425, -0.131, 0), (0.392, 0, 0),
               (0, 0.127, 0), (0, 0, -0.1)]
    t_left = np.repeat(np.eye(4)[None], 6, axis=0)
    for i, off in enumerate(offsets):
        t_left[i, :3, 3] = off
    t_right = np.repeat(np.eye(4)[None], 6, axis=0)
    t_right[5, :3, 3] = (0, 0.1, 0)
    return axes, t_left, t_right


def rot(axis, angle):
    axis = np.asarray(axis, float)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def fk(axes, t_left, t_right, q):
    T = np.eye(4)
    for a, tl, tr, x in zip(axes, t_left, t_right, q):
        M = np.eye(4)
        M[:3, :3] = rot(a / np.linalg.norm(a), x)
        T = T @ tl @ M @ tr
    return T


def main():
    print(vemo.native.__doc__)
    print("Eigen", vemo.eigen_version)
    axes, t_left, t_right = ur_like_arm()
    q = np.array([0.3, -1.2, 1.1, -0.5, 0.8, 0.2])
    np.set_printoptions(precision=6, suppress=True)
    print("joint values:", q)
    print("tool pose:")
    print(fk(axes, t_left, t_right, q))


if __name__ == "__main__":
    main()
