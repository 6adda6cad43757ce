#include "json/tree.h"

#include <algorithm>
#include <map>

// How an object keeps its members: an array in the order of adding, which gives positions,
// followed by an array of indexes into it sorted by key, which gives the writer its order and
// lookups in large objects their speed. The parser hands whole member lists over at once;
// building operations add and remove one member at a time. Past a few members those would
// shift both arrays on every step, so an object edited that way keeps an index instead: a
// search tree by key, and removed members left as holes in the array (squeezed out once they
// outnumber the rest), with a tree of counts that finds a position among the holes.

namespace minijson {

namespace {

// Up to this many members a key is found by looking at each; beyond it by halving the index
// list.
constexpr int kLinearLookupLimit = 8;
// Below this many members sorting the index list by insertion beats std::sort.
constexpr int kInsertionSortLimit = 16;
// From this many members on, the keys are sorted as numbers made of their first bytes (after
// those that all of them share) and compared whole only where those are equal: a comparison
// then reads the array being sorted instead of two members and two keys spread over the arena,
// whose cache misses made sorting the keys of a big object most of its parse.
constexpr int kPrefixSortLimit = 64;
// From this many members on, an object edited one member at a time keeps an index: below it,
// shifting the arrays costs less than the tree.
constexpr int kIndexThreshold = 32;
// Holes are squeezed out once there are more of them than members, and at least this many.
constexpr int kMinHolesToSqueeze = 16;

using detail::Member;

int compareMembers(const Member &a, const Member &b)
{
    return detail::compareKeys(a.key, a.keySize, b.key, b.keySize);
}

struct PrefixedSlot
{
    // The first bytes of the key, the first one highest, padded with zeros: numbers in the
    // byte-wise order of the keys, and equal where a key ends in zeros that another lacks.
    std::uint64_t prefix;
    std::int32_t slot;
};

std::uint64_t prefixOf(const char *key, size_t size)
{
    std::uint64_t prefix = 0;
    for (size_t i = 0; i < sizeof prefix; ++i)
        prefix = prefix << 8 | (i < size ? static_cast<unsigned char>(key[i]) : 0);
    return prefix;
}

// Sorts entries in place by their prefixes' bytes from the highest, a byte at a time, without
// scratch memory; a bucket of few entries, or of one prefix, is sorted by `less`, which orders
// by prefix first. A comparison sort of hundreds of thousands of keys spent most of a big
// object's parse.
template <typename Less>
void sortByBytes(PrefixedSlot *begin, PrefixedSlot *end, int shift, const Less &less)
{
    constexpr ptrdiff_t kComparisonSortLimit = 64;
    const auto digit
        = [&shift](const PrefixedSlot &entry) { return unsigned(entry.prefix >> shift) & 0xffu; };
    for (; shift >= 0; shift -= 8) {
        if (end - begin <= kComparisonSortLimit)
            break;
        size_t counts[256] = {};
        for (const PrefixedSlot *entry = begin; entry != end; ++entry)
            ++counts[digit(*entry)];
        if (counts[digit(*begin)] == size_t(end - begin))
            continue;
        PrefixedSlot *heads[256];
        PrefixedSlot *tails[256];
        PrefixedSlot *at = begin;
        for (int bucket = 0; bucket < 256; ++bucket) {
            heads[bucket] = at;
            at += counts[bucket];
            tails[bucket] = at;
        }
        for (unsigned bucket = 0; bucket < 256; ++bucket) {
            while (heads[bucket] != tails[bucket]) {
                const unsigned home = digit(*heads[bucket]);
                if (home == bucket)
                    ++heads[bucket];
                else
                    std::swap(*heads[bucket], *heads[home]++);
            }
        }
        at = begin;
        for (const size_t size : counts) {
            if (size > 1)
                sortByBytes(at, at + size, shift - 8, less);
            at += size;
        }
        return;
    }
    std::sort(begin, end, less);
}

// As TreeAccess::sortOrder, for many members; the scratch array comes from the arena. Returns
// whether two keys side by side may be equal: only where their prefixes are.
bool sortByPrefix(detail::Arena &arena, const Member *members, std::int32_t *order, int count)
{
    // Keys such as "sensor/0001" all begin alike: those bytes are left out of every prefix.
    size_t shared = size_t(members[order[0]].keySize);
    const char *first = members[order[0]].key;
    for (int i = 1; i < count && shared > 0; ++i) {
        const Member &member = members[order[i]];
        const size_t common = std::min(shared, size_t(member.keySize));
        size_t same = 0;
        while (same < common && member.key[same] == first[same])
            ++same;
        shared = same;
    }
    const size_t bytes = sizeof(PrefixedSlot) * size_t(count);
    auto *entries = static_cast<PrefixedSlot *>(arena.allocate(bytes));
    for (int i = 0; i < count; ++i) {
        const Member &member = members[order[i]];
        entries[i] = { prefixOf(member.key + shared, size_t(member.keySize) - shared), order[i] };
    }
    // Keys of one prefix are put in order whole; equal keys stay in the order of adding.
    const auto less = [members, shared](const PrefixedSlot &a, const PrefixedSlot &b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const Member &x = members[a.slot];
        const Member &y = members[b.slot];
        const int result = detail::compareKeys(x.key + shared, x.keySize - std::int32_t(shared),
            y.key + shared, y.keySize - std::int32_t(shared));
        return result < 0 || (result == 0 && a.slot < b.slot);
    };
    sortByBytes(entries, entries + count, 56, less);
    bool samePrefixes = false;
    for (int i = 1; i < count && !samePrefixes; ++i)
        samePrefixes = entries[i].prefix == entries[i - 1].prefix;
    for (int i = 0; i < count; ++i)
        order[i] = entries[i].slot;
    arena.release(entries, bytes);
    return samePrefixes;
}

} // namespace

namespace detail {

template <typename T> class ArenaAllocator
{
public:
    using value_type = T;

    explicit ArenaAllocator(Arena *arena)
        : m_arena(arena)
    { }
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U> &other)
        : m_arena(other.arena())
    { }

    T *allocate(size_t count) { return static_cast<T *>(m_arena->allocate(sizeof(T) * count)); }
    void deallocate(T *block, size_t count) { m_arena->release(block, sizeof(T) * count); }
    Arena *arena() const { return m_arena; }
    bool operator==(const ArenaAllocator &other) const { return m_arena == other.m_arena; }
    bool operator!=(const ArenaAllocator &other) const { return m_arena != other.m_arena; }

private:
    Arena *m_arena;
};

struct KeyLess
{
    bool operator()(const std::string_view &a, const std::string_view &b) const
    {
        return compareKeys(a.data(), std::int32_t(a.size()), b.data(), std::int32_t(b.size())) < 0;
    }
};

struct MemberIndex
{
    using Map = std::map<std::string_view, std::int32_t, KeyLess,
        ArenaAllocator<std::pair<const std::string_view, std::int32_t>>>;

    explicit MemberIndex(Arena *arena)
        : slots(KeyLess(), Map::allocator_type(arena))
    { }

    // Key to slot; the keys point at the members' own key blocks.
    Map slots;
    // The slots in the members' index list no longer follow the keys.
    bool orderStale = true;
    // A Fenwick tree of the count of members per slot, over `positionsSize` slots, or null.
    std::int32_t *positions = nullptr;
    std::int32_t positionsCapacity = 0;
    std::int32_t positionsSize = 0;
};

int TreeAccess::find(const CObject &object, const char *key, size_t size)
{
    if (size > size_t(INT32_MAX))
        return -1;
    const auto keySize = std::int32_t(size);
    if (object.index() != nullptr) {
        const auto found = object.index()->slots.find(std::string_view(key, size));
        return found == object.index()->slots.end() ? -1 : found->second;
    }
    const detail::Member *members = object.members();
    if (object.m_count <= kLinearLookupLimit) {
        for (int i = 0; i < object.m_count; ++i) {
            if (members[i].keySize == keySize
                && (keySize == 0 || std::memcmp(members[i].key, key, size) == 0))
                return i;
        }
        return -1;
    }
    const std::int32_t *order = memberOrder(object.members(), object.capacity());
    int low = 0;
    int high = object.m_count;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        const detail::Member &member = members[order[middle]];
        const int result = compareKeys(member.key, member.keySize, key, keySize);
        if (result == 0)
            return order[middle];
        if (result < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

bool TreeAccess::sortOrder(CObject &object)
{
    const detail::Member *members = object.members();
    std::int32_t *order = memberOrder(object.members(), object.capacity());
    const int count = object.m_count;
    // Equal keys stay in the order of adding, which the parser relies on to keep the later one.
    auto less = [members](std::int32_t a, std::int32_t b) {
        const int result = compareMembers(members[a], members[b]);
        return result < 0 || (result == 0 && a < b);
    };
    if (count <= kInsertionSortLimit) {
        for (int i = 1; i < count; ++i) {
            const std::int32_t moving = order[i];
            int j = i;
            for (; j > 0 && less(moving, order[j - 1]); --j)
                order[j] = order[j - 1];
            order[j] = moving;
        }
        return true;
    }
    if (count < kPrefixSortLimit) {
        std::sort(order, order + count, less);
        return true;
    }
    return sortByPrefix(*object.arena(), members, order, count);
}

void TreeAccess::adoptMembers(CObject &object, const detail::Member *source, int count)
{
    if (count == 0)
        return;
    MemberBlock *block = MemberBlock::make(*object.m_arena, count);
    std::memcpy(block->members(), source, sizeof(detail::Member) * size_t(count));
    settleMembers(object, block, count);
}

void TreeAccess::adoptMemberBlock(CObject &object, void *memory, size_t size, int count)
{
    auto *block = static_cast<MemberBlock *>(object.m_arena->adoptLarge(memory, size));
    block->arena = object.m_arena;
    block->index = nullptr;
    block->capacity = count;
    settleMembers(object, block, count);
}

void TreeAccess::settleMembers(CObject &object, MemberBlock *block, int count)
{
    Arena &arena = *block->arena;
    block->used = count;
    object.m_block = block;
    object.m_hasBlock = true;
    object.m_count = count;
    std::int32_t *order = memberOrder(block->members(), count);
    for (int i = 0; i < count; ++i)
        order[i] = i;
    if (!sortOrder(object))
        return;

    // Equal keys now sit side by side, the earliest first: it takes the value of the last.
    detail::Member *members = object.members();
    bool duplicates = false;
    int runStart = 0;
    for (int i = 1; i < count; ++i) {
        detail::Member &first = members[order[runStart]];
        detail::Member &current = members[order[i]];
        if (compareMembers(first, current) != 0) {
            runStart = i;
            continue;
        }
        destroy(arena, first.value);
        first.value = current.value;
        current.value = nullptr;
        duplicates = true;
    }
    if (!duplicates)
        return;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (members[i].value == nullptr) {
            releaseKey(arena, members[i]);
            continue;
        }
        members[kept++] = members[i];
    }
    // The index list sits behind `capacity` members, which stays as allocated.
    object.m_count = kept;
    block->used = kept;
    for (int i = 0; i < kept; ++i)
        order[i] = i;
    sortOrder(object);
}

Arena &TreeAccess::ensureArena(CObject &object)
{
    if (object.arena() == nullptr) {
        object.m_arena = new Arena;
        object.m_ownsArena = true;
    }
    return *object.arena();
}

void TreeAccess::reserveMember(CObject &object)
{
    ensureArena(object);
    if (object.used() < object.capacity())
        return;
    if (object.used() - object.m_count >= std::max(kMinHolesToSqueeze, object.m_count)) {
        squeeze(object);
        return;
    }
    const int capacity = object.capacity();
    growMembers(object, capacity == 0 ? 4 : capacity * 2);
}

void TreeAccess::growMembers(CObject &object, int newCapacity)
{
    Arena &arena = *object.arena();
    MemberBlock *grown = MemberBlock::make(arena, newCapacity);
    if (object.m_hasBlock) {
        MemberBlock *old = object.m_block;
        std::memcpy(grown->members(), old->members(), sizeof(detail::Member) * size_t(old->used));
        std::memcpy(memberOrder(grown->members(), newCapacity),
            memberOrder(old->members(), old->capacity),
            sizeof(std::int32_t) * size_t(object.m_count));
        grown->index = old->index;
        grown->used = old->used;
        arena.release(old, MemberBlock::sizeFor(old->capacity));
    }
    object.m_block = grown;
    object.m_hasBlock = true;
}

void TreeAccess::appendMember(CObject &object, char *key, std::int32_t keySize, CEntity *value)
{
    // reserveMember has made room.
    if (object.index() == nullptr && object.m_count >= kIndexThreshold)
        buildIndex(object);
    detail::Member *members = object.members();
    const int slot = object.used();
    members[slot] = Member { value, key, keySize };
    if (MemberIndex *index = object.index()) {
        index->slots.emplace(std::string_view(key, size_t(keySize)), slot);
        index->orderStale = true;
        if (index->positions != nullptr && index->positionsSize == slot
            && index->positionsCapacity > slot) {
            // The new node covers the slots (slot + 1 - lowbit, slot + 1], itself included.
            std::int32_t *tree = index->positions;
            const int node = slot + 1;
            std::int32_t sum = 1;
            for (int i = node - 1; i > node - (node & -node); i -= i & -i)
                sum += tree[i - 1];
            tree[slot] = sum;
            index->positionsSize = node;
        }
        // Otherwise the tree falls behind and is made anew when a position is asked for.
        ++object.m_block->used;
        ++object.m_count;
        return;
    }
    std::int32_t *order = memberOrder(members, object.capacity());
    int low = 0;
    int high = slot;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (compareMembers(members[order[middle]], members[slot]) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    std::memmove(order + low + 1, order + low, sizeof(std::int32_t) * size_t(slot - low));
    order[low] = slot;
    ++object.m_block->used;
    ++object.m_count;
}

void TreeAccess::removeMemberAt(CObject &object, int slot)
{
    if (object.index() == nullptr && object.m_count > kIndexThreshold)
        buildIndex(object);
    detail::Member *members = object.members();
    Arena &arena = *object.arena();
    if (MemberIndex *index = object.index()) {
        // The index refers to the key, which goes below.
        index->slots.erase(std::string_view(members[slot].key, size_t(members[slot].keySize)));
        index->orderStale = true;
        destroy(arena, members[slot].value);
        releaseKey(arena, members[slot]);
        members[slot] = Member { nullptr, nullptr, 0 };
        if (index->positions != nullptr) {
            for (int i = slot + 1; i <= index->positionsSize; i += i & -i)
                --index->positions[i - 1];
        }
        --object.m_count;
        if (object.used() - object.m_count >= std::max(kMinHolesToSqueeze, object.m_count))
            squeeze(object);
        return;
    }
    destroy(arena, members[slot].value);
    releaseKey(arena, members[slot]);
    const int count = object.m_count;
    std::memmove(
        members + slot, members + slot + 1, sizeof(detail::Member) * size_t(count - slot - 1));
    std::int32_t *order = memberOrder(members, object.capacity());
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const std::int32_t entry = order[i];
        if (entry != slot)
            order[kept++] = entry > slot ? entry - 1 : entry;
    }
    object.m_count = count - 1;
    object.m_block->used = count - 1;
}

void TreeAccess::buildIndex(CObject &object)
{
    Arena &arena = *object.arena();
    MemberIndex *index = make<MemberIndex>(arena, &arena);
    try {
        // The index list is sorted, so each key goes in at the end.
        const std::int32_t *order = memberOrder(object.members(), object.capacity());
        for (int i = 0; i < object.m_count; ++i) {
            const Member &member = object.members()[order[i]];
            index->slots.emplace_hint(
                index->slots.end(), std::string_view(member.key, size_t(member.keySize)), order[i]);
        }
    } catch (...) {
        index->~MemberIndex();
        arena.release(index, sizeof(MemberIndex));
        throw;
    }
    index->orderStale = false;
    object.m_block->index = index;
}

void TreeAccess::destroyIndexSlow(Arena &arena, CObject &object, bool release)
{
    MemberIndex *index = object.m_block->index;
    object.m_block->index = nullptr;
    if (!release)
        return; // all of it lives in the arena, which goes
    if (index->positions != nullptr)
        arena.release(index->positions, sizeof(std::int32_t) * size_t(index->positionsCapacity));
    index->~MemberIndex();
    arena.release(index, sizeof(MemberIndex));
}

void TreeAccess::squeeze(CObject &object)
{
    MemberIndex *index = object.index();
    detail::Member *members = object.members();
    // The index list is stale while there is an index; it lends its room to map old slots to
    // new ones.
    std::int32_t *moved = memberOrder(members, object.capacity());
    int kept = 0;
    for (int i = 0; i < object.used(); ++i) {
        if (members[i].value == nullptr)
            continue;
        moved[i] = kept;
        members[kept++] = members[i];
    }
    for (auto &entry : index->slots)
        entry.second = moved[entry.second];
    object.m_block->used = kept;
    index->orderStale = true;
    if (index->positions != nullptr) {
        object.arena()->release(
            index->positions, sizeof(std::int32_t) * size_t(index->positionsCapacity));
        index->positions = nullptr;
    }
}

void TreeAccess::buildPositions(const CObject &object)
{
    MemberIndex *index = object.index();
    const int size = object.used();
    if (index->positions != nullptr && index->positionsCapacity < object.capacity()) {
        object.arena()->release(
            index->positions, sizeof(std::int32_t) * size_t(index->positionsCapacity));
        index->positions = nullptr;
    }
    if (index->positions == nullptr) {
        index->positions = static_cast<std::int32_t *>(
            object.arena()->allocate(sizeof(std::int32_t) * size_t(object.capacity())));
        index->positionsCapacity = object.capacity();
    }
    std::int32_t *tree = index->positions;
    for (int i = 0; i < size; ++i)
        tree[i] = object.members()[i].value != nullptr ? 1 : 0;
    for (int node = 1; node <= size; ++node) {
        const int parent = node + (node & -node);
        if (parent <= size)
            tree[parent - 1] += tree[node - 1];
    }
    index->positionsSize = size;
}

int TreeAccess::slotAt(const CObject &object, int position)
{
    if (object.used() == object.m_count)
        return position;
    // Holes only come with an index.
    MemberIndex *index = object.index();
    if (index->positions == nullptr || index->positionsSize != object.used())
        buildPositions(object);
    const std::int32_t *tree = index->positions;
    const int size = index->positionsSize;
    int step = 1;
    while (step * 2 <= size)
        step *= 2;
    // The largest node count whose prefix holds at most `position` members.
    int node = 0;
    int remaining = position + 1;
    for (; step > 0; step /= 2) {
        if (node + step <= size && tree[node + step - 1] < remaining) {
            node += step;
            remaining -= tree[node - 1];
        }
    }
    return node;
}

const std::int32_t *TreeAccess::order(const CObject &object)
{
    std::int32_t *order = memberOrder(object.members(), object.capacity());
    MemberIndex *index = object.index();
    if (index != nullptr && index->orderStale) {
        int i = 0;
        for (const auto &entry : index->slots)
            order[i++] = entry.second;
        index->orderStale = false;
    }
    return order;
}

} // namespace detail
} // namespace minijson
