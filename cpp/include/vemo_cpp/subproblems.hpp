// Tolerances of the geometric subproblems and the closed forms built on them.
#pragma once

namespace vemo {

struct Tolerances {
  double feasibility = 1e-9;  // miss above which an answer is least-squares
  double degeneracy = 1e-12;  // below this a configuration is degenerate
  double numerical = 1e-5;    // acceptance of numerically found roots
  double dedup = 1e-3;        // joint distance under which roots merge
};

}  // namespace vemo
