// The nonce link's check of a live session cookie, which every request of a signed-in page
// makes on whichever I/O thread serves it: from one thread, and from 4 and 8 at once on one
// store, where a lock every check takes exclusively would make the threads take turns.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "NonceStore.hpp"

namespace {

using connector::nonce::NonceStore;

constexpr std::uint16_t kPort = 8080;

NonceStore& store() {
    static NonceStore shared;
    return shared;
}

const std::string& liveSession() {
    static const std::string token = store().openSession(kPort);
    return token;
}

void BM_NonceStore_IsSession(benchmark::State& state) {
    const std::string& token = liveSession();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store().isSession(token, kPort));
    }
}
BENCHMARK(BM_NonceStore_IsSession)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
