#include "FFT2.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace ot {

namespace {

using NEWMAT::Matrix;

// FFTW executes a plan on other arrays only when they have the planning
// arrays' SIMD alignment and, for split arrays, the same distance between the
// real and the imaginary part. newmat's storage comes from plain new[], so a
// plan is kept per size, alignment and distance; matrices that keep their
// storage (and pairs allocated one after the other, which usually lie the same
// distance apart) reuse one.
struct PlanKey {
    int rows, cols, realAlign, imagAlign;
    std::intptr_t separation;  // bytes from the real to the imaginary array
    bool operator<(const PlanKey& o) const {
        return std::tie(rows, cols, realAlign, imagAlign, separation) <
               std::tie(o.rows, o.cols, o.realAlign, o.imagAlign, o.separation);
    }
};

class PlanCache {
public:
    // The in-place plan for rows x cols row-major split arrays laid out like
    // `re` and `im`. Plans live until the process ends.
    fftw_plan get(int rows, int cols, double* re, double* im) {
        const PlanKey key{
            rows, cols, fftw_alignment_of(re), fftw_alignment_of(im),
            reinterpret_cast<std::intptr_t>(im) - reinterpret_cast<std::intptr_t>(re)};
        // The FFTW planner is not thread-safe; executing a plan is.
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = plans_.find(key);
        if (it != plans_.end()) return it->second;
        fftw_plan p = plan(rows, cols, re, im);
        if (p) plans_[key] = p;
        return p;
    }

private:
    static fftw_plan plan(int rows, int cols, double* re, double* im) {
        // FFTW_MEASURE overwrites the arrays it plans on, and the two arrays may
        // lie anywhere in memory, so plan on the caller's own and restore them.
        const std::size_t count = static_cast<std::size_t>(rows) * cols;
        std::vector<double> savedRe(re, re + count), savedIm(im, im + count);
        fftw_iodim dims[2] = {{rows, cols, cols}, {cols, 1, 1}};
        // Split arrays: passing (re, im) gives the forward (sign -1) transform.
        fftw_plan p = fftw_plan_guru_split_dft(2, dims, 0, nullptr, re, im, re, im, FFTW_MEASURE);
        std::copy(savedRe.begin(), savedRe.end(), re);
        std::copy(savedIm.begin(), savedIm.end(), im);
        return p;
    }

    std::mutex mutex_;
    std::map<PlanKey, fftw_plan> plans_;
};

PlanCache& planCache() {
    static auto* cache = new PlanCache;  // never destroyed: plans may run during exit
    return *cache;
}

void transformInPlace(Matrix& re, Matrix& im) {
    const int rows = re.Nrows(), cols = re.Ncols();
    fftw_plan p = planCache().get(rows, cols, re.Store(), im.Store());
    if (!p) throw NEWMAT::ProgramException("FFTW could not plan the transform", re, im);
    fftw_execute_split_dft(p, re.Store(), im.Store(), re.Store(), im.Store());
}

}  // namespace

void FFT2(const Matrix& U, const Matrix& V, Matrix& X, Matrix& Y) {
    const int rows = U.Nrows(), cols = U.Ncols();
    if (rows != V.Nrows() || cols != V.Ncols() || rows == 0 || cols == 0)
        throw NEWMAT::ProgramException("Matrix dimensions unequal or zero", U, V);
    if (&X == &U && &Y == &V) {
        transformInPlace(X, Y);
        return;
    }
    if (&X == &V || &Y == &U || &X == &Y) {
        // Outputs crossing the inputs: work on copies.
        Matrix re = U, im = V;
        transformInPlace(re, im);
        X = re;
        Y = im;
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(rows) * cols * sizeof(double);
    if (&X != &U) {
        if (X.Nrows() != rows || X.Ncols() != cols) X.ReSize(rows, cols);
        std::memcpy(X.Store(), U.Store(), bytes);
    }
    if (&Y != &V) {
        if (Y.Nrows() != rows || Y.Ncols() != cols) Y.ReSize(rows, cols);
        std::memcpy(Y.Store(), V.Store(), bytes);
    }
    transformInPlace(X, Y);
}

void FFT2InPlace(int rows, int cols, double* re, double* im) {
    fftw_plan p = planCache().get(rows, cols, re, im);
    if (!p)
        throw std::runtime_error("FFTW could not plan a " + std::to_string(rows) + " x " +
                                 std::to_string(cols) + " transform");
    fftw_execute_split_dft(p, re, im, re, im);
}

}  // namespace ot
