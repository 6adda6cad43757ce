#ifndef JSON_ARENA_H
#define JSON_ARENA_H

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define MINIJSON_POISON_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MINIJSON_POISON_BLOCKS 1
#endif
#endif
#ifdef MINIJSON_POISON_BLOCKS
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace minijson {
namespace detail {

// AddressSanitizer sees an arena's chunks as memory in use all along. Under it, what the arena
// holds back (blocks given back, room not yet cut) is marked unaddressable, so that a block
// read after it went back to the arena shows as a use after free.
inline void poisonBlock([[maybe_unused]] const void *block, [[maybe_unused]] size_t size)
{
#ifdef MINIJSON_POISON_BLOCKS
    __asan_poison_memory_region(block, size);
#endif
}

inline void unpoisonBlock([[maybe_unused]] const void *block, [[maybe_unused]] size_t size)
{
#ifdef MINIJSON_POISON_BLOCKS
    __asan_unpoison_memory_region(block, size);
#endif
}

// Memory that LeakSanitizer does not see as the heap (mapped on our own) is scanned for pointers
// into the heap only once it is registered.
inline void watchMapping([[maybe_unused]] const void *block, [[maybe_unused]] size_t size)
{
#ifdef MINIJSON_POISON_BLOCKS
    __lsan_register_root_region(block, size);
#endif
}

inline void unwatchMapping([[maybe_unused]] const void *block, [[maybe_unused]] size_t size)
{
#ifdef MINIJSON_POISON_BLOCKS
    __lsan_unregister_root_region(block, size);
#endif
}

// Thrown where growing would take a parse beyond its budget; the parser turns it into a
// CMemoryBudgetException once what it built is gone.
struct BudgetExceeded
{
};

// The bytes that one parse may hold: the tree's arena and the parser's stacks draw on it.
class Budget
{
public:
    explicit Budget(size_t limit)
        : m_limit(limit)
    { }

    void take(size_t bytes)
    {
        if (bytes > m_limit - m_used)
            throw BudgetExceeded();
        m_used += bytes;
    }
    void give(size_t bytes) { m_used -= bytes; }
    size_t limit() const { return m_limit; }

private:
    const size_t m_limit;
    size_t m_used = 0;
};

// Memory for the blocks too big for an arena's chunks, and for the parser's stacks. From
// kMapThreshold bytes on a block is mapped on its own: it goes back to the system when freed,
// where malloc would keep it for itself (its own threshold rises after every big free), and its
// pages are faulted in with one call instead of one fault each. Smaller ones come from malloc.
// Each throws std::bad_alloc on failure; a failed resize leaves the block as it was.
constexpr size_t kMapThreshold = 128 * 1024;
// What the system holds for a block of `size` bytes.
size_t systemSize(size_t size);
void *systemAllocate(size_t size);
void *systemResize(void *block, size_t oldSize, size_t newSize);
void systemFree(void *block, size_t size);

// A std::string handed out by reference for a text that lives in an arena block; it lives as
// long as its arena, or until dropped.
struct KeptString
{
    std::string value;
    KeptString *previous;
    KeptString *next;
    // What the arena counts for `value` beyond this struct.
    size_t counted;
};

// Memory for the entities, keys and element lists of one tree. A parse makes hundreds of
// thousands of small blocks that all die together, so they are cut from large chunks instead of
// coming from malloc one by one. Released blocks go to a free list per size class and are handed
// out again, so a tree that is edited for a long time does not grow without bound. The arena
// counts what it holds from the system, which is the tree's size; with a budget it refuses to
// grow beyond it.
class Arena
{
public:
    // sizeHint: roughly how many bytes the tree will take, to size the first chunk. A budget
    // must outlive the arena, or be detached first.
    explicit Arena(size_t sizeHint = 0, Budget *budget = nullptr);
    ~Arena();

    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // The usable size of a block asked for with `size`; a caller may use all of it.
    static size_t roundedSize(size_t size);

    void *allocate(size_t size)
    {
        if (size - 1 < kMaxExactSize) {
            const size_t rounded = (size + kGranule - 1) & ~(kGranule - 1);
            FreeBlock *&head = m_free[rounded / kGranule - 1];
            if (FreeBlock *block = head) {
                unpoisonBlock(block, rounded);
                head = block->next;
                return block;
            }
            if (size_t(m_end - m_cursor) >= rounded) {
                void *block = m_cursor;
                m_cursor += rounded;
                unpoisonBlock(block, rounded);
                return block;
            }
        }
        return allocateSlow(size);
    }

    // `size` must be what allocate was given (or its rounded size).
    void release(void *block, size_t size)
    {
        if (size - 1 < kMaxExactSize && block != nullptr) {
            const size_t rounded = (size + kGranule - 1) & ~(kGranule - 1);
            auto *free = static_cast<FreeBlock *>(block);
            FreeBlock *&head = m_free[rounded / kGranule - 1];
            free->next = head;
            head = free;
            poisonBlock(block, rounded);
            return;
        }
        releaseSlow(block, size);
    }

    // Blocks of more than kMaxPooledSize bytes come from systemAllocate one by one, each behind
    // a header of kLargeHeaderSize bytes that links it into the arena.
    static bool isLarge(size_t size) { return size > kMaxPooledSize; }
    static constexpr size_t kLargeHeaderSize
        = (3 * sizeof(void *) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    // Takes over `memory`, `size` bytes from systemAllocate, as a large block that starts
    // kLargeHeaderSize bytes in, and returns that block; it is released as one of more than
    // kMaxPooledSize bytes. Counts against the budget, which the caller has made room in.
    void *adoptLarge(void *memory, size_t size);

    // The bytes this arena holds from the system: itself, its chunks, its large blocks and the
    // texts of its kept strings.
    size_t bytes() const { return m_bytes; }
    // From now on the arena grows without a bound.
    void detachBudget() { m_budget = nullptr; }

    // With a null arena, the copy is allocated on its own.
    static KeptString *keepString(Arena *arena, const char *text, size_t size);
    static void dropString(Arena *arena, KeptString *kept);
    // Counts the text of a kept string anew after it was changed.
    static void recountString(Arena *arena, KeptString *kept);

private:
    struct Chunk;
    struct LargeBlock;
    struct FreeBlock
    {
        FreeBlock *next;
    };

    // Blocks up to kMaxExactSize come in steps of kGranule, larger ones in powers of two up to
    // kMaxPooledSize; beyond that a block is a malloc of its own, since it is rare and large
    // enough for malloc's cost not to matter. Such blocks are linked into the arena all the same,
    // so that every block goes with the arena, whichever way its tree is torn down.
    static constexpr size_t kGranule = 8;
    static constexpr size_t kMaxExactSize = 256;
    static constexpr size_t kMaxPooledSize = 16384;
    static constexpr int kExactClasses = int(kMaxExactSize / kGranule);
    static constexpr int kClasses = kExactClasses + 6; // 512 .. 16384

    static int sizeClass(size_t roundedSize);
    void *allocateSlow(size_t size);
    void releaseSlow(void *block, size_t size);
    void *allocateFromChunk(size_t size);
    void *linkLarge(void *memory, size_t size);
    void grow(size_t bytes)
    {
        if (m_budget != nullptr)
            m_budget->take(bytes);
        m_bytes += bytes;
    }
    void shrink(size_t bytes)
    {
        if (m_budget != nullptr)
            m_budget->give(bytes);
        m_bytes -= bytes;
    }

    // A small tree, such as a command frame, fits here and needs no chunk at all.
    static constexpr size_t kInitialSize = 512;

    char *m_cursor;
    char *m_end;
    Chunk *m_chunks = nullptr;
    LargeBlock *m_large = nullptr;
    KeptString *m_kept = nullptr;
    Budget *m_budget;
    size_t m_bytes = 0;
    size_t m_nextChunkSize;
    // Bytes in chunks from malloc; past a bound, chunks are mapped.
    size_t m_heapChunkBytes = 0;
    FreeBlock *m_free[kClasses] = {};
    alignas(kGranule) char m_initial[kInitialSize];
};

} // namespace detail
} // namespace minijson

#endif
