// Replaces the global operator new and delete of the benchmark programs, so that the heap of
// one object can be measured exactly (malloc's own statistics miss chunks it caches per thread).

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "BenchSupport.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<long long> countedBytes{0};

void* allocate(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    if (counting.load(std::memory_order_relaxed)) {
        countedBytes.fetch_add(static_cast<long long>(::malloc_usable_size(memory)),
                               std::memory_order_relaxed);
    }
    return memory;
}

void release(void* memory) noexcept {
    if (memory != nullptr && counting.load(std::memory_order_relaxed)) {
        countedBytes.fetch_sub(static_cast<long long>(::malloc_usable_size(memory)),
                               std::memory_order_relaxed);
    }
    std::free(memory);
}

}  // namespace

namespace connector::bench {

HeapCount::HeapCount() {
    countedBytes.store(0);
    counting.store(true);
}

HeapCount::~HeapCount() {
    counting.store(false);
}

long long HeapCount::liveBytes() const {
    return countedBytes.load();
}

}  // namespace connector::bench

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
