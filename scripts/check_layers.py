#!/usr/bin/env python3
"""Checks the include layering of the library's headers (cpp/include/vemo_cpp).

Layers, low to high; a header may include headers of its own layer or lower:
  0 core types and kinematics   1 numeric kernels   2 pipeline stages
  3 seven-joint limit machinery 4 solver families   5 charts
Headers in a folder take the folder's layer; root headers are listed below.
Umbrella headers hold only includes (of anything) and no library header
includes them.
Exits non-zero, naming each offending include, when a rule is broken.
"""
import pathlib
import re
import sys

LAYER_NAMES = ["core types and kinematics", "numeric kernels", "pipeline stages",
               "seven-joint limit machinery", "solver families", "charts"]

# Root headers are fixed in place by the project layout, so each is listed.
ROOT = {
    "ik_types.hpp": 0, "angles.hpp": 0, "rotation.hpp": 0, "fk.hpp": 0, "study_dq.hpp": 0,
    "generalized_euler.hpp": 0,
    "subproblems.hpp": 1, "sp6.hpp": 1, "two_ellipse.hpp": 1, "quartic.hpp": 1, "newton.hpp": 1,
    "dedup.hpp": 2, "polish.hpp": 2, "rescue.hpp": 2, "parallel.hpp": 2,
}
FOLDERS = {"pipeline": 2, "continuum": 2, "seven_r": 3, "solvers": 4, "chart": 5}
# The umbrella list is shared with the build's header check, which skips them.
UMBRELLAS = {
    line.strip()
    for line in (pathlib.Path(__file__).resolve().parent / "umbrella_headers.txt")
    .read_text(encoding="utf-8").splitlines()
    if line.strip() and not line.lstrip().startswith("#")
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# What an umbrella may hold besides its includes: the build's header check
# skips umbrellas because they compile alone when the headers they gather do.
UMBRELLA_LINE = re.compile(r'^\s*(//.*|#\s*pragma\s+once\s*)?$')


def layer_of(rel):
    """The layer of a header path relative to vemo_cpp/, or None if unknown."""
    parts = rel.split("/")
    if len(parts) == 1:
        return ROOT.get(rel)
    return FOLDERS.get(parts[0])


def describe(rel):
    if rel in UMBRELLAS:
        return f"{rel} (umbrella)"
    layer = layer_of(rel)
    return f"{rel} (layer {layer}, {LAYER_NAMES[layer]})"


def main():
    root = pathlib.Path(__file__).resolve().parent.parent / "cpp" / "include" / "vemo_cpp"
    headers = sorted(p.relative_to(root).as_posix() for p in root.rglob("*.hpp"))
    errors = []
    for rel in headers:
        if rel not in UMBRELLAS and layer_of(rel) is None:
            errors.append(f"{rel}: not in the layer table of scripts/check_layers.py")
            continue
        text = (root / rel).read_text(encoding="utf-8").splitlines()
        for lineno, line in enumerate(text, 1):
            m = INCLUDE.match(line)
            if not m:
                if rel in UMBRELLAS and not UMBRELLA_LINE.match(line):
                    errors.append(f"vemo_cpp/{rel}:{lineno}: an umbrella holds only comments and "
                                  "includes")
                continue
            where = f"vemo_cpp/{rel}:{lineno}"
            inc = m.group(1)
            if not inc.startswith("vemo_cpp/"):
                errors.append(f'{where}: includes "{inc}"; library headers include "vemo_cpp/..."')
                continue
            dep = inc[len("vemo_cpp/"):]
            if not (root / dep).is_file():
                errors.append(f'{where}: includes "{inc}", which does not exist')
                continue
            if rel in UMBRELLAS:
                continue
            if dep in UMBRELLAS:
                errors.append(f'{where}: includes the umbrella "{inc}"; include the pieces it '
                              "gathers instead")
            elif layer_of(dep) is not None and layer_of(dep) > layer_of(rel):
                errors.append(f'{where}: {describe(rel)} includes "{inc}", {describe(dep)} '
                              "of a higher layer")
    if errors:
        print("check_layers: include layering broken:", file=sys.stderr)
        for e in errors:
            print("  " + e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
