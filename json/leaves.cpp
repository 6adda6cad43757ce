/*
 * Implements the leaf entities. Strings and long numbers keep their text in a header block
 * followed by the bytes. The block comes from the tree's arena when one is given and from malloc
 * otherwise, and it records that arena so release returns it to the same place. A string's
 * std::string copy, handed out by StringValue, is made lazily and moved onto the new block on an
 * edit, so references to it stay valid. Short number texts live inline in the entity; m_size is
 * set to kExternal when the storage holds a block pointer instead.
 */
#include "json/entity.h"

#include "json/numbertext.h"
#include "json/tree.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace minijson {

using detail::Arena;
using detail::KeptString;
using detail::Kind;
using detail::NumberText;
using detail::StringText;

namespace {

// Nearly every number text is a handful of bytes; a memcpy of a variable size is a call into
// libc for each of them, which showed as a fifth of a number-heavy parse. Two fixed-size
// copies that overlap read and write only the `size` bytes, whatever the size.
inline void copyShortText(char *to, const char *from, size_t size)
{
    // For size 5, the 4-byte branch copies bytes 0 to 3 and then bytes 1 to 4, writing the overlap
    // twice with the same values. The 8-byte branch covers sizes 8 to 16, and both loads happen
    // before either store.
    if (size >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + size - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + size - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + size - 4, &tail, 4);
    } else {
        // Sizes 0 to 3; a size of 0 copies nothing.
        for (size_t i = 0; i < size; ++i)
            to[i] = from[i];
    }
}

} // namespace

CString::CString()
    : CEntity(Kind::String)
{
    // Even an empty string has a block: the reference StringValue hands out must be one that
    // later edits update.
    assign(nullptr, "", 0);
}

CString::CString(std::string value)
    : CEntity(Kind::String)
{
    assign(nullptr, value.data(), value.size());
}

CString::CString(Arena *arena, const char *text, size_t size)
    : CEntity(Kind::String)
{
    assign(arena, text, size);
}

CString::~CString()
{
    if (m_text != nullptr)
        StringText::release(m_text, m_size);
}

std::string_view CString::text() const
{
    return m_text != nullptr ? std::string_view(m_text->text(), m_size) : std::string_view();
}

// A null m_text yields a shared empty string. Otherwise the copy is made once through the arena
// and kept in the block, so repeated calls return the same object.
const std::string &CString::value() const
{
    static const std::string empty;
    if (m_text == nullptr)
        return empty;
    if (m_text->copy == nullptr)
        m_text->copy = Arena::keepString(m_text->arena, m_text->text(), m_size);
    return m_text->copy->value;
}

// The new block goes to the given arena, else to the old text's arena, else to malloc. For
// example, SetValue on a string inside a tree passes null and so keeps its text in the tree's
// arena.
void CString::assign(Arena *arena, const char *text, size_t size)
{
    // Checked first, so an oversized text throws with the string unchanged; m_size has only 32
    // bits.
    if (size > UINT32_MAX)
        throw std::length_error("string longer than 4 GiB");
    StringText *block = StringText::make(
        arena != nullptr || m_text == nullptr ? arena : m_text->arena, text, size);
    if (m_text != nullptr) {
        // A caller may hold the reference StringValue gave out for the old text and read it
        // after the edit: the copy stays and takes the new text.
        if (KeptString *copy = m_text->copy; copy != nullptr && block->arena == m_text->arena) {
            try {
                copy->value.assign(block->text(), size);
            } catch (...) {
                StringText::release(block, size);
                throw;
            }
            Arena::recountString(block->arena, copy);
            // Cleared so that releasing the old block below does not drop the copy, which now
            // belongs to the new block.
            m_text->copy = nullptr;
            block->copy = copy;
        }
        // The new block is filled before the old one is freed, so a text that points into the
        // current block is copied intact.
        StringText::release(m_text, m_size);
    }
    m_text = block;
    m_size = std::uint32_t(size);
}

std::string CString::ToString(bool pretty, const std::string &unit, int depth) const
{
    std::string out;
    detail::writeEntity(out, *this, pretty, unit, depth);
    return out;
}

// A clone is a root outside any tree, so its text comes from malloc.
CString *CString::Clone() const
{
    const std::string_view value = text();
    return new CString(nullptr, value.data(), value.size());
}

void CString::SetValue(const char *value)
{
    if (value == nullptr)
        value = "";
    assign(nullptr, value, strlen(value));
}

void CString::SetValue(const std::string &value)
{
    assign(nullptr, value.data(), value.size());
}

namespace detail {

// Header and bytes come in one allocation, and a failed malloc throws bad_alloc. No terminating
// NUL is written; readers take the length from the entity.
StringText *StringText::make(Arena *arena, const char *text, size_t size)
{
    void *memory = arena != nullptr ? arena->allocate(sizeof(StringText) + size)
                                    : std::malloc(sizeof(StringText) + size);
    if (memory == nullptr)
        throw std::bad_alloc();
    auto *block = static_cast<StringText *>(memory);
    block->arena = arena;
    block->copy = nullptr;
    if (size > 0)
        std::memcpy(block->text(), text, size);
    return block;
}

// The size must match the one used at make time, because the arena is told the same byte count.
// The kept copy is dropped first.
void StringText::release(StringText *block, size_t size)
{
    if (block->copy != nullptr)
        Arena::dropString(block->arena, block->copy);
    if (block->arena != nullptr)
        block->arena->release(block, sizeof(StringText) + size);
    else
        std::free(block);
}

} // namespace detail

CNumber::CNumber()
    : CEntity(Kind::Number)
{ }

CNumber::CNumber(Arena *arena, const char *text, size_t size)
    : CEntity(Kind::Number)
{
    // kInlineSize is 14 bytes on a 64-bit target and 10 on a 32-bit one, so a 20-digit integer
    // goes to a block.
    if (size <= size_t(kInlineSize)) {
        static_assert(kInlineSize <= 16, "a short text is copied in at most two 8-byte steps");
        copyShortText(m_storage, text, size);
        m_size = std::uint8_t(size);
    } else {
        assign(arena, text, size);
    }
}

CNumber::~CNumber()
{
    if (m_size == kExternal)
        NumberText::release(external());
}

// m_storage is a char array without pointer alignment, so the pointer is copied out with memcpy
// rather than read through a cast.
NumberText *CNumber::external() const
{
    NumberText *block;
    std::memcpy(&block, m_storage, sizeof block);
    return block;
}

std::string_view CNumber::text() const
{
    if (m_size != kExternal)
        return std::string_view(m_storage, m_size);
    NumberText *block = external();
    return std::string_view(block->text(), block->size);
}

// The old block is noted before m_storage is overwritten and freed last, so a text that lies
// inside it is copied first. A long text goes to the given arena, else to the old block's arena,
// else to malloc. A short one moves inline: SetInt(42) on a long number frees its block.
void CNumber::assign(Arena *arena, const char *text, size_t size)
{
    NumberText *replaced = m_size == kExternal ? external() : nullptr;
    if (size > size_t(kInlineSize)) {
        NumberText *block = NumberText::make(
            arena != nullptr || replaced == nullptr ? arena : replaced->arena, text, size);
        std::memcpy(m_storage, &block, sizeof block);
        m_size = kExternal;
    } else {
        copyShortText(m_storage, text, size);
        m_size = std::uint8_t(size);
    }
    if (replaced != nullptr)
        NumberText::release(replaced);
}

namespace detail {

NumberText *NumberText::make(Arena *arena, const char *text, size_t size)
{
    // Number texts come from a parsed text or from formatting, both far below 4 GiB.
    void *memory = arena != nullptr ? arena->allocate(sizeof(NumberText) + size)
                                    : std::malloc(sizeof(NumberText) + size);
    if (memory == nullptr)
        throw std::bad_alloc();
    auto *block = static_cast<NumberText *>(memory);
    block->arena = arena;
    block->size = std::uint32_t(size);
    std::memcpy(block->text(), text, size);
    return block;
}

// The size stored at make time gives the byte count handed back to the arena.
void NumberText::release(NumberText *block)
{
    if (block->arena != nullptr)
        block->arena->release(block, sizeof(NumberText) + block->size);
    else
        std::free(block);
}

} // namespace detail

// The formatting arguments are ignored; the stored text is written exactly as it is.
std::string CNumber::ToString(bool, const std::string &, int) const
{
    return std::string(text());
}

CNumber *CNumber::Clone() const
{
    const std::string_view value = text();
    return new CNumber(nullptr, value.data(), value.size());
}

// Passing no arena means a replaced long text's arena is reused.
void CNumber::SetInt(int value)
{
    const std::string formatted = detail::formatInt(value);
    assign(nullptr, formatted.data(), formatted.size());
}

void CNumber::SetFloat(float value)
{
    const std::string formatted = detail::formatDouble(value);
    assign(nullptr, formatted.data(), formatted.size());
}

void CNumber::SetDouble(double value)
{
    const std::string formatted = detail::formatDouble(value);
    assign(nullptr, formatted.data(), formatted.size());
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

} // namespace minijson
