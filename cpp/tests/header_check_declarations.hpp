// Declarations that keep the header check's units from instantiating the
// Eigen solves that the library's inline functions reach beyond those of the
// test instances: Eigen's own code needs no checking there, and they were
// about half of the dearest units' time.
// The check's units are compiled and never linked, so nothing defines these.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

namespace vemo_header_check {
using M3 = Eigen::Matrix3d;
using M4 = Eigen::Matrix4d;
using M6 = Eigen::Matrix<double, 6, 6>;
using M7 = Eigen::Matrix<double, 7, 7>;
using M10 = Eigen::Matrix<double, 10, 10>;
using M12 = Eigen::Matrix<double, 12, 12>;
using M14x8 = Eigen::Matrix<double, 14, 8>;
using V3 = Eigen::Vector3d;
using V6 = Eigen::Matrix<double, 6, 1>;
using V7 = Eigen::Matrix<double, 7, 1>;
using V8 = Eigen::Matrix<double, 8, 1>;
using V14 = Eigen::Matrix<double, 14, 1>;
using Rows10 = Eigen::Matrix<double, 10, Eigen::Dynamic, 0, 10, 62>;
// The normal equations' right-hand side J^T e of a 6 x 6 and a 6 x 7 Jacobian.
using NormalRhs6 = Eigen::Product<Eigen::Transpose<const M6>, V6, 0>;
using NormalRhs7 = Eigen::Product<Eigen::Transpose<const Eigen::Matrix<double, 6, 7>>, V6, 0>;
using ColPivQR3 = Eigen::ColPivHouseholderQR<M3>;
using ColPivQR12 = Eigen::ColPivHouseholderQR<M12>;
using Ldlt6 = Eigen::LDLT<M6>;
using Ldlt7 = Eigen::LDLT<M7>;
using Svd14x8 = Eigen::SVDBase<Eigen::JacobiSVD<M14x8>>;
using FullPivLU10 = Eigen::FullPivLU<M10>;
}  // namespace vemo_header_check

#define VEMO_HC_SOLVE(D, Rhs, Dst)                                  \
  template void vemo_header_check::D::_solve_impl<vemo_header_check::Rhs, \
                                                  vemo_header_check::Dst>( \
      const vemo_header_check::Rhs&, vemo_header_check::Dst&) const;

extern template void Eigen::PartialPivLU<vemo_header_check::M4>::compute();
extern template void Eigen::ColPivHouseholderQR<vemo_header_check::M3>::computeInPlace();
extern VEMO_HC_SOLVE(ColPivQR3, V3, V3)
extern VEMO_HC_SOLVE(ColPivQR12, M12, M12)
extern VEMO_HC_SOLVE(Ldlt6, NormalRhs6, V6)
extern VEMO_HC_SOLVE(Ldlt7, NormalRhs7, V7)
extern VEMO_HC_SOLVE(Svd14x8, V14, V8)
extern VEMO_HC_SOLVE(FullPivLU10, Rows10, Rows10)
