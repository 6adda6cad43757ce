#include "json/entity.h"

#include "json/numbertext.h"
#include "json/tree.h"

#include <memory>

namespace minijson {

using detail::Arena;
using detail::Kind;
using detail::TreeAccess;

CArray::CArray()
    : CEntity(Kind::Array)
{ }

CArray::CArray(Arena *arena)
    : CEntity(Kind::Array)
    , m_arena(arena)
{ }

CArray::~CArray()
{
    if (m_arena == nullptr)
        return;
    TreeAccess::destroyChildren(*m_arena, *this, !m_ownsArena);
    if (m_ownsArena)
        delete m_arena;
}

int CArray::Count() const
{
    return m_count;
}

std::string CArray::ToString(bool pretty, const std::string &unit, int depth) const
{
    std::string out;
    detail::writeEntity(out, *this, pretty, unit, depth);
    return out;
}

CArray *CArray::Clone() const
{
    std::unique_ptr<Arena> arena(new Arena);
    std::unique_ptr<CArray> copy(TreeAccess::newRootArray(arena.get()));
    arena.release();
    TreeAccess::handOverArena(*copy);
    TreeAccess::cloneChildren(*copy->m_arena, *this, *copy);
    return copy.release();
}

CEntity &CArray::EntityAtIndex(int index)
{
    if (index < 0 || index >= m_count)
        throw CException("index %d out of bounds for EntityAtIndex()", index);
    return *m_items[index];
}

const CEntity &CArray::EntityAtIndex(int index) const
{
    return const_cast<CArray *>(this)->EntityAtIndex(index);
}

namespace {

template <typename T> constexpr Kind kindOf();
template <> constexpr Kind kindOf<CObject>()
{
    return Kind::Object;
}
template <> constexpr Kind kindOf<CArray>()
{
    return Kind::Array;
}
template <> constexpr Kind kindOf<CString>()
{
    return Kind::String;
}
template <> constexpr Kind kindOf<CNumber>()
{
    return Kind::Number;
}
template <> constexpr Kind kindOf<CBoolean>()
{
    return Kind::Boolean;
}
template <> constexpr Kind kindOf<CNull>()
{
    return Kind::Null;
}

} // namespace

template <typename T> T *CArray::itemAs(int index) const
{
    if (index < 0 || index >= m_count || TreeAccess::kind(*m_items[index]) != kindOf<T>())
        return nullptr;
    return static_cast<T *>(m_items[index]);
}

const std::string &CArray::StringAtIndex(int index, const std::string &defaultValue) const
{
    const CString *string = itemAs<CString>(index);
    return string ? TreeAccess::value(*string) : defaultValue;
}

CNumber *CArray::NumberAtIndex(int index)
{
    return itemAs<CNumber>(index);
}

const CNumber *CArray::NumberAtIndex(int index) const
{
    return itemAs<CNumber>(index);
}

CArray *CArray::ArrayAtIndex(int index)
{
    return itemAs<CArray>(index);
}

const CArray *CArray::ArrayAtIndex(int index) const
{
    return itemAs<CArray>(index);
}

CObject *CArray::ObjectAtIndex(int index)
{
    return itemAs<CObject>(index);
}

const CObject *CArray::ObjectAtIndex(int index) const
{
    return itemAs<CObject>(index);
}

CBoolean *CArray::BooleanAtIndex(int index)
{
    return itemAs<CBoolean>(index);
}

const CBoolean *CArray::BooleanAtIndex(int index) const
{
    return itemAs<CBoolean>(index);
}

CNull *CArray::NullAtIndex(int index)
{
    return itemAs<CNull>(index);
}

const CNull *CArray::NullAtIndex(int index) const
{
    return itemAs<CNull>(index);
}

int CArray::IntAtIndex(int index, int defaultValue) const
{
    const CNumber *number = itemAs<CNumber>(index);
    return number ? detail::extractInt(TreeAccess::text(*number)) : defaultValue;
}

float CArray::FloatAtIndex(int index, float defaultValue) const
{
    const CNumber *number = itemAs<CNumber>(index);
    return number ? detail::extractFloat(TreeAccess::text(*number)) : defaultValue;
}

double CArray::DoubleAtIndex(int index, double defaultValue) const
{
    const CNumber *number = itemAs<CNumber>(index);
    return number ? detail::extractDouble(TreeAccess::text(*number)) : defaultValue;
}

bool CArray::BoolAtIndex(int index, bool defaultValue) const
{
    const CBoolean *boolean = itemAs<CBoolean>(index);
    return boolean ? TreeAccess::value(*boolean) : defaultValue;
}

void CArray::RemoveAtIndex(int index)
{
    if (index < 0 || index >= m_count)
        throw CException("index out of range");
    TreeAccess::destroy(*m_arena, m_items[index]);
    std::memmove(
        m_items + index, m_items + index + 1, sizeof(CEntity *) * size_t(m_count - index - 1));
    --m_count;
}

void CArray::reserveOne()
{
    if (m_arena == nullptr) {
        m_arena = new Arena;
        m_ownsArena = true;
    }
    if (m_count < m_capacity)
        return;
    const int capacity = m_capacity == 0 ? 4 : m_capacity * 2;
    auto *grown = static_cast<CEntity **>(m_arena->allocate(sizeof(CEntity *) * size_t(capacity)));
    if (m_items != nullptr) {
        std::memcpy(grown, m_items, sizeof(CEntity *) * size_t(m_count));
        m_arena->release(m_items, sizeof(CEntity *) * size_t(m_capacity));
    }
    m_items = grown;
    m_capacity = capacity;
}

template <typename T, typename... Arguments> T *CArray::addItem(Arguments &&...arguments)
{
    reserveOne();
    T *item = TreeAccess::make<T>(*m_arena, std::forward<Arguments>(arguments)...);
    m_items[m_count++] = item;
    return item;
}

CString *CArray::AddString(const char *text)
{
    return addString(text ? text : "", text ? strlen(text) : 0);
}

CString *CArray::AddString(const std::string &text)
{
    return addString(text.data(), text.size());
}

CNumber *CArray::AddNumber(int value)
{
    const std::string formatted = detail::formatInt(value);
    return addNumber(formatted);
}

CNumber *CArray::AddNumber(float value)
{
    const std::string formatted = detail::formatDouble(value);
    return addNumber(formatted);
}

CNumber *CArray::AddNumber(double value)
{
    const std::string formatted = detail::formatDouble(value);
    return addNumber(formatted);
}

CString *CArray::addString(const char *text, size_t size)
{
    // The text goes to this array's arena, made here if need be.
    reserveOne();
    Arena *arena = m_arena;
    return addItem<CString>(arena, text, size);
}

CNumber *CArray::addNumber(const std::string &text)
{
    // A long text goes to this array's arena, made here if need be.
    reserveOne();
    Arena *arena = m_arena;
    return addItem<CNumber>(arena, text.data(), text.size());
}

CBoolean *CArray::AddBoolean(bool value)
{
    return addItem<CBoolean>(value);
}

CNull *CArray::AddNull()
{
    return addItem<CNull>();
}

CObject *CArray::AddObject()
{
    // The new container keeps its children in this array's arena, made here if need be.
    reserveOne();
    Arena *arena = m_arena;
    return addItem<CObject>(arena);
}

CArray *CArray::AddArray()
{
    // The new container keeps its children in this array's arena, made here if need be.
    reserveOne();
    Arena *arena = m_arena;
    return addItem<CArray>(arena);
}

namespace detail {

void TreeAccess::adoptItems(CArray &array, CEntity *const *items, int count)
{
    if (count == 0)
        return;
    array.m_items
        = static_cast<CEntity **>(array.m_arena->allocate(sizeof(CEntity *) * size_t(count)));
    array.m_capacity = count;
    array.m_count = count;
    std::memcpy(array.m_items, items, sizeof(CEntity *) * size_t(count));
}

} // namespace detail

} // namespace minijson
