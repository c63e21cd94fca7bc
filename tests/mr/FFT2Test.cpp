#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FFT2.h"
#include "ReferenceDft.h"

using NEWMAT::Matrix;

namespace {

Matrix randomMatrix(int rows, int cols, std::mt19937& gen) {
    std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
    Matrix m(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m.element(r, c) = dist(gen);
    return m;
}

// Largest element difference, relative to the largest reference magnitude.
double relativeError(const Matrix& re, const Matrix& im, const Matrix& refRe, const Matrix& refIm) {
    double diff = 0, scale = 1e-300;
    for (int r = 0; r < refRe.Nrows(); ++r)
        for (int c = 0; c < refRe.Ncols(); ++c) {
            diff = std::max(diff, std::hypot(re.element(r, c) - refRe.element(r, c),
                                             im.element(r, c) - refIm.element(r, c)));
            scale = std::max(scale, std::hypot(refRe.element(r, c), refIm.element(r, c)));
        }
    return diff / scale;
}

struct Size {
    const char* what;
    int rows, cols;
};

TEST(FFT2, MatchesDirectDftOnSmallSizes) {
    const Size sizes[] = {
        {"single element", 1, 1}, {"one row", 1, 8},
        {"one column", 6, 1},     {"non-square powers of two", 4, 8},
        {"odd primes", 5, 7},     {"mixed radix", 12, 10},
        {"square", 16, 16},
    };
    std::mt19937 gen(1);
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::string(s.what) + ": " + std::to_string(s.rows) + " x " +
                     std::to_string(s.cols));
        Matrix u = randomMatrix(s.rows, s.cols, gen), v = randomMatrix(s.rows, s.cols, gen);
        Matrix x, y, refX, refY;
        ot::FFT2(u, v, x, y);
        directDft2(u, v, refX, refY);
        ASSERT_EQ(x.Nrows(), s.rows);
        ASSERT_EQ(x.Ncols(), s.cols);
        ASSERT_EQ(y.Nrows(), s.rows);
        ASSERT_EQ(y.Ncols(), s.cols);
        EXPECT_LT(relativeError(x, y, refX, refY), 1e-12);
    }
}

TEST(FFT2, MatchesNewmatRowsThenColumnsAt256) {
    std::mt19937 gen(2);
    Matrix u = randomMatrix(256, 256, gen), v = randomMatrix(256, 256, gen);
    Matrix refX, refY;
    newmatRowColumnFft2(u, v, refX, refY);

    Matrix x, y;
    ot::FFT2(u, v, x, y);
    EXPECT_LT(relativeError(x, y, refX, refY), 1e-12);

    // In place on the inputs' own storage, as the reconstruction calls it.
    Matrix a = u, b = v;
    ot::FFT2(a, b, a, b);
    EXPECT_LT(relativeError(a, b, refX, refY), 1e-12);
}

TEST(FFT2, ReusedPlanGivesTheSameResultOnOtherStorage) {
    // Storage of different alignment and a repeated size go through the plan
    // cache; every call must still give the transform of its own data.
    std::mt19937 gen(3);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<double*> pad(round);  // shifts the heap a little between rounds
        for (int k = 0; k < round; ++k) pad[k] = new double[round + 1];
        Matrix u = randomMatrix(8, 6, gen), v = randomMatrix(8, 6, gen);
        Matrix x, y, refX, refY;
        ot::FFT2(u, v, x, y);
        directDft2(u, v, refX, refY);
        EXPECT_LT(relativeError(x, y, refX, refY), 1e-12);
        for (double* p : pad) delete[] p;
    }
}

TEST(FFT2, OutputsCrossingTheInputsStillGiveTheTransform) {
    std::mt19937 gen(4);
    Matrix u = randomMatrix(4, 6, gen), v = randomMatrix(4, 6, gen);
    Matrix refX, refY;
    directDft2(u, v, refX, refY);

    Matrix a = u, b = v;
    ot::FFT2(a, b, b, a);  // real part out into b, imaginary into a
    EXPECT_LT(relativeError(b, a, refX, refY), 1e-12);

    Matrix c = u, y;
    ot::FFT2(c, v, c, y);  // only the real part in place
    EXPECT_LT(relativeError(c, y, refX, refY), 1e-12);
}

TEST(FFT2, RefusesEmptyOrUnequalMatricesAndLeavesOutputsAlone) {
    struct Case {
        const char* what;
        int ur, uc, vr, vc;
    } cases[] = {
        {"both empty", 0, 0, 0, 0},           {"zero rows", 0, 4, 0, 4},
        {"zero columns", 4, 0, 4, 0},         {"imaginary part smaller", 4, 4, 4, 3},
        {"imaginary part empty", 4, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix u(c.ur, c.uc), v(c.vr, c.vc);
        u = 1.0;
        v = 2.0;
        Matrix x(2, 2), y(2, 2);
        x = 5.0;
        y = 6.0;
        bool threw = false;
        try {
            ot::FFT2(u, v, x, y);
        } catch (NEWMAT::ProgramException&) {
            threw = true;
            EXPECT_NE(std::string(NEWMAT::BaseException::what())
                          .find("Matrix dimensions unequal or zero"),
                      std::string::npos)
                << NEWMAT::BaseException::what();
        }
        EXPECT_TRUE(threw);
        ASSERT_EQ(x.Nrows(), 2);
        EXPECT_EQ(x.element(1, 1), 5.0);
        EXPECT_EQ(y.element(0, 0), 6.0);
    }
}

TEST(FFT2, ConcurrentCallsOfNewSizesEachGetTheirTransform) {
    // The first call of a size plans it; planning from several threads at once
    // must be serialised.
    std::vector<std::thread> threads;
    std::vector<double> errors(4, 1.0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &errors] {
            std::mt19937 gen(10 + t);
            const int rows = 9 + t, cols = 3 + 2 * t;
            Matrix u = randomMatrix(rows, cols, gen), v = randomMatrix(rows, cols, gen);
            Matrix x, y, refX, refY;
            ot::FFT2(u, v, x, y);
            directDft2(u, v, refX, refY);
            errors[t] = relativeError(x, y, refX, refY);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_LT(errors[t], 1e-12) << "thread " << t;
}

}  // namespace

// The stepped transform: the same result as the whole one, with a pause
// between every two steps. Plain arrays with odd offsets put batches at other
// alignments than the first, which must get plans of their own.
TEST(FFT2, InStepsGivesTheTransformWithPausesBetweenSteps) {
    struct Case {
        const char* what;
        int rows, cols, steps, pauses;
        std::size_t offset;  // doubles from an allocation's start: its alignment
    };
    const Case cases[] = {
        {"256 x 256 in 4 + 4 steps", 256, 256, 4, 7, 0},
        {"batches of an odd number of rows", 12, 12, 4, 7, 1},
        {"misaligned start", 16, 8, 2, 3, 1},
        {"steps that do not divide: one step", 10, 6, 4, 0, 0},
        {"one step", 8, 8, 1, 0, 0},
    };
    std::mt19937 gen(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix u = randomMatrix(c.rows, c.cols, gen), v = randomMatrix(c.rows, c.cols, gen);
        Matrix refX, refY;
        if (c.rows * c.cols > 1024)
            newmatRowColumnFft2(u, v, refX, refY);  // the direct sum would take minutes
        else
            directDft2(u, v, refX, refY);
        const std::size_t n = static_cast<std::size_t>(c.rows) * c.cols;
        std::vector<double> storage(2 * n + c.offset + 1);
        double* re = storage.data() + c.offset;
        double* im = re + n;
        std::copy(u.Store(), u.Store() + n, re);
        std::copy(v.Store(), v.Store() + n, im);
        int pauses = 0;
        ot::FFT2InPlaceSteps(c.rows, c.cols, re, im, c.steps, [&] { ++pauses; });
        EXPECT_EQ(pauses, c.pauses);
        Matrix x(c.rows, c.cols), y(c.rows, c.cols);
        std::copy(re, re + n, x.Store());
        std::copy(im, im + n, y.Store());
        EXPECT_LT(relativeError(x, y, refX, refY), 1e-12);
    }
}
