// Time of one reconstructed image in RDSRecon (all channel events, sorting,
// transforms, magnitudes, handing the image on) for 1, 8 and 32 channels with
// one worker thread and with one per core, beside the bare FFTW
// transforms of the same channels (split arrays, as the node uses, and
// interleaved), and the same 2-D transform through newmat's 1-D FFT.
// Run: build/recon_speed   (target: one worker within 1.5x of the bare transforms)
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Image.h"
#include "RDSRecon.h"
#include "ReferenceDft.h"
#include "ot/Event.h"

namespace {

constexpr int N = 256;

std::vector<int16_t> noise(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-2000, 2000);
    std::vector<int16_t> s(N * N);
    for (auto& v : s) v = static_cast<int16_t>(dist(gen));
    return s;
}

class Drop : public ot::Node {
public:
    void onEventGenerated(ot::Event&, ot::Node&) override { ++images; }
    long images = 0;
};

void BM_RDSRecon(benchmark::State& state) {
    ot::registerImageAttribute();
    const int channels = static_cast<int>(state.range(0));
    const int threads =
        state.range(1) > 0 ? static_cast<int>(state.range(1)) : ot::RDSRecon::defaultThreads();
    std::vector<ot::Event> events(channels);
    for (int c = 0; c < channels; ++c) {
        const auto re = noise(2 * c), im = noise(2 * c + 1);
        events[c].setAttribute<int>("channel", c);
        events[c].setAttribute<int>("xsize", N);
        events[c].setAttribute<int>("ysize", N);
        events[c].setAttribute<ot::Image>("real_data", ot::Image(N, N, 2, re.data()));
        events[c].setAttribute<ot::Image>("imag_data", ot::Image(N, N, 2, im.data()));
    }
    ot::RDSRecon recon(channels, "out_in", threads);
    recon.start();  // plans outside the timing
    Drop drop;
    recon.addObserver(&drop);
    ot::Node source;
    // One image at a time, so that none is dropped: the time is the latency
    // of an image, all workers on its channels.
    for (auto _ : state) {
        for (auto& e : events) recon.onEventGenerated(e, source);
        recon.waitIdle(60000);
        recon.publishFinished();
    }
    state.counters["threads"] = threads;
    if (drop.images != state.iterations()) state.SkipWithError("an image was not made");
}

void BM_BareFFTWSplit(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    std::vector<double*> re(channels), im(channels);
    for (int c = 0; c < channels; ++c) {
        re[c] = fftw_alloc_real(N * N);
        im[c] = fftw_alloc_real(N * N);
        const auto r = noise(2 * c), i = noise(2 * c + 1);
        for (int k = 0; k < N * N; ++k) {
            re[c][k] = r[k];
            im[c][k] = i[k];
        }
    }
    // One plan per channel: FFTW new-array execution needs the planning
    // arrays' layout, and the fairest bare figure is a plan made for each.
    std::vector<fftw_plan> plans(channels);
    fftw_iodim dims[2] = {{N, N, N}, {N, 1, 1}};
    for (int c = 0; c < channels; ++c) {
        std::vector<double> r(re[c], re[c] + N * N), i(im[c], im[c] + N * N);
        plans[c] =
            fftw_plan_guru_split_dft(2, dims, 0, nullptr, re[c], im[c], re[c], im[c], FFTW_MEASURE);
        std::copy(r.begin(), r.end(), re[c]);
        std::copy(i.begin(), i.end(), im[c]);
    }
    for (auto _ : state)
        for (int c = 0; c < channels; ++c) fftw_execute(plans[c]);
    for (int c = 0; c < channels; ++c) {
        fftw_destroy_plan(plans[c]);
        fftw_free(re[c]);
        fftw_free(im[c]);
    }
}

void BM_BareFFTWInterleaved(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    std::vector<fftw_complex*> data(channels);
    for (int c = 0; c < channels; ++c) data[c] = fftw_alloc_complex(N * N);
    fftw_plan plan = fftw_plan_dft_2d(N, N, data[0], data[0], FFTW_FORWARD, FFTW_MEASURE);
    for (int c = 0; c < channels; ++c) {
        const auto r = noise(2 * c), i = noise(2 * c + 1);
        for (int k = 0; k < N * N; ++k) {
            data[c][k][0] = r[k];
            data[c][k][1] = i[k];
        }
    }
    for (auto _ : state)
        for (int c = 0; c < channels; ++c) fftw_execute_dft(plan, data[c], data[c]);
    fftw_destroy_plan(plan);
    for (auto* d : data) fftw_free(d);
}

void BM_NewmatFFT2(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    std::vector<NEWMAT::Matrix> re(channels, NEWMAT::Matrix(N, N)),
        im(channels, NEWMAT::Matrix(N, N));
    for (int c = 0; c < channels; ++c) {
        const auto r = noise(2 * c), i = noise(2 * c + 1);
        for (int k = 0; k < N * N; ++k) {
            re[c].Store()[k] = r[k];
            im[c].Store()[k] = i[k];
        }
    }
    for (auto _ : state)
        for (int c = 0; c < channels; ++c) newmatRowColumnFft2(re[c], im[c], re[c], im[c]);
}

}  // namespace

// Arguments: channels, worker threads (0: one per core).
BENCHMARK(BM_RDSRecon)
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareFFTWSplit)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFFTWInterleaved)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewmatFFT2)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
