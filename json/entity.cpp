#include "json/entity.h"

#include "json/numbertext.h"
#include "json/tree.h"

#include <cstring>

namespace minijson {

using detail::Kind;
using detail::TreeAccess;

CEntity::~CEntity() = default;

int CEntity::Count() const
{
    throw CException("Count is not applicable for this type");
}

bool CEntity::HasMember(const char *) const
{
    return false;
}

CObject &CEntity::Object()
{
    if (!IsObject())
        throw CException("Object() failed for non CObject entity");
    return static_cast<CObject &>(*this);
}

const CObject &CEntity::Object() const
{
    return const_cast<CEntity *>(this)->Object();
}

CArray &CEntity::Array()
{
    if (!IsArray())
        throw CException("Array() failed for non CArray entity");
    return static_cast<CArray &>(*this);
}

const CArray &CEntity::Array() const
{
    return const_cast<CEntity *>(this)->Array();
}

CString &CEntity::String()
{
    if (!IsString())
        throw CException("String() failed for non CString entity");
    return static_cast<CString &>(*this);
}

const CString &CEntity::String() const
{
    return const_cast<CEntity *>(this)->String();
}

CNumber &CEntity::Number()
{
    if (!IsNumber())
        throw CException("Number() failed for non CNumber entity");
    return static_cast<CNumber &>(*this);
}

const CNumber &CEntity::Number() const
{
    return const_cast<CEntity *>(this)->Number();
}

CBoolean &CEntity::Boolean()
{
    if (!IsBoolean())
        throw CException("Boolean() failed for non CBoolean entity");
    return static_cast<CBoolean &>(*this);
}

const CBoolean &CEntity::Boolean() const
{
    return const_cast<CEntity *>(this)->Boolean();
}

CNull &CEntity::Null()
{
    if (!IsNull())
        throw CException("Null() failed for non CNull entity");
    return static_cast<CNull &>(*this);
}

const CNull &CEntity::Null() const
{
    return const_cast<CEntity *>(this)->Null();
}

const std::string &CEntity::StringValue() const
{
    if (!IsString())
        throw CException("Called StringValue for non string entity");
    return static_cast<const CString *>(this)->m_value;
}

int CEntity::IntValue() const
{
    return detail::textToIntClamped(Number().text());
}

double CEntity::DoubleValue() const
{
    return detail::textToDouble(Number().text());
}

float CEntity::FloatValue() const
{
    return float(DoubleValue());
}

bool CEntity::BoolValue() const
{
    return Boolean().m_value;
}

CEntity &CEntity::operator[](const std::string &key)
{
    if (!IsObject())
        throw CException("operator[](key) is only allowed for objects");
    CEntity *member = static_cast<CObject *>(this)->Member(key);
    if (member == nullptr)
        throw CException("key '%s' not found in operator[]", key.c_str());
    return *member;
}

const CEntity &CEntity::operator[](const std::string &key) const
{
    return (*const_cast<CEntity *>(this))[key];
}

CEntity &CEntity::operator[](const char *key)
{
    return (*this)[std::string(key ? key : "")];
}

const CEntity &CEntity::operator[](const char *key) const
{
    return (*const_cast<CEntity *>(this))[std::string(key ? key : "")];
}

CEntity &CEntity::operator[](int index)
{
    if (IsArray())
        return static_cast<CArray *>(this)->EntityAtIndex(index);
    if (IsObject())
        return static_cast<CObject *>(this)->EntityAtIndex(index);
    throw CException("operator[](int) is only allowed for arrays and objects");
}

const CEntity &CEntity::operator[](int index) const
{
    return (*const_cast<CEntity *>(this))[index];
}

std::string CEntity::ObjectMemberNameByIndex(int index) const
{
    if (!IsObject())
        throw CException("ObjectMemberNameByIndex() is only allowed for objects");
    return static_cast<const CObject *>(this)->MemberNameByIndex(index);
}

CString::CString()
    : CEntity(Kind::String)
{ }

CString::CString(std::string value)
    : CEntity(Kind::String)
    , m_value(std::move(value))
{ }

CString::CString(const char *text, size_t size)
    : CEntity(Kind::String)
    , m_value(text, size)
{ }

CString::~CString() = default;

std::string CString::ToString(bool pretty, const std::string &unit, int depth) const
{
    std::string out;
    detail::writeEntity(out, *this, pretty, unit, depth);
    return out;
}

CString *CString::Clone() const
{
    return new CString(m_value);
}

void CString::SetValue(const char *value)
{
    if (value == nullptr)
        m_value.clear();
    else
        m_value = value;
}

void CString::SetValue(const std::string &value)
{
    m_value = value;
}

CNumber::CNumber()
    : CEntity(Kind::Number)
{ }

CNumber::CNumber(const char *text, size_t size)
    : CEntity(Kind::Number)
{
    assign(text, size);
}

CNumber::~CNumber()
{
    assign(nullptr, 0);
}

std::string_view CNumber::text() const
{
    if (m_size != kExternal)
        return std::string_view(m_storage, m_size);
    const char *data;
    std::uint32_t size;
    std::memcpy(&data, m_storage, sizeof data);
    std::memcpy(&size, m_storage + sizeof data, sizeof size);
    return std::string_view(data, size);
}

void CNumber::assign(const char *text, size_t size)
{
    char *external = nullptr;
    if (size > size_t(kInlineSize)) {
        external = new char[size];
        std::memcpy(external, text, size);
    }
    if (m_size == kExternal)
        delete[] this->text().data();
    if (external == nullptr) {
        if (size > 0)
            std::memcpy(m_storage, text, size);
        m_size = std::uint8_t(size);
        return;
    }
    const auto externalSize = std::uint32_t(size);
    std::memcpy(m_storage, &external, sizeof external);
    std::memcpy(m_storage + sizeof external, &externalSize, sizeof externalSize);
    m_size = kExternal;
}

std::string CNumber::ToString(bool, const std::string &, int) const
{
    return std::string(text());
}

CNumber *CNumber::Clone() const
{
    const std::string_view value = text();
    return new CNumber(value.data(), value.size());
}

void CNumber::SetInt(int value)
{
    const std::string formatted = detail::formatInt(value);
    assign(formatted.data(), formatted.size());
}

void CNumber::SetFloat(float value)
{
    const std::string formatted = detail::formatDouble(value);
    assign(formatted.data(), formatted.size());
}

void CNumber::SetDouble(double value)
{
    const std::string formatted = detail::formatDouble(value);
    assign(formatted.data(), formatted.size());
}

CBoolean::CBoolean()
    : CEntity(Kind::Boolean)
{ }

CBoolean::CBoolean(bool value)
    : CEntity(Kind::Boolean)
    , m_value(value)
{ }

CBoolean::~CBoolean() = default;

std::string CBoolean::ToString(bool, const std::string &, int) const
{
    return m_value ? "true" : "false";
}

CBoolean *CBoolean::Clone() const
{
    return new CBoolean(m_value);
}

void CBoolean::SetValue(bool value)
{
    m_value = value;
}

CNull::CNull()
    : CEntity(Kind::Null)
{ }

CNull::~CNull() = default;

std::string CNull::ToString(bool, const std::string &, int) const
{
    return "null";
}

CNull *CNull::Clone() const
{
    return new CNull;
}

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

void TreeAccess::drop(Arena &arena, CEntity *entity)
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
    (void)arena;
}

void TreeAccess::dropChildren(CObject &object)
{
    for (int i = 0; i < object.m_count; ++i)
        drop(*object.m_arena, object.m_members[i].value);
    object.m_arena->forget(
        object.m_members, (sizeof(Member) + sizeof(std::int32_t)) * size_t(object.m_capacity));
    object.m_members = nullptr;
    object.m_count = 0;
    object.m_capacity = 0;
}

void TreeAccess::dropChildren(CArray &array)
{
    for (int i = 0; i < array.m_count; ++i)
        drop(*array.m_arena, array.m_items[i]);
    array.m_arena->forget(array.m_items, sizeof(CEntity *) * size_t(array.m_capacity));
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
                const size_t entrySize = sizeof(Member) + sizeof(std::int32_t);
                copy->m_members = static_cast<Member *>(arena.allocate(entrySize * source.m_count));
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
