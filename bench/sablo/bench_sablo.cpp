// Costs of the library's framing and sealing, as ratios against plain baselines measured in the
// same run: reassembly against memcpy of the same bytes, sealing/opening against raw AES-256-CBC
// of the same size. The counters "x_memcpy" and "x_raw_aes" are those ratios.
#include "packet.h"
#include "sealed.h"
#include "yotra_crypto.h"
#include "yotra_platform.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Concatenates `packets` framed copies of a `payload`-byte body. GenSabloPacket allocates each
// frame, which is appended and then freed.
std::string stream(size_t payload, size_t packets) {
    std::string wire;
    std::string body(payload, 'j');
    for (size_t i = 0; i < packets; ++i) {
        unsigned char* p = nullptr;
        int n = GenSabloPacket(3, body.data(), static_cast<uint16_t>(body.size()), &p);
        wire.append(reinterpret_cast<char*>(p), static_cast<size_t>(n));
        yotra_platform_free(p);
    }
    return wire;
}

// Adds each delivered packet's length into the size_t behind arg.
void onPacket(void* arg, uint8_t, uint8_t, const unsigned char*, uint32_t len, const char*, const char*) {
    *static_cast<size_t*>(arg) += len;
}

// Reassembles a stream of packets delivered in TCP-sized chunks.
void BM_StreamReassembly(benchmark::State& state) {
    // Chunks of 1448 bytes, so packet boundaries fall inside chunks and reassembly must carry
    // partial packets over.
    const size_t payload = static_cast<size_t>(state.range(0)), chunk = 1448;
    // About 1 MiB of wire. Payload 1024 gives 1048576 / 1028 = 1020 packets, payload 64 gives
    // 15420, and payload 16384 gives 63.
    const std::string wire = stream(payload, (1u << 20) / (payload + 4));
    std::vector<char> copy(wire.size());
    double own = 0, base = 0;
    for (auto _ : state) {
        // A fresh zeroed buffer per iteration, so no partial packet carries over from the previous
        // pass.
        BridgeResponseBufferNode buf{};
        size_t got = 0;
        auto t0 = Clock::now();
        for (size_t at = 0; at < wire.size(); at += chunk)
            SabloStreamReceive(&buf, reinterpret_cast<const unsigned char*>(wire.data()) + at,
                               std::min(chunk, wire.size() - at), "127.0.0.1", 0, onPacket, &got, 0);
        auto t1 = Clock::now();
        // The baseline copies the same bytes in the same chunk sizes, so only the per-byte work
        // differs.
        for (size_t at = 0; at < wire.size(); at += chunk)
            std::memcpy(copy.data() + at, wire.data() + at, std::min(chunk, wire.size() - at));
        benchmark::DoNotOptimize(copy.data());
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(got);
        own += seconds(t0, t1);
        base += seconds(t1, t2);
        // Manual time reports reassembly alone. The memcpy time is used only for the ratio.
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    // Total reassembly time over total copy time across all iterations.
    state.counters["x_memcpy"] = own / base;
}
BENCHMARK(BM_StreamReassembly)->Arg(64)->Arg(1024)->Arg(16384)->UseManualTime();

// Seals and opens `size` bytes of content against encrypting and decrypting them raw.
void BM_SealOpen(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::string text(size, 'c');
    unsigned char key[32], iv[16];
    // Key and IV are derived once outside the loop, so the baseline times only the cipher. Buffers
    // of size + 32 leave room for CBC padding.
    SabloDeriveKey("pre-shared key", key, iv);
    std::vector<unsigned char> cipher(size + 32), plain(size + 32);
    double own = 0, base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        char* sealed = nullptr;
        char* opened = nullptr;
        // Timed together with both frees. Return codes are not checked.
        SabloSealBytes(text.data(), text.size(), "pre-shared key", &sealed);
        SabloOpenContent("pre-shared key", sealed, 0, 0, &opened);
        benchmark::DoNotOptimize(opened);
        yotra_platform_free(sealed);
        yotra_platform_free(opened);
        auto t1 = Clock::now();
        // Encrypts the same plaintext, then decrypts the n bytes the encryption returned.
        int n = YOTRA3rdAESEncrypt(0, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(size), key, iv, cipher.data(), static_cast<int>(cipher.size()));
        YOTRA3rdAESDecrypt(0, cipher.data(), n, key, iv, plain.data(), static_cast<int>(plain.size()));
        benchmark::DoNotOptimize(plain.data());
        auto t2 = Clock::now();
        own += seconds(t0, t1);
        base += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    // Seal plus open time over raw encrypt plus decrypt time, summed across iterations.
    state.counters["x_raw_aes"] = own / base;
}
BENCHMARK(BM_SealOpen)->Arg(256)->Arg(4096)->Arg(65536)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
