/*
 * Implements what all entities share: checked downcasts that throw CException on a kind mismatch,
 * value readers built on those downcasts, and subscript operators that dispatch on the kind tag
 * set at construction. Const overloads cast away const and call the mutable ones, which do not
 * modify the entity. The static_assert stops the build when any entity type grows past the size
 * limit.
 */
#include "json/entity.h"

#include "json/numbertext.h"
#include "json/tree.h"

#include <cstring>

namespace minijson {

using detail::Kind;
using detail::TreeAccess;

// The service runs on 32-bit ARM, where a big frame of small values must not cost more than
// 16 bytes an entity; the 64-bit build keeps them within 24.
constexpr size_t kMaxEntitySize = sizeof(void *) == 4 ? 16 : 24;
static_assert(sizeof(CObject) <= kMaxEntitySize && sizeof(CArray) <= kMaxEntitySize
        && sizeof(CString) <= kMaxEntitySize && sizeof(CNumber) <= kMaxEntitySize
        && sizeof(CBoolean) <= kMaxEntitySize && sizeof(CNull) <= kMaxEntitySize,
    "an entity outgrew its size");

CEntity::~CEntity() = default;

// Only containers have a count; every other kind throws here.
int CEntity::Count() const
{
    throw CException("Count is not applicable for this type");
}

// Only objects can answer yes to this.
bool CEntity::HasMember(const char *) const
{
    return false;
}

// The stored kind tag is checked before the static_cast; a mismatch throws instead of casting.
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

// The reference points to the string's kept copy, which is made on first call and which later
// edits of that string update instead of freeing.
const std::string &CEntity::StringValue() const
{
    if (!IsString())
        throw CException("Called StringValue for non string entity");
    return static_cast<const CString *>(this)->value();
}

// Number() throws for a non-number; the text is converted with clamping to the int range.
int CEntity::IntValue() const
{
    return detail::textToIntClamped(Number().text());
}

double CEntity::DoubleValue() const
{
    return detail::textToDouble(Number().text());
}

// Read as a double, then narrowed.
float CEntity::FloatValue() const
{
    return float(DoubleValue());
}

bool CEntity::BoolValue() const
{
    return Boolean().m_value;
}

// Throws both for a non-object and for a missing key, unlike Member, which gives null.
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

// A null key is looked up as the empty key.
CEntity &CEntity::operator[](const char *key)
{
    return (*this)[std::string(key ? key : "")];
}

const CEntity &CEntity::operator[](const char *key) const
{
    return (*const_cast<CEntity *>(this))[std::string(key ? key : "")];
}

// On an object, the index counts members in the order they were added, not in key order.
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

} // namespace minijson
