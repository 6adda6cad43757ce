/*
 * Implements the JSON array entity. Elements are pointers to child entities, kept in one ItemBlock
 * that also carries the capacity and the arena, so the entity stores only a count, two flags and a
 * union of an arena pointer and a block pointer. Every Add method goes through reserveOne, which
 * makes an arena on first need and grows the block by doubling. It then goes through addItem,
 * which builds the child in the block's arena. Typed lookups share itemAs, which checks range and
 * kind and gives null instead of throwing.
 */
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

// Used for children of a tree: the array shares the tree's arena and does not own it, since
// m_ownsArena stays false.
CArray::CArray(Arena *arena)
    : CEntity(Kind::Array)
    , m_arena(arena)
{ }

CArray::~CArray()
{
    TreeAccess::destroyContainer(*this);
}

// m_arena and m_block share storage, so once a block exists the arena is read through it;
// m_hasBlock says which union member is live.
Arena *CArray::arena() const
{
    return m_hasBlock ? m_block->arena : m_arena;
}

// Null for an array that never had an element; callers index it only after checking m_count.
CEntity **CArray::items() const
{
    return m_hasBlock ? m_block->items() : nullptr;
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
    return TreeAccess::cloneRoot(*this);
}

size_t CArray::MemoryUsage() const
{
    return TreeAccess::memoryUsage(*this);
}

// Unlike the *AtIndex lookups, an index out of range throws rather than giving null.
CEntity &CArray::EntityAtIndex(int index)
{
    if (index < 0 || index >= m_count)
        throw CException("index %d out of bounds for EntityAtIndex()", index);
    return *items()[index];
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

// Null for an index out of range or an element of another kind; the stored kind tag is compared
// first, so the static_cast only runs on a matching element.
template <typename T> T *CArray::itemAs(int index) const
{
    if (index < 0 || index >= m_count)
        return nullptr;
    CEntity *item = items()[index];
    return TreeAccess::kind(*item) == kindOf<T>() ? static_cast<T *>(item) : nullptr;
}

// When the element is absent, the returned reference is the caller's defaultValue, so it lives
// only as long as that argument.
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
    // The number is stored as text and converted on every read.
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

// The element is destroyed in the array's arena, then the pointers after it shift down by one;
// with a count of 5 and index 1, three pointers move. The capacity is kept.
void CArray::RemoveAtIndex(int index)
{
    if (index < 0 || index >= m_count)
        throw CException("index out of range");
    CEntity **all = items();
    TreeAccess::destroy(*arena(), all[index]);
    std::memmove(all + index, all + index + 1, sizeof(CEntity *) * size_t(m_count - index - 1));
    --m_count;
}

// Guarantees room for one more element. An array with neither block nor arena gets an arena of its
// own, marked as owned. A full block is replaced by one of double capacity, or 4 when there was
// none: with 4 of 4 used, an 8-slot block is made, the 4 pointers are copied, and the old block
// goes back to the arena.
void CArray::reserveOne()
{
    Arena *arena = this->arena();
    if (arena == nullptr) {
        arena = new Arena;
        // Only the union holds the arena until the block below is made; from then on the block
        // carries it, because make records the arena in it.
        m_arena = arena;
        m_ownsArena = true;
    }
    const int capacity = TreeAccess::capacity(*this);
    if (m_count < capacity)
        return;
    detail::ItemBlock *grown = detail::ItemBlock::make(*arena, capacity == 0 ? 4 : capacity * 2);
    if (m_hasBlock) {
        std::memcpy(grown->items(), m_block->items(), sizeof(CEntity *) * size_t(m_count));
        // Copy first, release after: the old block must stay readable until its pointers are
        // moved, and it is released with the size it was made for.
        arena->release(m_block, detail::ItemBlock::sizeFor(capacity));
    }
    m_block = grown;
    m_hasBlock = true;
}

// reserveOne runs before make so that m_block exists and has a free slot; the child is built in
// that block's arena.
template <typename T, typename... Arguments> T *CArray::addItem(Arguments &&...arguments)
{
    reserveOne();
    T *item = TreeAccess::make<T>(*m_block->arena, std::forward<Arguments>(arguments)...);
    m_block->items()[m_count++] = item;
    return item;
}

CString *CArray::AddString(const char *text)
{
    // A null text is added as an empty string.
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
    // The float is widened to double and formatted as a double.
    const std::string formatted = detail::formatDouble(value);
    return addNumber(formatted);
}

CNumber *CArray::AddNumber(double value)
{
    const std::string formatted = detail::formatDouble(value);
    return addNumber(formatted);
}

// reserveOne runs here so that m_block exists before its arena is read; the call inside addItem
// then finds room and returns at once.
CString *CArray::addString(const char *text, size_t size)
{
    // The text goes to this array's arena, made here if need be.
    reserveOne();
    Arena *arena = m_block->arena;
    return addItem<CString>(arena, text, size);
}

CNumber *CArray::addNumber(const std::string &text)
{
    // A long text goes to this array's arena, made here if need be.
    reserveOne();
    Arena *arena = m_block->arena;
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
    Arena *arena = m_block->arena;
    return addItem<CObject>(arena);
}

CArray *CArray::AddArray()
{
    // The new container keeps its children in this array's arena, made here if need be.
    reserveOne();
    Arena *arena = m_block->arena;
    return addItem<CArray>(arena);
}

namespace detail {

// Takes sizeFor(capacity) bytes from the arena and records the arena and the capacity in the
// block; the element slots are left unset.
ItemBlock *ItemBlock::make(Arena &arena, int capacity)
{
    auto *block = static_cast<ItemBlock *>(arena.allocate(sizeFor(capacity)));
    block->arena = &arena;
    block->capacity = capacity;
    return block;
}

// Gives a freshly built array a block sized exactly to count, holding a copy of the pointers. It
// reads m_arena, so the array must not have a block yet; a count of 0 leaves it without one.
void TreeAccess::adoptItems(CArray &array, CEntity *const *items, int count)
{
    if (count == 0)
        return;
    ItemBlock *block = ItemBlock::make(*array.m_arena, count);
    std::memcpy(block->items(), items, sizeof(CEntity *) * size_t(count));
    array.m_block = block;
    array.m_hasBlock = true;
    array.m_count = count;
}

void TreeAccess::adoptItemBlock(CArray &array, void *memory, size_t size, int count)
{
    // The memory is handed to the arena rather than copied. The capacity equals count, so the next
    // add grows the block.
    auto *block = static_cast<ItemBlock *>(array.m_arena->adoptLarge(memory, size));
    block->arena = array.m_arena;
    block->capacity = count;
    array.m_block = block;
    array.m_hasBlock = true;
    array.m_count = count;
}

} // namespace detail

} // namespace minijson
