/*
 * Computes two reference 2-D forward DFTs on newmat matrices. directDft2 evaluates the defining
 * double sum in long double. newmatRowColumnFft2 applies newmat's 1-D FFT to every row and then to
 * every column of that result. Both take real and imaginary parts as separate matrices and build
 * local results before assigning them. The outputs may therefore be the same matrices as the
 * inputs.
 */
#include "ReferenceDft.h"

#include <newmat/newmatap.h>

#include <cmath>

using NEWMAT::ColumnVector;
using NEWMAT::Matrix;

void directDft2(const Matrix& re, const Matrix& im, Matrix& outRe, Matrix& outIm) {
    const int m = re.Nrows(), n = re.Ncols();
    Matrix r(m, n), i(m, n);
    for (int p = 0; p < m; ++p) {
        for (int q = 0; q < n; ++q) {
            long double sr = 0, si = 0;
            for (int j = 0; j < m; ++j) {
                for (int k = 0; k < n; ++k) {
                    // Reduce the phase exactly in integers before taking the angle.
                    long long num = (static_cast<long long>(j) * p % m) * n +
                                    (static_cast<long long>(k) * q % n) * m;
                    long double angle =
                        -2.0L * M_PI *
                        static_cast<long double>(num % (static_cast<long long>(m) * n)) /
                        (static_cast<long double>(m) * n);
                    long double c = std::cos(angle), s = std::sin(angle);
                    long double a = re.element(j, k), b = im.element(j, k);
                    // These are the real and imaginary parts of (a + ib)(c + is).
                    sr += a * c - b * s;
                    si += a * s + b * c;
                }
            }
            r.element(p, q) = static_cast<double>(sr);
            i.element(p, q) = static_cast<double>(si);
        }
    }
    outRe = r;
    outIm = i;
}

void newmatRowColumnFft2(const Matrix& re, const Matrix& im, Matrix& outRe, Matrix& outIm) {
    const int m = re.Nrows(), n = re.Ncols();
    Matrix r = re, i = im;
    ColumnVector u(n), v(n), x(n), y(n);
    // The 2-D sum separates: transforming each row first, then each column of the partial result,
    // gives the full transform.
    for (int row = 0; row < m; ++row) {
        for (int k = 0; k < n; ++k) {
            u.element(k) = r.element(row, k);
            v.element(k) = i.element(row, k);
        }
        NEWMAT::FFT(u, v, x, y);
        for (int k = 0; k < n; ++k) {
            r.element(row, k) = x.element(k);
            i.element(row, k) = y.element(k);
        }
    }
    ColumnVector cu(m), cv(m), cx(m), cy(m);
    for (int col = 0; col < n; ++col) {
        for (int j = 0; j < m; ++j) {
            cu.element(j) = r.element(j, col);
            cv.element(j) = i.element(j, col);
        }
        NEWMAT::FFT(cu, cv, cx, cy);
        for (int j = 0; j < m; ++j) {
            r.element(j, col) = cx.element(j);
            i.element(j, col) = cy.element(j);
        }
    }
    outRe = r;
    outIm = i;
}
