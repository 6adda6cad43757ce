/*
 * Implements a JSON object whose members sit in slots (`members()`), each holding a key copied
 * into the arena and a value pointer. `TreeAccess::find` looks a key up by its bytes and size and
 * gives a slot, while `slotAt` turns a position among the `m_count` live members into a slot,
 * since removed members leave holes. Numbers are kept as text: `Add*` and `Set*` format them with
 * `formatInt`/`formatDouble`, and the `*Member` readers convert them with `extract*` on each read.
 * `Add*` returns null for a key that is already present. `Set*` updates a member of the same kind
 * in place, and otherwise removes it and adds a new one.
 */
#include "json/entity.h"

#include "json/numbertext.h"
#include "json/tree.h"

#include <memory>

namespace minijson {

using detail::Arena;
using detail::Kind;
using detail::Member;
using detail::TreeAccess;

CObject::CObject()
    : CEntity(Kind::Object)
{ }

CObject::CObject(Arena *arena)
    : CEntity(Kind::Object)
    , m_arena(arena)
{ }

CObject::~CObject()
{
    TreeAccess::destroyContainer(*this);
}

int CObject::Count() const
{
    return m_count;
}

bool CObject::HasMember(const char *key) const
{
    // A null key gives false, and `strlen` ends the key at its first NUL byte. The `std::string`
    // overload below passes the full size, so a key with embedded NULs can only be found through
    // it.
    return key != nullptr && TreeAccess::find(*this, key, strlen(key)) >= 0;
}

bool CObject::HasMember(const std::string &key) const
{
    return TreeAccess::find(*this, key.data(), key.size()) >= 0;
}

std::string CObject::ToString(bool pretty, const std::string &unit, int depth) const
{
    std::string out;
    detail::writeEntity(out, *this, pretty, unit, depth);
    return out;
}

CObject *CObject::Clone() const
{
    return TreeAccess::cloneRoot(*this);
}

size_t CObject::MemoryUsage() const
{
    return TreeAccess::memoryUsage(*this);
}

CEntity *CObject::Member(const std::string &key)
{
    const int index = TreeAccess::find(*this, key.data(), key.size());
    // `find` returns a slot, so it indexes `members()` directly with no `slotAt` step.
    return index < 0 ? nullptr : members()[index].value;
}

const CEntity *CObject::Member(const std::string &key) const
{
    // The non-const overload changes nothing, so casting away const only shares the lookup.
    return const_cast<CObject *>(this)->Member(key);
}

const std::string &CObject::StringMember(
    const std::string &key, const std::string &defaultValue) const
{
    const CEntity *member = Member(key);
    // The reference returned may be `defaultValue` itself, so a caller's temporary default must
    // outlive it when the key is missing or not a string.
    return member && member->IsString() ? member->StringValue() : defaultValue;
}

CNumber *CObject::NumberMember(const std::string &key)
{
    CEntity *member = Member(key);
    return member && member->IsNumber() ? static_cast<CNumber *>(member) : nullptr;
}

const CNumber *CObject::NumberMember(const std::string &key) const
{
    return const_cast<CObject *>(this)->NumberMember(key);
}

int CObject::IntMember(const std::string &key, int defaultValue) const
{
    const CNumber *number = NumberMember(key);
    // A number member whose text has no numeric prefix gives 0, not `defaultValue`. For example, a
    // member made by `AddNumber(key)` has empty text and reads as 0.
    return number ? detail::extractInt(TreeAccess::text(*number)) : defaultValue;
}

float CObject::FloatMember(const std::string &key, float defaultValue) const
{
    const CNumber *number = NumberMember(key);
    return number ? detail::extractFloat(TreeAccess::text(*number)) : defaultValue;
}

double CObject::DoubleMember(const std::string &key, double defaultValue) const
{
    const CNumber *number = NumberMember(key);
    return number ? detail::extractDouble(TreeAccess::text(*number)) : defaultValue;
}

CArray *CObject::ArrayMember(const std::string &key)
{
    CEntity *member = Member(key);
    return member && member->IsArray() ? static_cast<CArray *>(member) : nullptr;
}

const CArray *CObject::ArrayMember(const std::string &key) const
{
    return const_cast<CObject *>(this)->ArrayMember(key);
}

CObject *CObject::ObjectMember(const std::string &key)
{
    CEntity *member = Member(key);
    return member && member->IsObject() ? static_cast<CObject *>(member) : nullptr;
}

const CObject *CObject::ObjectMember(const std::string &key) const
{
    return const_cast<CObject *>(this)->ObjectMember(key);
}

CBoolean *CObject::BooleanMember(const std::string &key)
{
    CEntity *member = Member(key);
    return member && member->IsBoolean() ? static_cast<CBoolean *>(member) : nullptr;
}

const CBoolean *CObject::BooleanMember(const std::string &key) const
{
    return const_cast<CObject *>(this)->BooleanMember(key);
}

CNull *CObject::NullMember(const std::string &key)
{
    CEntity *member = Member(key);
    return member && member->IsNull() ? static_cast<CNull *>(member) : nullptr;
}

const CNull *CObject::NullMember(const std::string &key) const
{
    return const_cast<CObject *>(this)->NullMember(key);
}

bool CObject::BoolMember(const std::string &key, bool defaultValue) const
{
    const CBoolean *boolean = BooleanMember(key);
    return boolean ? TreeAccess::value(*boolean) : defaultValue;
}

std::string CObject::MemberNameByIndex(int index) const
{
    // The index is a position among live members; `slotAt` maps it to the slot that holds it.
    if (index < 0 || index >= m_count)
        throw CException("index %d out of bounds for MemberNameByIndex()", index);
    const detail::Member &member = members()[TreeAccess::slotAt(*this, index)];
    // The key is copied by its stored size, so embedded NUL bytes are kept.
    return std::string(member.key, size_t(member.keySize));
}

std::string_view CObject::MemberNameViewByIndex(int index) const
{
    if (index < 0 || index >= m_count)
        throw CException("index %d out of bounds for MemberNameByIndex()", index);
    const detail::Member &member = members()[TreeAccess::slotAt(*this, index)];
    // Points at the stored key bytes instead of copying them.
    return std::string_view(member.key, size_t(member.keySize));
}

std::vector<int> CObject::MemberIndexesInKeyOrder() const
{
    // An empty object returns early, before `order` is read.
    if (m_count == 0)
        return {};
    const std::int32_t *order = TreeAccess::order(*this);
    std::vector<int> positions(order, order + m_count);
    // With no removed slots, each slot number already equals its position.
    if (used() == m_count)
        return positions;
    // Removed members leave holes among the slots: a slot's position counts the members in
    // the slots before it.
    std::vector<int> positionOfSlot(static_cast<size_t>(used()));
    int live = 0;
    // Example: four slots with slot 1 removed give `used()` 4, `m_count` 3 and `positionOfSlot`
    // [0,1,1,2]. An `order` of [3,0,2] then becomes positions [2,0,1].
    for (int slot = 0; slot < used(); ++slot) {
        positionOfSlot[size_t(slot)] = live;
        if (members()[slot].value != nullptr)
            ++live;
    }
    for (int &position : positions)
        position = positionOfSlot[size_t(position)];
    return positions;
}

CEntity &CObject::EntityAtIndex(int index)
{
    if (index < 0 || index >= m_count)
        throw CException("index %d out of bounds for EntityAtIndex()", index);
    return *members()[TreeAccess::slotAt(*this, index)].value;
}

const CEntity &CObject::EntityAtIndex(int index) const
{
    return const_cast<CObject *>(this)->EntityAtIndex(index);
}

template <typename T, typename... Arguments>
T *CObject::addMember(const char *key, Arguments &&...arguments)
{
    // A null key is stored as the empty key.
    if (key == nullptr)
        key = "";
    const size_t size = strlen(key);
    // An oversized or duplicate key returns null before anything is reserved or allocated.
    if (size > size_t(INT32_MAX) || TreeAccess::find(*this, key, size) >= 0)
        return nullptr;
    // Room is reserved first, so a throw here leaves no key copy or value behind.
    TreeAccess::reserveMember(*this);
    char *copy = TreeAccess::copyKey(*arena(), key, size);
    T *value;
    try {
        value = TreeAccess::make<T>(*arena(), std::forward<Arguments>(arguments)...);
    } catch (...) {
        // The key copy is given back if making the value throws; an empty key is released as one
        // byte.
        arena()->release(copy, size == 0 ? 1 : size);
        throw;
    }
    TreeAccess::appendMember(*this, copy, std::int32_t(size), value);
    return value;
}

CString *CObject::AddString(const char *key, const char *text)
{
    // A null text adds an empty string.
    return addString(key, text ? text : "", text ? strlen(text) : 0);
}

CString *CObject::AddString(const char *key, const std::string &text)
{
    return addString(key, text.data(), text.size());
}

CNumber *CObject::AddNumber(const char *key)
{
    // Stores empty number text, which `IntMember` and the other number readers read as 0.
    return addNumber(key, std::string());
}

CNumber *CObject::AddNumber(const char *key, int value)
{
    const std::string formatted = detail::formatInt(value);
    return addNumber(key, formatted);
}

CNumber *CObject::AddNumber(const char *key, float value)
{
    // The float is widened and written with "%f", giving six decimals: 0.1f becomes "0.100000" and
    // 1e-7f becomes "0.000000".
    const std::string formatted = detail::formatDouble(value);
    return addNumber(key, formatted);
}

CNumber *CObject::AddNumber(const char *key, double value)
{
    const std::string formatted = detail::formatDouble(value);
    return addNumber(key, formatted);
}

CString *CObject::addString(const char *key, const char *text, size_t size)
{
    // The text goes to this object's arena, made here if need be.
    Arena *arena = &TreeAccess::ensureArena(*this);
    return addMember<CString>(key, arena, text, size);
}

CNumber *CObject::addNumber(const char *key, const std::string &text)
{
    // A long text goes to this object's arena, made here if need be.
    Arena *arena = &TreeAccess::ensureArena(*this);
    return addMember<CNumber>(key, arena, text.data(), text.size());
}

CBoolean *CObject::AddBoolean(const char *key, bool value)
{
    return addMember<CBoolean>(key, value);
}

CNull *CObject::AddNull(const char *key)
{
    return addMember<CNull>(key);
}

CObject *CObject::AddObject(const char *key)
{
    // The new container keeps its children in this object's arena, made here if need be.
    Arena *arena = &TreeAccess::ensureArena(*this);
    return addMember<CObject>(key, arena);
}

CArray *CObject::AddArray(const char *key)
{
    // The new container keeps its children in this object's arena, made here if need be.
    Arena *arena = &TreeAccess::ensureArena(*this);
    return addMember<CArray>(key, arena);
}

CString *CObject::SetString(const char *key, const char *text)
{
    // A null key skips the lookup and goes straight to `AddString`, which treats it as the empty
    // key.
    if (CEntity *member = key ? Member(key) : nullptr) {
        if (member->IsString()) {
            // A string member is changed in place, so it keeps its slot and position.
            static_cast<CString *>(member)->SetValue(text);
            return static_cast<CString *>(member);
        }
        // A member of another kind is removed, and the add below puts the new member in a fresh
        // slot.
        RemoveMember(key);
    }
    return AddString(key, text);
}

CNumber *CObject::SetNumber(const char *key, int value)
{
    return setNumber(key, detail::formatInt(value));
}

CNumber *CObject::SetNumber(const char *key, float value)
{
    return setNumber(key, detail::formatDouble(value));
}

CNumber *CObject::SetNumber(const char *key, double value)
{
    return setNumber(key, detail::formatDouble(value));
}

CNumber *CObject::setNumber(const char *key, const std::string &formatted)
{
    if (CEntity *member = key ? Member(key) : nullptr) {
        if (member->IsNumber()) {
            // `arena()` is used directly because an existing member means the object already has
            // children.
            TreeAccess::setNumber(*arena(), static_cast<CNumber &>(*member), formatted);
            return static_cast<CNumber *>(member);
        }
        RemoveMember(key);
    }
    return addNumber(key, formatted);
}

CBoolean *CObject::SetBoolean(const char *key, bool value)
{
    if (CEntity *member = key ? Member(key) : nullptr) {
        if (member->IsBoolean()) {
            static_cast<CBoolean *>(member)->SetValue(value);
            return static_cast<CBoolean *>(member);
        }
        RemoveMember(key);
    }
    return AddBoolean(key, value);
}

bool CObject::RemoveMember(const char *key)
{
    if (key == nullptr)
        return false;
    // As with `HasMember(const char *)`, the key ends at its first NUL byte.
    const int index = TreeAccess::find(*this, key, strlen(key));
    if (index < 0)
        return false;
    TreeAccess::removeMemberAt(*this, index);
    return true;
}

void CObject::Merge(const CObject &other, bool overwrite)
{
    if (&other == this)
        return; // every member would be replaced by a copy of itself
    if (arena() != nullptr && other.arena() == arena()) {
        // One is inside the other: replacing a member could destroy what is being read.
        std::unique_ptr<CObject> copy(other.Clone());
        Merge(*copy, overwrite);
        return;
    }
    const std::int32_t *order = TreeAccess::order(other);
    // Walks `other` in its key order, so members new to this object are appended in that order.
    for (int i = 0; i < other.m_count; ++i) {
        const detail::Member &from = other.members()[order[i]];
        const int index = TreeAccess::find(*this, from.key, size_t(from.keySize));
        // Without `overwrite`, a key already present keeps its current value.
        if (index >= 0 && !overwrite)
            continue;
        if (index >= 0) {
            // The clone is made before the old value is destroyed, so a throwing clone leaves the
            // member as it was.
            CEntity *copy = TreeAccess::clone(*arena(), *from.value);
            TreeAccess::destroy(*arena(), members()[index].value);
            members()[index].value = copy;
            continue;
        }
        // Making room may squeeze out removed members, which moves the others.
        TreeAccess::reserveMember(*this);
        // Cloned only after reserving, so a throw from `reserveMember` leaves no copy to clean up.
        CEntity *copy = TreeAccess::clone(*arena(), *from.value);
        char *key;
        try {
            key = TreeAccess::copyKey(*arena(), from.key, size_t(from.keySize));
        } catch (...) {
            // If copying the key fails, the clone is destroyed, so nothing half-added stays in the
            // arena.
            TreeAccess::destroy(*arena(), copy);
            throw;
        }
        TreeAccess::appendMember(*this, key, from.keySize, copy);
    }
}

} // namespace minijson
