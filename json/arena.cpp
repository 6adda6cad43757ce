#include "json/arena.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace minijson {
namespace detail {

namespace {

// Chunks grow from a size fitting the expected tree up to this size, which malloc still serves
// from its heap, so chunks are reused between parses rather than mapped and faulted in anew.
constexpr size_t kMaxChunkSize = 64 * 1024;
constexpr size_t kMinChunkSize = 1024;

} // namespace

struct Arena::Chunk
{
    Chunk *next;
    size_t size;
    // The usable bytes follow, aligned as a block.
};

// Precedes every block above kMaxPooledSize; the list lets the arena free what its tree forgot.
struct Arena::LargeBlock
{
    LargeBlock *previous;
    LargeBlock *next;
};

Arena::Arena(size_t sizeHint)
    : m_cursor(m_initial)
    , m_end(m_initial + kInitialSize)
{
    size_t size = kMinChunkSize;
    while (size < sizeHint && size < kMaxChunkSize)
        size *= 2;
    m_nextChunkSize = size;
    poisonBlock(m_initial, kInitialSize);
}

Arena::~Arena()
{
    static_assert(sizeof(LargeBlock) <= kLargeHeaderSize, "links outgrew their header");
    while (m_kept != nullptr) {
        KeptString *next = m_kept->next;
        m_kept->~KeptString();
        m_kept = next;
    }
    while (m_large != nullptr) {
        LargeBlock *next = m_large->next;
        std::free(m_large);
        m_large = next;
    }
    while (m_chunks != nullptr) {
        Chunk *next = m_chunks->next;
        unpoisonBlock(m_chunks, m_chunks->size);
        std::free(m_chunks);
        m_chunks = next;
    }
    // The arena itself may live on the stack, whose next frames must find it addressable.
    unpoisonBlock(m_initial, kInitialSize);
}

KeptString *Arena::keepString(Arena *arena, const char *text, size_t size)
{
    if (arena == nullptr)
        return new KeptString { std::string(text, size), nullptr, nullptr };
    void *block = arena->allocate(sizeof(KeptString));
    KeptString *kept;
    try {
        kept = new (block) KeptString { std::string(text, size), nullptr, arena->m_kept };
    } catch (...) {
        arena->release(block, sizeof(KeptString));
        throw;
    }
    if (arena->m_kept != nullptr)
        arena->m_kept->previous = kept;
    arena->m_kept = kept;
    return kept;
}

void Arena::dropString(Arena *arena, KeptString *kept)
{
    if (arena == nullptr) {
        delete kept;
        return;
    }
    if (kept->previous != nullptr)
        kept->previous->next = kept->next;
    else
        arena->m_kept = kept->next;
    if (kept->next != nullptr)
        kept->next->previous = kept->previous;
    kept->~KeptString();
    arena->release(kept, sizeof(KeptString));
}

size_t Arena::roundedSize(size_t size)
{
    if (size <= kMaxExactSize)
        return size == 0 ? kGranule : (size + kGranule - 1) & ~(kGranule - 1);
    if (size > kMaxPooledSize)
        return size;
    size_t rounded = kMaxExactSize * 2;
    while (rounded < size)
        rounded *= 2;
    return rounded;
}

int Arena::sizeClass(size_t rounded)
{
    if (rounded <= kMaxExactSize)
        return int(rounded / kGranule) - 1;
    int index = kExactClasses;
    for (size_t size = kMaxExactSize * 2; size < rounded; size *= 2)
        ++index;
    return index;
}

void *Arena::adoptLarge(void *memory)
{
    auto *large = static_cast<LargeBlock *>(memory);
    large->previous = nullptr;
    large->next = m_large;
    if (m_large != nullptr)
        m_large->previous = large;
    m_large = large;
    return static_cast<char *>(memory) + kLargeHeaderSize;
}

void *Arena::allocateSlow(size_t size)
{
    const size_t rounded = roundedSize(size);
    if (rounded > kMaxPooledSize) {
        if (rounded > SIZE_MAX - kLargeHeaderSize)
            throw std::bad_alloc();
        void *memory = std::malloc(kLargeHeaderSize + rounded);
        if (memory == nullptr)
            throw std::bad_alloc();
        return adoptLarge(memory);
    }
    const int index = sizeClass(rounded);
    if (FreeBlock *block = m_free[index]) {
        unpoisonBlock(block, rounded);
        m_free[index] = block->next;
        return block;
    }
    return allocateFromChunk(rounded);
}

void Arena::releaseSlow(void *block, size_t size)
{
    if (block == nullptr)
        return;
    const size_t rounded = roundedSize(size);
    if (rounded > kMaxPooledSize) {
        auto *large = reinterpret_cast<LargeBlock *>(static_cast<char *>(block) - kLargeHeaderSize);
        if (large->previous != nullptr)
            large->previous->next = large->next;
        else
            m_large = large->next;
        if (large->next != nullptr)
            large->next->previous = large->previous;
        std::free(large);
        return;
    }
    const int index = sizeClass(rounded);
    auto *free = static_cast<FreeBlock *>(block);
    free->next = m_free[index];
    m_free[index] = free;
    poisonBlock(block, rounded);
}

void *Arena::allocateFromChunk(size_t size)
{
    if (size_t(m_end - m_cursor) < size) {
        const size_t header = (sizeof(Chunk) + kGranule - 1) & ~(kGranule - 1);
        const size_t chunkSize = std::max(m_nextChunkSize, size + header);
        auto *chunk = static_cast<Chunk *>(std::malloc(chunkSize));
        if (chunk == nullptr)
            throw std::bad_alloc();
        chunk->next = m_chunks;
        chunk->size = chunkSize;
        m_chunks = chunk;
        m_cursor = reinterpret_cast<char *>(chunk) + header;
        m_end = reinterpret_cast<char *>(chunk) + chunkSize;
        m_nextChunkSize = std::min(m_nextChunkSize * 2, kMaxChunkSize);
        poisonBlock(m_cursor, size_t(m_end - m_cursor));
    }
    void *block = m_cursor;
    m_cursor += size;
    unpoisonBlock(block, size);
    return block;
}

} // namespace detail
} // namespace minijson
