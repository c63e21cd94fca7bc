#pragma once

#include <newmat/newmat.h>

// Plain references for the two-dimensional forward DFT (unnormalised, sign -1),
// independent of FFTW: the direct double sum, O((mn)^2), for small sizes, and
// newmat's own 1-D FFT on every row and then on every column.
void directDft2(const NEWMAT::Matrix& re, const NEWMAT::Matrix& im, NEWMAT::Matrix& outRe,
                NEWMAT::Matrix& outIm);
void newmatRowColumnFft2(const NEWMAT::Matrix& re, const NEWMAT::Matrix& im, NEWMAT::Matrix& outRe,
                         NEWMAT::Matrix& outIm);
