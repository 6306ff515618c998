// One push and one take of a 1 MiB frame through the frame ring against two memcpy of the same
// frame (the copies a hand-over cannot avoid). Target: push + take <= 1.3x two memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "frame_buffer.h"

namespace {

constexpr size_t kFrame = 1u << 20;

std::vector<uint8_t>& Source() {
    static std::vector<uint8_t> src = [] {
        std::vector<uint8_t> v(kFrame);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint8_t(i * 31 + 7);
        return v;
    }();
    return src;
}

void TwoMemcpy(std::vector<uint8_t>& slot, std::vector<uint8_t>& dest) {
    memcpy(slot.data(), Source().data(), kFrame);
    benchmark::ClobberMemory();
    memcpy(dest.data(), slot.data(), kFrame);
    benchmark::DoNotOptimize(dest.data());
}

void PushTake(std::vector<uint8_t>& dest) {
    uint32_t n = 0;
    if (PushMJPEGFrame_Agent(Source().data(), int32_t(kFrame)) != 0 ||
        GetMJPEGFrame_Agent(dest.data(), int32_t(dest.size()), &n) != 0 || n != kFrame)
        abort();
    benchmark::DoNotOptimize(dest.data());
}

void BM_TwoMemcpy1MiB(benchmark::State& state) {
    std::vector<uint8_t> slot(kFrame), dest(kFrame);
    for (auto _ : state)
        TwoMemcpy(slot, dest);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}
BENCHMARK(BM_TwoMemcpy1MiB);

void BM_PushTake1MiB(benchmark::State& state) {
    InitFrameBuffer_Agent();
    std::vector<uint8_t> dest(kFrame);
    for (auto _ : state)
        PushTake(dest);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
    CleanupFrameBuffer_Agent();
}
BENCHMARK(BM_PushTake1MiB);

int64_t ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Both, alternating in the same loop so that machine load hits them alike; reports the ratio of
// the thread's CPU time (time on a loaded machine would count other programs' turns too). The
// second ratio compares with two memcpy through ten rotating 1 MiB buffers, as the ring walks
// its ten slots: it shows what the ring adds beyond the cache-cold copies its size implies.
void BM_PushTakeOverTwoMemcpy(benchmark::State& state) {
    InitFrameBuffer_Agent();
    std::vector<uint8_t> slot(kFrame), dest(kFrame);
    std::vector<std::vector<uint8_t>> ring10(10, std::vector<uint8_t>(kFrame));
    size_t next = 0;
    int64_t ring = 0, copies = 0, rotating = 0;
    for (auto _ : state) {
        int64_t t0 = ThreadCpuNs();
        PushTake(dest);
        int64_t t1 = ThreadCpuNs();
        TwoMemcpy(slot, dest);
        int64_t t2 = ThreadCpuNs();
        TwoMemcpy(ring10[next], dest);
        int64_t t3 = ThreadCpuNs();
        next = (next + 1) % ring10.size();
        ring += t1 - t0;
        copies += t2 - t1;
        rotating += t3 - t2;
    }
    state.counters["ratio"] = double(ring) / double(copies);
    state.counters["ratio_rotating"] = double(ring) / double(rotating);
    state.counters["target"] = 1.3;
    CleanupFrameBuffer_Agent();
}
BENCHMARK(BM_PushTakeOverTwoMemcpy)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
