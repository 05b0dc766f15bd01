"""Plain-text fixture files shared with the C++ tests (cpp/tests/fixture.hpp).

A file is a sequence of records, each `name ndim d1 .. dn v1 v2 ...` on one
line, values in shortest round-trip form so that the C++ side reads back the
identical doubles.

A generator is tests/builders/gen_NAME.py, run by ctest before the C++ tests
as `python3 gen_NAME.py OUTPUT_DIR`; it begins with

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    from builders.fixture_io import out_dir, write_fixture

so that builder modules import each other as `builders.x`, as the Python
tests (which run from tests/) do."""

import os
import sys

import numpy as np


def write_fixture(path, arrays):
    """Writes a dict (or list of pairs) of name -> array-like to `path`."""
    items = arrays.items() if isinstance(arrays, dict) else arrays
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        for name, a in items:
            if any(c.isspace() for c in name):
                raise ValueError(f"fixture name {name!r} has blanks")
            a = np.asarray(a, dtype=float)
            head = [name, str(a.ndim)] + [str(d) for d in a.shape]
            f.write(" ".join(head + [repr(float(x)) for x in a.ravel()]) + "\n")
    os.replace(tmp, path)


def read_fixture(path):
    """Reads a fixture file back into a dict of name -> ndarray (in order)."""
    out = {}
    with open(path) as f:
        for line in f:
            tok = line.split()
            if not tok:
                continue
            ndim = int(tok[1])
            shape = tuple(int(t) for t in tok[2:2 + ndim])
            out[tok[0]] = np.array([float(t) for t in tok[2 + ndim:]]).reshape(shape)
    return out


def out_dir():
    """The output folder given to a gen_*.py script on its command line."""
    if len(sys.argv) != 2:
        raise SystemExit(f"usage: {sys.argv[0]} OUTPUT_DIR")
    return sys.argv[1]
