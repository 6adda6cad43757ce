/*
 * Tears down, deep-copies and sets up trees of entities whose blocks live in an arena. Teardown
 * chains containers still to empty through a link in their own member or item block, so it needs
 * no stack and no allocation. The release flag decides whether each block goes back to the arena
 * or is left for the arena to free all at once. Cloning makes a shallow copy of each entity, with
 * an empty block sized to the source's member count, then fills those blocks along an explicit
 * path of frames, copying keys into the arena and rebuilding each object's key order.
 */
#include "json/tree.h"

#include <vector>

namespace minijson {

namespace detail {

// A container counts as having children exactly when it holds a block, since the teardown link
// lives in that block.
bool TreeAccess::hasChildren(const CEntity &container)
{
    if (container.m_kind == Kind::Object)
        return static_cast<const CObject &>(container).m_hasBlock;
    return static_cast<const CArray &>(container).m_hasBlock;
}

// The link shares a union with the block's arena pointer, so setting it makes arena() read wrong
// from then on; callers must take the arena before teardown starts.
CEntity *&TreeAccess::nextDying(CEntity &container)
{
    if (container.m_kind == Kind::Object)
        return static_cast<CObject &>(container).m_block->nextDying;
    return static_cast<CArray &>(container).m_block->nextDying;
}

void TreeAccess::destroyLeaf(Arena &arena, CEntity *entity, bool release)
{
    switch (entity->m_kind) {
    case Kind::String:
        // Its text and any copy of it live in the arena, which goes with the tree unless
        // blocks are given back one by one.
        if (release) {
            static_cast<CString *>(entity)->CString::~CString();
            arena.release(entity, sizeof(CString));
        }
        break;
    case Kind::Number:
        // Only a long text lives outside the entity, nearly always in the arena, which is
        // either given back block by block or goes with the tree.
        if (static_cast<CNumber *>(entity)->m_size == CNumber::kExternal) {
            NumberText *text = static_cast<CNumber *>(entity)->external();
            // A text block from malloc (null arena) is freed even when the arena goes with the
            // tree, because the arena would never free it.
            if (release || text->arena == nullptr)
                NumberText::release(text);
        }
        if (release)
            arena.release(entity, sizeof(CNumber));
        break;
    case Kind::Boolean:
        if (release)
            arena.release(entity, sizeof(CBoolean));
        break;
    case Kind::Null:
        if (release)
            arena.release(entity, sizeof(CNull));
        break;
    case Kind::Object:
    case Kind::Array:
        break;
    }
}

// A leaf goes at once; a container first loses its subtree, then gives back its own entity block,
// sized by its kind.
void TreeAccess::destroy(Arena &arena, CEntity *entity)
{
    if (entity->m_kind != Kind::Object && entity->m_kind != Kind::Array) {
        destroyLeaf(arena, entity, true);
        return;
    }
    destroyChildren(arena, *entity, true);
    arena.release(entity, entity->m_kind == Kind::Object ? sizeof(CObject) : sizeof(CArray));
}

namespace {

// Containers whose children are still to go wait in a list threaded through themselves, so a
// tree of any depth goes without recursion and without allocating. Made twice, so that a tree
// whose arena goes with it (every parsed frame) skips every test for what it need not give
// back.
template <bool kRelease> struct Teardown
{
    // The container passed in is emptied but never released; its caller frees it. For [[1],[2]]
    // the root pushes both inner arrays, and the one pushed last is emptied and released first.
    static void run(Arena &arena, CEntity &container)
    {
        CEntity *dying = nullptr;
        empty(arena, container, dying);
        while (dying != nullptr) {
            CEntity *next = dying;
            // The link is read before emptying, because emptying with release gives back the block
            // that holds it.
            dying = TreeAccess::nextDying(*next);
            empty(arena, *next, dying);
            if (kRelease) {
                arena.release(next,
                    TreeAccess::kind(*next) == Kind::Object ? sizeof(CObject) : sizeof(CArray));
            }
        }
    }

    static void take(Arena &arena, CEntity *child, CEntity *&dying)
    {
        const Kind kind = TreeAccess::kind(*child);
        if (kind == Kind::Object || kind == Kind::Array) {
            // An empty container has no block to hold a link, so it is given back straight away
            // instead of being queued.
            if (!TreeAccess::hasChildren(*child)) {
                if (kRelease)
                    arena.release(child, kind == Kind::Object ? sizeof(CObject) : sizeof(CArray));
                return;
            }
            TreeAccess::nextDying(*child) = dying;
            dying = child;
        } else if (kRelease || kind == Kind::Number) {
            TreeAccess::destroyLeaf(arena, child, kRelease);
        }
    }

    static void empty(Arena &arena, CEntity &emptied, CEntity *&dying)
    {
        if (TreeAccess::kind(emptied) == Kind::Object) {
            auto &object = static_cast<CObject &>(emptied);
            Member *members = TreeAccess::mutableMembers(object);
            const int used = TreeAccess::used(object);
            // Walks every used slot, which with an index includes removed ones marked by a null
            // value.
            for (int i = 0; i < used; ++i) {
                if (members[i].value == nullptr)
                    continue; // removed; its key went with it
                take(arena, members[i].value, dying);
                if (kRelease)
                    TreeAccess::releaseKey(arena, members[i]);
            }
            // The index goes before the block it hangs from is given back.
            TreeAccess::destroyIndex(arena, object, kRelease);
            if (kRelease && members != nullptr) {
                MemberBlock *block = TreeAccess::block(object);
                arena.release(block, MemberBlock::sizeFor(block->capacity));
            }
        } else {
            auto &array = static_cast<CArray &>(emptied);
            CEntity *const *items = TreeAccess::items(array);
            const int count = TreeAccess::count(array);
            for (int i = 0; i < count; ++i)
                take(arena, items[i], dying);
            if (kRelease && items != nullptr) {
                ItemBlock *block = TreeAccess::block(array);
                arena.release(block, ItemBlock::sizeFor(block->capacity));
            }
        }
    }
};

} // namespace

void TreeAccess::destroyChildren(Arena &arena, CEntity &container, bool release)
{
    // The container dies right after, so its own fields are left as they are.
    if (release)
        Teardown<true>::run(arena, container);
    else
        Teardown<false>::run(arena, container);
}

// A container copy gets a block of the source's member count, not its capacity or used slots, so
// spare room and removed slots are not copied. If that block cannot be made, the new entity is
// given back before rethrowing.
CEntity *TreeAccess::shallowCopy(Arena &arena, const CEntity &entity)
{
    switch (entity.m_kind) {
    case Kind::Object: {
        const auto &source = static_cast<const CObject &>(entity);
        CObject *copy = newObject(arena);
        if (source.m_count > 0) {
            try {
                copy->m_block = MemberBlock::make(arena, source.m_count);
            } catch (...) {
                arena.release(copy, sizeof(CObject));
                throw;
            }
            copy->m_hasBlock = true;
        }
        return copy;
    }
    case Kind::Array: {
        const auto &source = static_cast<const CArray &>(entity);
        CArray *copy = newArray(arena);
        if (source.m_count > 0) {
            try {
                copy->m_block = ItemBlock::make(arena, source.m_count);
            } catch (...) {
                arena.release(copy, sizeof(CArray));
                throw;
            }
            copy->m_hasBlock = true;
        }
        return copy;
    }
    case Kind::String: {
        const std::string_view text = static_cast<const CString &>(entity).text();
        return make<CString>(arena, &arena, text.data(), text.size());
    }
    case Kind::Number: {
        const std::string_view text = static_cast<const CNumber &>(entity).text();
        return make<CNumber>(arena, &arena, text.data(), text.size());
    }
    case Kind::Boolean:
        return make<CBoolean>(arena, static_cast<const CBoolean &>(entity).m_value);
    case Kind::Null:
        break;
    }
    return make<CNull>(arena);
}

// If copying the children throws, the partly filled copy is destroyed as a whole, since it holds
// only complete members and items.
CEntity *TreeAccess::clone(Arena &arena, const CEntity &entity)
{
    CEntity *copy = shallowCopy(arena, entity);
    if (copy->m_kind == Kind::Object || copy->m_kind == Kind::Array) {
        try {
            cloneChildren(arena, entity, *copy);
        } catch (...) {
            destroy(arena, copy);
            throw;
        }
    }
    return copy;
}

// The reference to path.back() is taken anew each turn; a push is always followed by the next turn
// before the frame is used again.
void TreeAccess::cloneChildren(Arena &arena, const CEntity &source, CEntity &copy)
{
    struct Frame
    {
        const CEntity *source;
        CEntity *copy;
        int next; // the slot or index of the next child to copy
    };
    // The children of each container on the path down, copied one at a time: a tree of any
    // depth is copied without recursion.
    std::vector<Frame> path;
    path.push_back({ &source, &copy, 0 });
    // A root made by cloneRoot starts without a block, so one is made here; a copy from
    // shallowCopy already has its block.
    if (source.m_kind == Kind::Object && !static_cast<const CObject &>(copy).m_hasBlock
        && static_cast<const CObject &>(source).m_count > 0) {
        auto &object = static_cast<CObject &>(copy);
        object.m_block = MemberBlock::make(arena, static_cast<const CObject &>(source).m_count);
        object.m_hasBlock = true;
    } else if (source.m_kind == Kind::Array && !static_cast<const CArray &>(copy).m_hasBlock
        && static_cast<const CArray &>(source).m_count > 0) {
        auto &array = static_cast<CArray &>(copy);
        array.m_block = ItemBlock::make(arena, static_cast<const CArray &>(source).m_count);
        array.m_hasBlock = true;
    }
    while (!path.empty()) {
        Frame &frame = path.back();
        const CEntity *child = nullptr;
        if (frame.source->m_kind == Kind::Object) {
            const auto &from = static_cast<const CObject &>(*frame.source);
            auto &to = static_cast<CObject &>(*frame.copy);
            // Removed slots are passed over, so the copy's slots are packed with no gaps.
            while (frame.next < from.used() && from.members()[frame.next].value == nullptr)
                ++frame.next;
            if (frame.next == from.used()) {
                // Slots were copied in order without the removed ones.
                if (to.m_count == 0) {
                    // An empty object has no blocks to copy between.
                } else if (from.index() == nullptr) {
                    std::memcpy(memberOrder(to.members(), to.capacity()),
                        memberOrder(from.members(), from.capacity()),
                        sizeof(std::int32_t) * size_t(to.m_count));
                } else {
                    // With an index the slots have shifted: source slots 0, 2 and 3 become 0, 1
                    // and 2, so the order is rebuilt and sorted rather than copied.
                    std::int32_t *order = memberOrder(to.members(), to.capacity());
                    for (int i = 0; i < to.m_count; ++i)
                        order[i] = i;
                    sortOrder(to);
                }
                path.pop_back();
                continue;
            }
            const Member &member = from.members()[frame.next++];
            child = member.value;
            CEntity *childCopy = shallowCopy(arena, *child);
            Member &added = to.members()[to.m_count];
            try {
                // If the key copy fails, the child copy is not attached yet and has to be
                // destroyed here on its own.
                added.key = copyKey(arena, member.key, size_t(member.keySize));
            } catch (...) {
                destroy(arena, childCopy);
                throw;
            }
            added.keySize = member.keySize;
            added.value = childCopy;
            // The count grows only after key and value are both set, so a throw leaves a copy made
            // of whole members; used stays equal to count.
            to.m_block->used = ++to.m_count;
            // A child container already has a block sized for its children from shallowCopy, so
            // only its frame needs pushing.
            if (childCopy->m_kind == Kind::Object || childCopy->m_kind == Kind::Array)
                path.push_back({ child, childCopy, 0 });
        } else {
            const auto &from = static_cast<const CArray &>(*frame.source);
            auto &to = static_cast<CArray &>(*frame.copy);
            if (frame.next == from.m_count) {
                path.pop_back();
                continue;
            }
            child = from.items()[frame.next++];
            CEntity *childCopy = shallowCopy(arena, *child);
            to.m_block->items()[to.m_count++] = childCopy;
            if (childCopy->m_kind == Kind::Object || childCopy->m_kind == Kind::Array)
                path.push_back({ child, childCopy, 0 });
        }
    }
}

// The arena is asked for at least one byte even for an empty key; releaseKey gives back the same
// size.
char *TreeAccess::copyKey(Arena &arena, const char *key, size_t size)
{
    // An empty key still gets a block of its own, so every key is released the same way.
    auto *copy = static_cast<char *>(arena.allocate(size == 0 ? 1 : size));
    if (size > 0)
        std::memcpy(copy, key, size);
    return copy;
}

void TreeAccess::releaseKey(Arena &arena, const Member &member)
{
    arena.release(const_cast<char *>(member.key), member.keySize == 0 ? 1 : size_t(member.keySize));
}

// The root is allocated with new, outside the arena, and does not own the arena until
// handOverArena is called.
CObject *TreeAccess::newRootObject(Arena *arena)
{
    return new CObject(arena);
}

CArray *TreeAccess::newRootArray(Arena *arena)
{
    return new CArray(arena);
}

// Once this flag is set, destroyContainer tears the tree down without giving blocks back and then
// deletes the arena; entities of other kinds are left untouched.
void TreeAccess::handOverArena(CEntity &root)
{
    if (root.IsObject())
        static_cast<CObject &>(root).m_ownsArena = true;
    else if (root.IsArray())
        static_cast<CArray &>(root).m_ownsArena = true;
}

} // namespace detail
} // namespace minijson
