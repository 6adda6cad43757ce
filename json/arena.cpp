#include "json/arena.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace minijson {
namespace detail {

namespace {

// Chunks grow from a size fitting the expected tree up to kMaxHeapChunkSize, which malloc still
// serves from its heap, so chunks are reused between parses rather than mapped and faulted in
// anew. Once a tree holds kMaxHeapChunkBytes in those, it is a big one, a burst whose memory
// should go back when it dies: further chunks are mapped, kMappedChunkSize each.
constexpr size_t kMaxHeapChunkSize = 64 * 1024;
constexpr size_t kMinChunkSize = 1024;
constexpr size_t kMaxHeapChunkBytes = 1024 * 1024;
constexpr size_t kMappedChunkSize = 2 * 1024 * 1024;
// Mapped chunks kept for the next big tree, so that trees of a few megabytes parsed one after
// the other do not map and fault in their memory each time; what they hold stays resident.
constexpr int kKeptMappedChunks = 4;
// Mappings of this size and more are laid on its boundaries and asked for huge pages, where the
// kernel offers them: a page fault then maps this much at once.
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

size_t pageSize()
{
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

size_t pageRounded(size_t size)
{
    const size_t page = pageSize();
    if (size > SIZE_MAX - page)
        throw std::bad_alloc();
    return (size + page - 1) & ~(page - 1);
}

// Faults in pages that are used at once: one call instead of one fault per page, which on a
// small board or a virtual machine is most of the cost of a big parse. An older kernel refuses,
// and the pages then fault in one by one.
void populate([[maybe_unused]] void *block, [[maybe_unused]] size_t length)
{
#ifdef MADV_POPULATE_WRITE
    madvise(block, length, MADV_POPULATE_WRITE);
#endif
}

void askForHugePages([[maybe_unused]] void *block, [[maybe_unused]] size_t length)
{
#ifdef MADV_HUGEPAGE
    if (length >= kHugePageSize)
        madvise(block, length, MADV_HUGEPAGE);
#endif
}

void *mapPages(size_t length)
{
    if (length < kHugePageSize) {
        void *block = mmap(nullptr, length, PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        watchMapping(block, length);
        return block;
    }
    // Mapped with room to lay it on a huge page's boundary, the rest given back.
    if (length > SIZE_MAX - kHugePageSize)
        throw std::bad_alloc();
    void *mapping = mmap(nullptr, length + kHugePageSize, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        throw std::bad_alloc();
    char *start = static_cast<char *>(mapping);
    char *block = reinterpret_cast<char *>(
        (reinterpret_cast<uintptr_t>(start) + kHugePageSize - 1) & ~uintptr_t(kHugePageSize - 1));
    const size_t head = size_t(block - start);
    if (head > 0)
        munmap(start, head);
    munmap(block + length, kHugePageSize - head);
    askForHugePages(block, length);
    populate(block, length);
    watchMapping(block, length);
    return block;
}

void unmapPages(void *block, size_t length)
{
    unwatchMapping(block, length);
    munmap(block, length);
}

// Mapped chunks given back by one tree and taken by the next; shared by every thread.
class KeptChunks
{
public:
    void *take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count > 0 ? m_chunks[--m_count] : nullptr;
    }

    bool keep(void *chunk)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == kKeptMappedChunks)
            return false;
        m_chunks[m_count++] = chunk;
        return true;
    }

private:
    std::mutex m_mutex;
    void *m_chunks[kKeptMappedChunks] = {};
    int m_count = 0;
};

KeptChunks g_keptChunks;

// What a std::string holds outside itself.
size_t heapBytes(const std::string &text)
{
    const char *data = text.data();
    const char *self = reinterpret_cast<const char *>(&text);
    if (data >= self && data < self + sizeof text)
        return 0;
    return text.capacity() + 1;
}

} // namespace

size_t systemSize(size_t size)
{
    return size >= kMapThreshold ? pageRounded(size) : size;
}

void *systemAllocate(size_t size)
{
    if (size >= kMapThreshold)
        return mapPages(pageRounded(size));
    void *block = std::malloc(size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void *systemResize(void *block, size_t oldSize, size_t newSize)
{
    const bool wasMapped = oldSize >= kMapThreshold;
    const bool mapped = newSize >= kMapThreshold;
    if (!wasMapped && !mapped) {
        void *resized = std::realloc(block, newSize);
        if (resized == nullptr)
            throw std::bad_alloc();
        return resized;
    }
    if (wasMapped && mapped) {
        const size_t oldLength = pageRounded(oldSize);
        const size_t newLength = pageRounded(newSize);
        if (newLength == oldLength)
            return block;
        // The kernel moves the pages rather than copying them, and the old and the new block
        // are never both resident.
        unwatchMapping(block, oldLength);
        void *resized = mremap(block, oldLength, newLength, MREMAP_MAYMOVE);
        if (resized == MAP_FAILED) {
            watchMapping(block, oldLength);
            throw std::bad_alloc();
        }
        // Not faulted in: a stack that grows uses its new room bit by bit, or not at all.
        if (newLength > oldLength)
            askForHugePages(resized, newLength);
        watchMapping(resized, newLength);
        return resized;
    }
    void *moved = systemAllocate(newSize);
    std::memcpy(moved, block, std::min(oldSize, newSize));
    systemFree(block, oldSize);
    return moved;
}

void systemFree(void *block, size_t size)
{
    if (size >= kMapThreshold)
        unmapPages(block, pageRounded(size));
    else
        std::free(block);
}

struct Arena::Chunk
{
    Chunk *next;
    // As systemSize gives it.
    size_t size;
    // The usable bytes follow, aligned as a block.
};

// Precedes every block above kMaxPooledSize; the list lets the arena free what its tree forgot.
struct Arena::LargeBlock
{
    LargeBlock *previous;
    LargeBlock *next;
    // What systemAllocate was given, header included.
    size_t size;
};

Arena::Arena(size_t sizeHint, Budget *budget)
    : m_cursor(m_initial)
    , m_end(m_initial + kInitialSize)
    , m_budget(budget)
{
    grow(sizeof(Arena));
    size_t size = kMinChunkSize;
    while (size < sizeHint && size < kMaxHeapChunkSize)
        size *= 2;
    m_nextChunkSize = size;
    poisonBlock(m_initial, kInitialSize);
}

Arena::~Arena()
{
    static_assert(sizeof(LargeBlock) <= kLargeHeaderSize, "links outgrew their header");
    static_assert(kMappedChunkSize >= kMapThreshold, "a chunk is either mapped or from malloc");
    static_assert(kMaxHeapChunkSize < kMapThreshold, "a chunk is either mapped or from malloc");
    while (m_kept != nullptr) {
        KeptString *next = m_kept->next;
        m_kept->~KeptString();
        m_kept = next;
    }
    while (m_large != nullptr) {
        LargeBlock *next = m_large->next;
        systemFree(m_large, m_large->size);
        m_large = next;
    }
    while (m_chunks != nullptr) {
        Chunk *next = m_chunks->next;
        const size_t size = m_chunks->size;
        if (size < kMapThreshold) {
            unpoisonBlock(m_chunks, size);
            std::free(m_chunks);
        } else {
            // Kept, it must not be addressable; unmapped, its range may come back as
            // anything else.
            poisonBlock(m_chunks, size);
            unwatchMapping(m_chunks, size);
            if (size != kMappedChunkSize || !g_keptChunks.keep(m_chunks)) {
                unpoisonBlock(m_chunks, size);
                munmap(m_chunks, size);
            }
        }
        m_chunks = next;
    }
    // The arena itself may live on the stack, whose next frames must find it addressable.
    unpoisonBlock(m_initial, kInitialSize);
}

KeptString *Arena::keepString(Arena *arena, const char *text, size_t size)
{
    if (arena == nullptr)
        return new KeptString { std::string(text, size), nullptr, nullptr, 0 };
    void *block = arena->allocate(sizeof(KeptString));
    KeptString *kept;
    try {
        kept = new (block) KeptString { std::string(text, size), nullptr, arena->m_kept, 0 };
    } catch (...) {
        arena->release(block, sizeof(KeptString));
        throw;
    }
    if (arena->m_kept != nullptr)
        arena->m_kept->previous = kept;
    arena->m_kept = kept;
    // Only ever asked for after a parse, when no budget is attached.
    kept->counted = heapBytes(kept->value);
    arena->m_bytes += kept->counted;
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
    arena->m_bytes -= kept->counted;
    kept->~KeptString();
    arena->release(kept, sizeof(KeptString));
}

void Arena::recountString(Arena *arena, KeptString *kept)
{
    if (arena == nullptr)
        return;
    arena->m_bytes -= kept->counted;
    kept->counted = heapBytes(kept->value);
    arena->m_bytes += kept->counted;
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

void *Arena::adoptLarge(void *memory, size_t size)
{
    try {
        grow(systemSize(size));
    } catch (...) {
        systemFree(memory, size);
        throw;
    }
    return linkLarge(memory, size);
}

void *Arena::linkLarge(void *memory, size_t size)
{
    auto *large = static_cast<LargeBlock *>(memory);
    large->previous = nullptr;
    large->next = m_large;
    large->size = size;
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
        const size_t total = kLargeHeaderSize + rounded;
        // Counted first: a block beyond the budget is never allocated.
        grow(systemSize(total));
        void *memory;
        try {
            memory = systemAllocate(total);
        } catch (...) {
            shrink(systemSize(total));
            throw;
        }
        return linkLarge(memory, total);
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
        shrink(systemSize(large->size));
        systemFree(large, large->size);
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
        const bool mapped = m_heapChunkBytes >= kMaxHeapChunkBytes;
        const size_t chunkSize
            = mapped ? kMappedChunkSize : std::max(m_nextChunkSize, size + header);
        grow(chunkSize);
        Chunk *chunk;
        if (!mapped) {
            chunk = static_cast<Chunk *>(std::malloc(chunkSize));
        } else if ((chunk = static_cast<Chunk *>(g_keptChunks.take())) != nullptr) {
            unpoisonBlock(chunk, chunkSize);
            watchMapping(chunk, chunkSize);
        } else {
            try {
                chunk = static_cast<Chunk *>(mapPages(chunkSize));
            } catch (...) {
                chunk = nullptr;
            }
        }
        if (chunk == nullptr) {
            shrink(chunkSize);
            throw std::bad_alloc();
        }
        chunk->next = m_chunks;
        chunk->size = chunkSize;
        m_chunks = chunk;
        m_cursor = reinterpret_cast<char *>(chunk) + header;
        m_end = reinterpret_cast<char *>(chunk) + chunkSize;
        if (!mapped) {
            m_heapChunkBytes += chunkSize;
            m_nextChunkSize = std::min(m_nextChunkSize * 2, kMaxHeapChunkSize);
        }
        poisonBlock(m_cursor, size_t(m_end - m_cursor));
    }
    void *block = m_cursor;
    m_cursor += size;
    unpoisonBlock(block, size);
    return block;
}

} // namespace detail
} // namespace minijson
