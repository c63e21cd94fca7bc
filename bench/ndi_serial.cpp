// One tracking-data exchange with the NDI simulator on a pseudo-terminal at
// 921600 baud (TX text or BX binary replies) and over a loopback TCP
// connection, and the reply CRC over the longest reply line.
#include <benchmark/benchmark.h>

#include <iostream>

#include "NDICommands.h"
#include "NDITcpTransport.h"
#include "NdiSim.h"

using ot::NDICommands;

namespace {

std::vector<std::string> toolArgs(int64_t tools) {
    std::vector<std::string> args;
    const char* handles[] = {"0A", "0B", "0C", "0D"};
    for (int64_t i = 0; i < tools; ++i)
        args.insert(args.end(), {"--tool", std::string(handles[i]) + ":TOOL-" + handles[i]});
    return args;
}

// Resets and initialises the unit (at `baud` where the link has a line speed),
// enables every port, tracks, and times one tracking-data exchange per iteration.
void trackAndExchange(benchmark::State& state, NDICommands& ndi, int32_t baud, bool binary) {
    ndi.setCrcCheck(true);
    std::cout.setstate(std::ios::failbit);  // progress lines
    ndi.resetUnit();
    ndi.initialize();
    ndi.changeLineSpeed(baud);
    ndi.setBinaryReplies(binary);
    std::cout.clear();
    std::vector<std::string> list;
    ndi.portHandlesToInitialize(list);
    for (auto& h : list) {
        ndi.initializePortHandle(h);
        ndi.enablePortHandle(h, true);
    }
    ndi.startTracking();
    std::vector<ot::NDIToolData> records;
    for (auto _ : state) {
        records.clear();
        int status;
        ndi.getTrackingData(records, status);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["tools"] = static_cast<double>(records.size());
}

}  // namespace

static void BM_TxExchange(benchmark::State& state) {
    NdiSim sim(toolArgs(state.range(0)));
    NDICommands ndi(sim.device(), 9600, 8, 0, 1, false);
    trackAndExchange(state, ndi, static_cast<int32_t>(state.range(1)), state.range(2) != 0);
}
// Tools, baud, binary replies.
BENCHMARK(BM_TxExchange)
    ->Args({1, 921600, 0})
    ->Args({4, 921600, 0})
    ->Args({1, 921600, 1})
    ->Args({4, 921600, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same exchange with a network unit: the simulator on a loopback port
// (no line speed, so no COMM).
static void BM_TcpExchange(benchmark::State& state) {
    NdiSim sim(toolArgs(state.range(0)), NdiLink::Tcp);
    auto link = std::make_unique<ot::NDITcpTransport>();
    std::string why;
    if (!link->connect("127.0.0.1", sim.port(), 2000, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    NDICommands ndi(std::move(link));
    trackAndExchange(state, ndi, 9600, state.range(1) != 0);
}
// Tools, binary replies.
BENCHMARK(BM_TcpExchange)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

static void BM_Crc5000(benchmark::State& state) {
    std::string text(4995, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('0' + i % 43);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            NDICommands::computeCrc(text.data(), static_cast<int>(text.size())));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Crc5000);

static void BM_ParseTrackingReply4Tools(benchmark::State& state) {
    std::string reply = "04";
    for (const char* h : {"0A", "0B", "0C", "0D"})
        reply += std::string(h) +
                 "+09990+00100-00200+00300+012345-001234+100000+0001200000031000001A2\r";
    reply += "0000";
    std::vector<ot::NDIToolData> records;
    for (auto _ : state) {
        records.clear();
        benchmark::DoNotOptimize(NDICommands::parseTrackingData(reply, records));
    }
}
BENCHMARK(BM_ParseTrackingReply4Tools);

BENCHMARK_MAIN();
