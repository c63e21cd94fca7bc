#pragma once

#include <newmat/newmat.h>

#include <functional>

namespace ot {

// Unnormalised forward two-dimensional DFT of U + iV into X + iY, as newmat's
// FFT2: h[p,q] = sum_j sum_k z[j,k] exp(-2 pi i (jp/m + kq/n)). X and Y are
// resized to the size of U; they may be U and V themselves (in place, no copy).
// Throws NEWMAT::ProgramException ("Matrix dimensions unequal or zero") when U
// and V differ in size or either dimension is 0; the outputs are then untouched.
// Computed by FFTW on the matrices' own storage. FFTW plans depend on the size,
// the alignment and the distance between the two arrays: the first call for a
// new layout plans it (FFTW_MEASURE, about 0.2 s for 256 x 256), later calls
// reuse the plan, so keep the matrices (and their storage) between calls. Safe
// to call from several threads.
void FFT2(const NEWMAT::Matrix& U, const NEWMAT::Matrix& V, NEWMAT::Matrix& X, NEWMAT::Matrix& Y);

// The same transform in place on rows x cols row-major split arrays `re` and
// `im`, with the same plan rule: arrays of one layout (alignment, distance from
// `re` to `im`) share one plan, made at the first call for that layout. Throws
// std::runtime_error when FFTW cannot plan it. Safe to call from several threads.
void FFT2InPlace(int rows, int cols, double* re, double* im);

// The same transform in short steps: the rows in `steps` batches, then the
// columns in `steps` batches, with `between` called between two steps, so that
// a thread doing long numerical work can give way to others. The result equals
// FFT2InPlace's up to rounding. With a `steps` that does not divide both
// dimensions it is one step. Each batch shape and alignment has its own plan,
// made at its first use.
void FFT2InPlaceSteps(int rows, int cols, double* re, double* im, int steps,
                      const std::function<void()>& between);

}  // namespace ot
