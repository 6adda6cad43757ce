#include "json/tree.h"

namespace minijson {

namespace detail {

void TreeAccess::destroy(Arena &arena, CEntity *entity)
{
    switch (entity->m_kind) {
    case Kind::Object:
        static_cast<CObject *>(entity)->CObject::~CObject();
        arena.release(entity, sizeof(CObject));
        break;
    case Kind::Array:
        static_cast<CArray *>(entity)->CArray::~CArray();
        arena.release(entity, sizeof(CArray));
        break;
    case Kind::String:
        static_cast<CString *>(entity)->CString::~CString();
        arena.release(entity, sizeof(CString));
        break;
    case Kind::Number:
        static_cast<CNumber *>(entity)->CNumber::~CNumber();
        arena.release(entity, sizeof(CNumber));
        break;
    case Kind::Boolean:
        arena.release(entity, sizeof(CBoolean));
        break;
    case Kind::Null:
        arena.release(entity, sizeof(CNull));
        break;
    }
}

void TreeAccess::drop(CEntity *entity)
{
    switch (entity->m_kind) {
    case Kind::Object:
        dropChildren(*static_cast<CObject *>(entity));
        break;
    case Kind::Array:
        dropChildren(*static_cast<CArray *>(entity));
        break;
    case Kind::String:
        static_cast<CString *>(entity)->CString::~CString();
        break;
    case Kind::Number:
        if (static_cast<CNumber *>(entity)->m_size == CNumber::kExternal)
            static_cast<CNumber *>(entity)->CNumber::~CNumber();
        break;
    case Kind::Boolean:
    case Kind::Null:
        break;
    }
}

void TreeAccess::dropChildren(CObject &object)
{
    for (int i = 0; i < object.m_count; ++i)
        drop(object.m_members[i].value);
    object.m_members = nullptr;
    object.m_count = 0;
    object.m_capacity = 0;
}

void TreeAccess::dropChildren(CArray &array)
{
    for (int i = 0; i < array.m_count; ++i)
        drop(array.m_items[i]);
    array.m_items = nullptr;
    array.m_count = 0;
    array.m_capacity = 0;
}

CEntity *TreeAccess::clone(Arena &arena, const CEntity &entity)
{
    switch (entity.m_kind) {
    case Kind::Object: {
        const auto &source = static_cast<const CObject &>(entity);
        CObject *copy = newObject(arena);
        try {
            if (source.m_count > 0) {
                copy->m_members
                    = static_cast<Member *>(arena.allocate(kMemberEntrySize * source.m_count));
                copy->m_capacity = source.m_count;
                for (int i = 0; i < source.m_count; ++i) {
                    const Member &from = source.m_members[i];
                    Member &to = copy->m_members[i];
                    to.keySize = from.keySize;
                    to.key = copyKey(arena, from.key, size_t(from.keySize));
                    try {
                        to.value = clone(arena, *from.value);
                    } catch (...) {
                        releaseKey(arena, to);
                        throw;
                    }
                    ++copy->m_count;
                }
                std::memcpy(const_cast<std::int32_t *>(order(*copy)), order(source),
                    sizeof(std::int32_t) * size_t(source.m_count));
            }
        } catch (...) {
            destroy(arena, copy);
            throw;
        }
        return copy;
    }
    case Kind::Array: {
        const auto &source = static_cast<const CArray &>(entity);
        CArray *copy = newArray(arena);
        try {
            if (source.m_count > 0) {
                copy->m_items = static_cast<CEntity **>(
                    arena.allocate(sizeof(CEntity *) * size_t(source.m_count)));
                copy->m_capacity = source.m_count;
                for (int i = 0; i < source.m_count; ++i) {
                    copy->m_items[i] = clone(arena, *source.m_items[i]);
                    ++copy->m_count;
                }
            }
        } catch (...) {
            destroy(arena, copy);
            throw;
        }
        return copy;
    }
    case Kind::String:
        return make<CString>(arena, static_cast<const CString &>(entity).m_value);
    case Kind::Number: {
        const std::string_view text = static_cast<const CNumber &>(entity).text();
        return make<CNumber>(arena, text.data(), text.size());
    }
    case Kind::Boolean:
        return make<CBoolean>(arena, static_cast<const CBoolean &>(entity).m_value);
    case Kind::Null:
        break;
    }
    return make<CNull>(arena);
}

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

CObject *TreeAccess::newRootObject(Arena *arena)
{
    return new CObject(arena);
}

CArray *TreeAccess::newRootArray(Arena *arena)
{
    return new CArray(arena);
}

void TreeAccess::handOverArena(CEntity &root)
{
    if (root.IsObject())
        static_cast<CObject &>(root).m_ownsArena = true;
    else if (root.IsArray())
        static_cast<CArray &>(root).m_ownsArena = true;
}

} // namespace detail
} // namespace minijson
