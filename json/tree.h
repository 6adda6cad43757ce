#ifndef JSON_TREE_H
#define JSON_TREE_H

// The library's own view of the entity classes' storage, shared by the entities, the parser
// and the writer. Not part of the public face.

#include "json/arena.h"
#include "json/entity.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace minijson {
namespace detail {

struct Member
{
    CEntity *value;
    const char *key;
    std::int32_t keySize;
};

// The block of a number text too long for its entity.
struct NumberText
{
    // The arena the block came from, so that an edit can give it back; null for a number
    // outside any tree, whose block comes from malloc.
    Arena *arena;
    std::uint32_t size;

    char *text() { return reinterpret_cast<char *>(this + 1); }
    static NumberText *make(Arena *arena, const char *text, size_t size);
    static void release(NumberText *block);
};

// The block of a string's text. Every string of a tree has one, even an empty one, so that an
// edit finds the arena.
struct StringText
{
    // Null for a string outside any tree, whose block comes from malloc.
    Arena *arena;
    // The text as a caller reads it through a std::string reference, made on first asking.
    KeptString *copy;

    char *text() { return reinterpret_cast<char *>(this + 1); }
    static StringText *make(Arena *arena, const char *text, size_t size);
    static void release(StringText *block, size_t size);
};

// The elements of an array, preceded by what only an array that has some needs.
struct ItemBlock
{
    union {
        Arena *arena;
        // Only while the array is torn down, which needs no stack: the next container whose
        // children are still to go.
        CEntity *nextDying;
    };
    std::int32_t capacity;

    CEntity **items() { return reinterpret_cast<CEntity **>(this + 1); }
    static size_t sizeFor(int capacity)
    {
        return sizeof(ItemBlock) + sizeof(CEntity *) * size_t(capacity);
    }
    static ItemBlock *make(Arena &arena, int capacity);
};

// An object's member block holds `capacity` members in the order of adding, followed by
// `capacity` indexes into them sorted by key.
constexpr size_t kMemberEntrySize = sizeof(Member) + sizeof(std::int32_t);

inline std::int32_t *memberOrder(Member *members, int capacity)
{
    return reinterpret_cast<std::int32_t *>(members + capacity);
}

// The members of an object, preceded by what only an object that has some needs.
struct MemberBlock
{
    union {
        Arena *arena;
        // Only while the object is torn down, which needs no stack: the next container whose
        // children are still to go.
        CEntity *nextDying;
    };
    // Made once the object is edited one member at a time beyond a few members: keeps adding
    // and removing a member logarithmic.
    MemberIndex *index;
    // Slots taken, including those of removed members while the object keeps an index (they
    // are squeezed out now and then); otherwise the count of members.
    std::int32_t used;
    // `capacity` members in the order of adding follow, then `capacity` indexes into them in
    // the order of their keys.
    std::int32_t capacity;

    Member *members() { return reinterpret_cast<Member *>(this + 1); }
    static size_t sizeFor(int capacity)
    {
        return sizeof(MemberBlock) + kMemberEntrySize * size_t(capacity);
    }
    static MemberBlock *make(Arena &arena, int capacity)
    {
        auto *block = static_cast<MemberBlock *>(arena.allocate(sizeFor(capacity)));
        block->arena = &arena;
        block->index = nullptr;
        block->used = 0;
        block->capacity = capacity;
        return block;
    }
};

// Byte-wise, the shorter key first when one is a prefix of the other.
inline int compareKeys(const char *a, std::int32_t aSize, const char *b, std::int32_t bSize)
{
    const std::int32_t common = aSize < bSize ? aSize : bSize;
    if (common > 0) {
        if (*a != *b)
            return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
        if (const int result = std::memcmp(a, b, size_t(common)))
            return result;
    }
    return aSize < bSize ? -1 : (aSize > bSize ? 1 : 0);
}

class TreeAccess
{
public:
    static Kind kind(const CEntity &entity) { return entity.m_kind; }

    template <typename T, typename... Arguments>
    static T *make(Arena &arena, Arguments &&...arguments)
    {
        void *block = arena.allocate(sizeof(T));
        try {
            return new (block) T(std::forward<Arguments>(arguments)...);
        } catch (...) {
            arena.release(block, sizeof(T));
            throw;
        }
    }

    // Destroys a child entity and its subtree and gives their memory back to the arena.
    static void destroy(Arena &arena, CEntity *entity);
    // Destroys the children of a container, without recursion. With `release` false the arena
    // goes with the tree, so only what lives outside it is freed.
    static void destroyChildren(Arena &arena, CEntity &container, bool release);
    // A deep copy made in the given arena, as a child.
    static CEntity *clone(Arena &arena, const CEntity &entity);
    // Copies the children of `source` into the empty container `copy` of the same kind,
    // whose blocks live in `arena`, without recursion. On a throw, `copy` holds what was
    // copied so far, ready to be destroyed.
    static void cloneChildren(Arena &arena, const CEntity &source, CEntity &copy);

    // A root container, allocated on its own, whose children live in the arena. It takes the
    // arena over only with handOverArena, so a failed build can still use the arena after
    // destroying the root.
    static CObject *newRootObject(Arena *arena);
    static CArray *newRootArray(Arena *arena);
    static void handOverArena(CEntity &root);

    // The destructor, Clone and MemoryUsage of a container: alike for objects and arrays.
    template <typename Container> static void destroyContainer(Container &container)
    {
        // Taken first: the teardown gives the block holding it back.
        Arena *arena = container.arena();
        if (arena == nullptr)
            return;
        destroyChildren(*arena, container, !container.m_ownsArena);
        if (container.m_ownsArena)
            delete arena;
    }
    template <typename Container> static Container *cloneRoot(const Container &source)
    {
        std::unique_ptr<Arena> arena(new Arena);
        std::unique_ptr<Container> copy(new Container(arena.get()));
        arena.release();
        handOverArena(*copy);
        cloneChildren(*copy->arena(), source, *copy);
        return copy.release();
    }
    template <typename Container> static size_t memoryUsage(const Container &container)
    {
        const Arena *arena = container.arena();
        if (arena == nullptr)
            return sizeof(Container);
        // A root is allocated on its own; a container inside a tree lives in the arena.
        return arena->bytes() + (container.m_ownsArena ? sizeof(Container) : 0);
    }
    static CObject *newObject(Arena &arena) { return make<CObject>(arena, &arena); }
    static CArray *newArray(Arena &arena) { return make<CArray>(arena, &arena); }
    static CNumber *newNumber(Arena &arena, const char *text, size_t size)
    {
        return make<CNumber>(arena, &arena, text, size);
    }
    // Sets the text of a number of a tree, keeping a long text in the tree's arena.
    static void setNumber(Arena &arena, CNumber &number, const std::string &text)
    {
        number.assign(&arena, text.data(), text.size());
    }
    static CString *newString(Arena &arena, const char *text, size_t size)
    {
        return make<CString>(arena, &arena, text, size);
    }
    static CBoolean *newBoolean(Arena &arena, bool value) { return make<CBoolean>(arena, value); }
    static CNull *newNull(Arena &arena) { return make<CNull>(arena); }

    static char *copyKey(Arena &arena, const char *key, size_t size);
    static void releaseKey(Arena &arena, const Member &member);

    // Hands the members over to the object: the later of two equal keys wins, and the key is
    // listed once, where it came first.
    static void adoptMembers(CObject &object, const Member *members, int count);
    // As adoptMembers, for `count` members that already sit in a block of `size` bytes from
    // systemAllocate, behind room for the arena's header of a large block and a MemberBlock's
    // header, and followed by room for their index list.
    static void adoptMemberBlock(CObject &object, void *memory, size_t size, int count);
    static void adoptItems(CArray &array, CEntity *const *items, int count);
    // As adoptItems, for `count` items that already sit in a block of `size` bytes from
    // systemAllocate, behind room for the arena's header of a large block and an ItemBlock's
    // header.
    static void adoptItemBlock(CArray &array, void *memory, size_t size, int count);

    static const Member *members(const CObject &object) { return object.members(); }
    // The slots of the members in the order of their keys; an object with an index lists them
    // anew here after it was edited.
    static const std::int32_t *order(const CObject &object);
    static int count(const CObject &object) { return object.m_count; }
    static int used(const CObject &object) { return object.used(); }
    static int capacity(const CObject &object) { return object.capacity(); }
    static int capacity(const CArray &array)
    {
        return array.m_hasBlock ? array.m_block->capacity : 0;
    }
    static Member *mutableMembers(CObject &object) { return object.members(); }
    static MemberBlock *block(const CObject &object)
    {
        return object.m_hasBlock ? object.m_block : nullptr;
    }
    // Gives the object a block of `capacity` members, moving over those it has.
    static void growMembers(CObject &object, int capacity);
    // The slot in the members of the member at a position in the order of adding.
    static int slotAt(const CObject &object, int position);
    static CEntity *const *items(const CArray &array) { return array.items(); }
    static ItemBlock *block(const CArray &array)
    {
        return array.m_hasBlock ? array.m_block : nullptr;
    }
    static int count(const CArray &array) { return array.m_count; }
    static std::string_view text(const CNumber &number) { return number.text(); }
    static const std::string &value(const CString &string) { return string.value(); }
    static std::string_view text(const CString &string) { return string.text(); }
    static bool value(const CBoolean &boolean) { return boolean.m_value; }

    // The arena of a root built by hand is made when its first member is added.
    static Arena &ensureArena(CObject &object);
    // Makes room for one more member, creating the object's arena if it has none yet.
    static void reserveMember(CObject &object);
    static void appendMember(CObject &object, char *key, std::int32_t keySize, CEntity *value);
    static void removeMemberAt(CObject &object, int slot);

    // Sorts the index list of the object by key. Returns false where no two keys side by side
    // can be equal, which spares the caller looking for them.
    static bool sortOrder(CObject &object);
    // The slot of the key, or -1.
    static int find(const CObject &object, const char *key, size_t size);

    // Only a container with children has a link: an empty one is let go at once.
    static bool hasChildren(const CEntity &container);
    static CEntity *&nextDying(CEntity &container);
    static void destroyLeaf(Arena &arena, CEntity *entity, bool release);
    static void destroyIndex(Arena &arena, CObject &object, bool release)
    {
        if (object.index() != nullptr)
            destroyIndexSlow(arena, object, release);
    }

private:
    // Makes the `count` members in `block` the object's, in order of their keys.
    static void settleMembers(CObject &object, MemberBlock *block, int count);
    static void buildIndex(CObject &object);
    static void destroyIndexSlow(Arena &arena, CObject &object, bool release);
    static void squeeze(CObject &object);
    static void buildPositions(const CObject &object);
    static CEntity *shallowCopy(Arena &arena, const CEntity &entity);
};

} // namespace detail

inline detail::Arena *CObject::arena() const
{
    return m_hasBlock ? m_block->arena : m_arena;
}

inline detail::Member *CObject::members() const
{
    return m_hasBlock ? m_block->members() : nullptr;
}

inline int CObject::used() const
{
    return m_hasBlock ? m_block->used : 0;
}

inline int CObject::capacity() const
{
    return m_hasBlock ? m_block->capacity : 0;
}

inline detail::MemberIndex *CObject::index() const
{
    return m_hasBlock ? m_block->index : nullptr;
}

namespace detail {

// The writer's entry point, shared by every ToString.
void writeEntity(
    std::string &out, const CEntity &entity, bool pretty, const std::string &unit, int depth);

} // namespace detail
} // namespace minijson

#endif
