#include "json/tree.h"

#include <algorithm>

// How an object keeps its members: an array in the order of adding, which gives positions,
// followed by an array of indexes into it sorted by key, which gives the writer its order and
// lookups in large objects their speed. The parser hands whole member lists over at once;
// building operations add and remove one member at a time.

namespace minijson {

namespace {

// Up to this many members a key is found by looking at each; beyond it by halving the index
// list.
constexpr int kLinearLookupLimit = 8;
// Below this many members sorting the index list by insertion beats std::sort.
constexpr int kInsertionSortLimit = 16;

using detail::Member;

int compareMembers(const Member &a, const Member &b)
{
    return detail::compareKeys(a.key, a.keySize, b.key, b.keySize);
}

} // namespace

namespace detail {

int TreeAccess::find(const CObject &object, const char *key, size_t size)
{
    if (size > size_t(INT32_MAX))
        return -1;
    const auto keySize = std::int32_t(size);
    const detail::Member *members = object.m_members;
    if (object.m_count <= kLinearLookupLimit) {
        for (int i = 0; i < object.m_count; ++i) {
            if (members[i].keySize == keySize
                && (keySize == 0 || std::memcmp(members[i].key, key, size) == 0))
                return i;
        }
        return -1;
    }
    const std::int32_t *order = memberOrder(object.m_members, object.m_capacity);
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

void TreeAccess::sortOrder(CObject &object)
{
    const detail::Member *members = object.m_members;
    std::int32_t *order = memberOrder(object.m_members, object.m_capacity);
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
    } else {
        std::sort(order, order + count, less);
    }
}

void TreeAccess::adoptMembers(CObject &object, const detail::Member *source, int count)
{
    if (count == 0)
        return;
    Arena &arena = *object.m_arena;
    object.m_members
        = static_cast<detail::Member *>(arena.allocate(kMemberEntrySize * size_t(count)));
    object.m_capacity = count;
    object.m_count = count;
    std::memcpy(object.m_members, source, sizeof(detail::Member) * size_t(count));
    std::int32_t *order = memberOrder(object.m_members, count);
    for (int i = 0; i < count; ++i)
        order[i] = i;
    sortOrder(object);

    // Equal keys now sit side by side, the earliest first: it takes the value of the last.
    detail::Member *members = object.m_members;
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
    // The index list sits behind m_capacity members, which stays as allocated.
    object.m_count = kept;
    for (int i = 0; i < kept; ++i)
        order[i] = i;
    sortOrder(object);
}

Arena &TreeAccess::ensureArena(CObject &object)
{
    if (object.m_arena == nullptr) {
        object.m_arena = new Arena;
        object.m_ownsArena = true;
    }
    return *object.m_arena;
}

void TreeAccess::reserveMember(CObject &object)
{
    ensureArena(object);
    if (object.m_count < object.m_capacity)
        return;
    const int capacity = object.m_capacity;
    const int newCapacity = capacity == 0 ? 4 : capacity * 2;
    auto *grown = static_cast<detail::Member *>(
        object.m_arena->allocate(kMemberEntrySize * size_t(newCapacity)));
    if (object.m_members != nullptr) {
        std::memcpy(grown, object.m_members, sizeof(detail::Member) * size_t(object.m_count));
        std::memcpy(memberOrder(grown, newCapacity), memberOrder(object.m_members, capacity),
            sizeof(std::int32_t) * size_t(object.m_count));
        object.m_arena->release(object.m_members, kMemberEntrySize * size_t(capacity));
    }
    object.m_members = grown;
    object.m_capacity = newCapacity;
}

void TreeAccess::appendMember(CObject &object, char *key, std::int32_t keySize, CEntity *value)
{
    // reserveMember has made room.
    detail::Member *members = object.m_members;
    const int index = object.m_count;
    members[index] = Member { value, key, keySize };
    std::int32_t *order = memberOrder(members, object.m_capacity);
    int low = 0;
    int high = index;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (compareMembers(members[order[middle]], members[index]) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    std::memmove(order + low + 1, order + low, sizeof(std::int32_t) * size_t(index - low));
    order[low] = index;
    ++object.m_count;
}

void TreeAccess::removeMemberAt(CObject &object, int index)
{
    detail::Member *members = object.m_members;
    Arena &arena = *object.m_arena;
    destroy(arena, members[index].value);
    releaseKey(arena, members[index]);
    const int count = object.m_count;
    std::memmove(
        members + index, members + index + 1, sizeof(detail::Member) * size_t(count - index - 1));
    std::int32_t *order = memberOrder(members, object.m_capacity);
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const std::int32_t entry = order[i];
        if (entry != index)
            order[kept++] = entry > index ? entry - 1 : entry;
    }
    object.m_count = count - 1;
}

} // namespace detail
} // namespace minijson
