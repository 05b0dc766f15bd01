#!/usr/bin/env python3
"""Checks the include layering of the library's headers (cpp/include/vemo_cpp).

Layers, low to high; a header may include headers of its own layer or lower:
  0 core types and kinematics   1 numeric kernels   2 pipeline stages
  3 seven-joint limit machinery 4 solver families   5 charts
Headers in a folder take the folder's layer; root headers are listed below.
Umbrella headers hold only includes (of anything) and no library header
includes them.
Each header also reaches, through its own includes and those of the library
headers it includes, the standard and Eigen headers whose names it uses (see
EXTERNAL_NAMES): the build's header check precompiles the external headers
for every header alike, so that this is the check of them.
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


# The names whose use needs a standard or Eigen header. A name of a header
# that is not listed is not checked.
EXTERNAL_NAMES = {
    "Eigen/Core": [r"\bEigen::"],
    "Eigen/SVD": [r"\b(?:Jacobi|BDC)SVD\b", r"\.(?:jacobi|bdc)Svd\("],
    "Eigen/LU": [r"\b(?:Full|Partial)PivLU\b",
                 r"\.(?:partialPivLu|fullPivLu|lu|inverse|determinant)\(\)"],
    "Eigen/QR": [r"\b(?:ColPiv|FullPiv)?HouseholderQR\b", r"\bCompleteOrthogonalDecomposition\b",
                 r"\.(?:householderQr|colPivHouseholderQr|fullPivHouseholderQr)\(\)"],
    "Eigen/Cholesky": [r"\bL(?:D)?LT\b", r"\.(?:ldlt|llt)\(\)"],
    "Eigen/Eigenvalues": [r"\b(?:Complex|SelfAdjoint|Generalized|GeneralizedSelfAdjoint)?EigenSolver\b",
                          r"\bReal(?:QZ|Schur)\b", r"\bHessenbergDecomposition\b"],
    "Eigen/Geometry": [r"\b(?:Quaternion|AngleAxis)[df]?\b", r"\b(?:Isometry|Translation)3[df]\b",
                       r"\.(?:cross|unitOrthogonal)\("],
    "vector": [r"\bstd::vector\b"],
    "array": [r"\bstd::array\b"],
    "optional": [r"\bstd::(?:optional|nullopt)\b"],
    "functional": [r"\bstd::function\b"],
    "thread": [r"\bstd::(?:thread|this_thread)\b"],
    "mutex": [r"\bstd::(?:mutex|lock_guard|unique_lock|scoped_lock)\b"],
    "atomic": [r"\bstd::atomic\b"],
    "tuple": [r"\bstd::(?:tuple|tie|make_tuple)\b"],
    "complex": [r"\bstd::complex\b"],
    "limits": [r"\bstd::numeric_limits\b"],
    "algorithm": [r"\bstd::(?:sort|stable_sort|min|max|minmax|clamp|min_element|max_element|fill|"
                  r"copy|find|find_if|any_of|all_of|none_of|reverse|remove_if|unique|lower_bound|"
                  r"upper_bound|count_if|nth_element|partial_sort|rotate)\b"],
    "numeric": [r"\bstd::(?:accumulate|iota|inner_product|partial_sum)\b"],
    "string": [r"\bstd::(?:string|to_string)\b"],
    "stdexcept": [r"\bstd::(?:runtime_error|invalid_argument|logic_error|out_of_range)\b"],
    "exception": [r"\bstd::(?:exception_ptr|current_exception|rethrow_exception)\b"],
    "memory": [r"\bstd::(?:unique_ptr|shared_ptr|make_unique|make_shared)\b"],
    "cstring": [r"\bstd::(?:memcpy|memset|memcmp|strlen)\b"],
    "cstddef": [r"\bstd::(?:size_t|ptrdiff_t|nullptr_t)\b"],
    "cstdint": [r"\bstd::u?int(?:8|16|32|64|ptr)_t\b"],
    "utility": [r"\bstd::(?:pair|move|swap|forward|make_pair|exchange|declval|index_sequence)\b"],
    "cmath": [r"\bstd::(?:sqrt|sin|cos|tan|atan2|atan|asin|acos|abs|fabs|hypot|isfinite|isnan|isinf|"
              r"floor|ceil|round|fmod|remainder|pow|exp|log|copysign|cbrt|nextafter|signbit|fma|"
              r"trunc|lround|ldexp|frexp)\b"],
    "type_traits": [r"\bstd::(?:is_\w+|enable_if\w*|conditional\w*|decay\w*|remove_\w+|"
                    r"integral_constant|true_type|false_type|invoke_result\w*)\b"],
    "emmintrin.h": [r"\b_mm_\w+", r"\b__m128d\b"],
}
# Eigen's modules include these others.
EIGEN_MODULES = {
    "Eigen/Dense": ["Eigen/Core", "Eigen/LU", "Eigen/Cholesky", "Eigen/QR", "Eigen/SVD",
                    "Eigen/Geometry", "Eigen/Eigenvalues"],
    "Eigen/Geometry": ["Eigen/Core", "Eigen/SVD", "Eigen/LU"],
    "Eigen/Eigenvalues": ["Eigen/Core", "Eigen/Cholesky", "Eigen/LU", "Eigen/Geometry"],
    "Eigen/SVD": ["Eigen/QR"],
    "Eigen/QR": ["Eigen/Core", "Eigen/Cholesky"],
    "Eigen/LU": ["Eigen/Core"],
    "Eigen/Cholesky": ["Eigen/Core"],
}
EXTERNAL_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)


def external_include_errors(root, headers):
    """One message per header and external header it uses but does not reach."""
    texts = {rel: (root / rel).read_text(encoding="utf-8") for rel in headers}
    reached = {}

    def reach(rel):
        if rel not in reached:
            reached[rel] = set()  # an include cycle adds nothing
            found = set(EXTERNAL_INCLUDE.findall(texts.get(rel, "")))
            for line in texts.get(rel, "").splitlines():
                m = INCLUDE.match(line)
                if m and m.group(1).startswith("vemo_cpp/"):
                    found |= reach(m.group(1)[len("vemo_cpp/"):])
            todo = list(found)
            while todo:
                for module in EIGEN_MODULES.get(todo.pop(), []):
                    if module not in found:
                        found.add(module)
                        todo.append(module)
            reached[rel] = found
        return reached[rel]

    errors = []
    for rel in headers:
        code = COMMENT_OR_STRING.sub(" ", texts[rel])
        for external, patterns in EXTERNAL_NAMES.items():
            if external in reach(rel):
                continue
            for pattern in patterns:
                m = re.search(pattern, code)
                if m:
                    errors.append(f"vemo_cpp/{rel}: uses {m.group(0)} but includes no <{external}>, "
                                  "itself or through a library header")
                    break
    return errors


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
    errors += external_include_errors(root, headers)
    if errors:
        print("check_layers: include rules broken:", file=sys.stderr)
        for e in errors:
            print("  " + e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
