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
// plan is kept per shape, alignment and distance; matrices that keep their
// storage (and pairs allocated one after the other, which usually lie the same
// distance apart) reuse one.
//
// A shape is the whole 2-D transform of rows x cols row-major arrays, or a
// batch of `count` 1-D transforms along the rows or along the columns (the
// steps of FFT2InPlaceSteps).
enum class Shape { Whole, Rows, Columns };

struct PlanKey {
    Shape shape;
    int rows, cols, count, realAlign, imagAlign;
    std::intptr_t separation;  // bytes from the real to the imaginary array
    bool operator<(const PlanKey& o) const {
        return std::tie(shape, rows, cols, count, realAlign, imagAlign, separation) <
               std::tie(o.shape, o.rows, o.cols, o.count, o.realAlign, o.imagAlign, o.separation);
    }
};

class PlanCache {
public:
    // The in-place plan of `shape` for split arrays laid out like `re` and
    // `im`. Plans live until the process ends.
    fftw_plan get(Shape shape, int rows, int cols, int count, double* re, double* im) {
        const PlanKey key{
            shape, rows, cols, count, fftw_alignment_of(re), fftw_alignment_of(im),
            reinterpret_cast<std::intptr_t>(im) - reinterpret_cast<std::intptr_t>(re)};
        // The FFTW planner is not thread-safe; executing a plan is.
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = plans_.find(key);
        if (it != plans_.end()) return it->second;
        fftw_plan p = plan(key, re, im);
        if (p) plans_[key] = p;
        return p;
    }

private:
    static fftw_plan plan(const PlanKey& key, double* re, double* im) {
        const int rows = key.rows, cols = key.cols;
        // Split arrays: passing (re, im) gives the forward (sign -1) transform.
        fftw_iodim dims[2] = {{rows, cols, cols}, {cols, 1, 1}};
        int rank = 2;
        fftw_iodim batch{0, 0, 0};
        int batchRank = 0;
        std::size_t span = static_cast<std::size_t>(rows) * cols;  // elements the plan reaches
        if (key.shape == Shape::Rows) {
            dims[0] = {cols, 1, 1};
            rank = 1;
            batch = {key.count, cols, cols};
            batchRank = 1;
            span = static_cast<std::size_t>(key.count) * cols;
        } else if (key.shape == Shape::Columns) {
            dims[0] = {rows, cols, cols};
            rank = 1;
            batch = {key.count, 1, 1};
            batchRank = 1;
            span = static_cast<std::size_t>(rows - 1) * cols + key.count;
        }
        // FFTW_MEASURE overwrites the arrays it plans on, and the two arrays may
        // lie anywhere in memory, so plan on the caller's own and restore them.
        std::vector<double> savedRe(re, re + span), savedIm(im, im + span);
        fftw_plan p = fftw_plan_guru_split_dft(rank, dims, batchRank, batchRank ? &batch : nullptr,
                                               re, im, re, im, FFTW_MEASURE);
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
    fftw_plan p = planCache().get(Shape::Whole, rows, cols, 0, re.Store(), im.Store());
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

namespace {

fftw_plan planOrThrow(Shape shape, int rows, int cols, int count, double* re, double* im) {
    fftw_plan p = planCache().get(shape, rows, cols, count, re, im);
    if (!p)
        throw std::runtime_error("FFTW could not plan a " + std::to_string(rows) + " x " +
                                 std::to_string(cols) + " transform");
    return p;
}

}  // namespace

void FFT2InPlace(int rows, int cols, double* re, double* im) {
    fftw_execute_split_dft(planOrThrow(Shape::Whole, rows, cols, 0, re, im), re, im, re, im);
}

void FFT2InPlaceSteps(int rows, int cols, double* re, double* im, int steps,
                      const std::function<void()>& between) {
    if (steps <= 1 || rows % steps != 0 || cols % steps != 0) {
        FFT2InPlace(rows, cols, re, im);
        return;
    }
    // Rows first, then columns, each pass in `steps` equal batches. A batch
    // whose start has another alignment than the first gets a plan of its own.
    const int rowCount = rows / steps, colCount = cols / steps;
    for (int s = 0; s < steps; ++s) {
        const std::size_t at = static_cast<std::size_t>(s) * rowCount * cols;
        fftw_execute_split_dft(planOrThrow(Shape::Rows, rows, cols, rowCount, re + at, im + at),
                               re + at, im + at, re + at, im + at);
        if (between) between();
    }
    for (int s = 0; s < steps; ++s) {
        const std::size_t at = static_cast<std::size_t>(s) * colCount;
        fftw_execute_split_dft(planOrThrow(Shape::Columns, rows, cols, colCount, re + at, im + at),
                               re + at, im + at, re + at, im + at);
        if (between && s + 1 < steps) between();
    }
}

}  // namespace ot
