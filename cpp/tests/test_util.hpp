// Shared helpers of the C++ tests: Eigen-aware near-equality and printing of
// failing inputs; the random data and chain builders come with test_chains.hpp.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include "test_chains.hpp"
#include "vemo_cpp/parallel.hpp"

// Sweeps that take minutes under the address sanitizer run smaller there:
// VEMO_TEST_SANITIZED is 1 in the sanitizer build, 0 elsewhere.
#if defined(__SANITIZE_ADDRESS__)
#define VEMO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMO_TEST_SANITIZED 1
#endif
#endif
#ifndef VEMO_TEST_SANITIZED
#define VEMO_TEST_SANITIZED 0
#endif

namespace vemo_test {

// Passes when every entry of a and b differs by at most tol; on failure both
// matrices and the largest difference are printed.
template <typename A, typename B>
::testing::AssertionResult Near(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b,
                                double tol) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) {
    return ::testing::AssertionFailure() << "shape mismatch: " << a.rows() << "x" << a.cols()
                                         << " vs " << b.rows() << "x" << b.cols();
  }
  const double diff = (a.template cast<double>() - b.template cast<double>()).cwiseAbs().maxCoeff();
  if (diff <= tol) return ::testing::AssertionSuccess();
  Eigen::IOFormat fmt(Eigen::FullPrecision, 0, ", ", "\n", "[", "]");
  std::ostringstream os;
  os << "max |a - b| = " << diff << " > " << tol << "\n a =\n"
     << a.format(fmt) << "\n b =\n"
     << b.format(fmt);
  return ::testing::AssertionFailure() << os.str();
}

inline ::testing::AssertionResult Near(double a, double b, double tol) {
  if (std::abs(a - b) <= tol) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os.precision(17);
  os << "a = " << a << ", b = " << b << ", |a - b| = " << std::abs(a - b) << " > " << tol;
  return ::testing::AssertionFailure() << os.str();
}

// Prints a vector on one line for failure messages of random sweeps.
template <typename V>
std::string Str(const Eigen::MatrixBase<V>& v) {
  std::ostringstream os;
  os.precision(17);
  os << v.transpose().format(Eigen::IOFormat(Eigen::FullPrecision, 0, ", ", "; ", "", "", "[", "]"));
  return os.str();
}

// Sets the process-wide thread cap for one scope and restores it after.
class ThreadCapGuard {
 public:
  explicit ThreadCapGuard(std::uint32_t cap) : saved_(vemo::parallel_thread_cap().load()) {
    vemo::set_max_threads(cap);
  }
  ~ThreadCapGuard() { vemo::set_max_threads(saved_); }
  ThreadCapGuard(const ThreadCapGuard&) = delete;
  ThreadCapGuard& operator=(const ThreadCapGuard&) = delete;

 private:
  std::uint32_t saved_;
};

}  // namespace vemo_test
