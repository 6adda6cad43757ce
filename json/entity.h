#ifndef JSON_ENTITY_H
#define JSON_ENTITY_H

#include "json/exception.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace minijson {

class CObject;
class CArray;
class CString;
class CNumber;
class CBoolean;
class CNull;

namespace detail {
class Arena;
struct Member;
struct MemberIndex;
struct NumberText;
struct ItemBlock;
struct MemberBlock;
struct StringText;
class TreeAccess;
enum class Kind : std::uint8_t { Object, Array, String, Number, Boolean, Null };
} // namespace detail

// One node of a JSON tree. Containers own their children; the caller owns a root it got from
// the parser or from Clone and destroys it with delete. Entities handed out by accessors stay
// owned by their container and live until it removes them or is destroyed.
class CEntity
{
public:
    virtual ~CEntity();
    virtual int Count() const;
    virtual bool HasMember(const char *key) const;
    // pretty: line breaks and indentation for objects; unit: one step of indentation; depth:
    // the nesting depth of this entity, 0 for the top level.
    virtual std::string ToString(bool pretty, const std::string &unit, int depth) const = 0;
    virtual CEntity *Clone() const = 0;

    CEntity(const CEntity &) = delete;
    CEntity &operator=(const CEntity &) = delete;

    bool IsObject() const { return m_kind == Kind::Object; }
    bool IsArray() const { return m_kind == Kind::Array; }
    bool IsString() const { return m_kind == Kind::String; }
    bool IsNumber() const { return m_kind == Kind::Number; }
    bool IsBoolean() const { return m_kind == Kind::Boolean; }
    bool IsNull() const { return m_kind == Kind::Null; }

    CObject &Object();
    const CObject &Object() const;
    CArray &Array();
    const CArray &Array() const;
    CString &String();
    const CString &String() const;
    CNumber &Number();
    const CNumber &Number() const;
    CBoolean &Boolean();
    const CBoolean &Boolean() const;
    CNull &Null();
    const CNull &Null() const;

    const std::string &StringValue() const;
    int IntValue() const;
    double DoubleValue() const;
    float FloatValue() const;
    bool BoolValue() const;

    CEntity &operator[](const std::string &key);
    const CEntity &operator[](const std::string &key) const;
    CEntity &operator[](const char *key);
    const CEntity &operator[](const char *key) const;
    CEntity &operator[](int index);
    const CEntity &operator[](int index) const;

    std::string ObjectMemberNameByIndex(int index) const;

protected:
    using Kind = detail::Kind;

    explicit CEntity(Kind kind)
        : m_kind(kind)
    { }

private:
    friend class detail::TreeAccess;

    const Kind m_kind;
};

// Members are looked up by key and written in the byte-wise order of their keys, but counted
// and indexed in the order they were added.
class CObject : public CEntity
{
public:
    CObject();
    ~CObject() override;

    int Count() const override;
    bool HasMember(const char *key) const override;
    bool HasMember(const std::string &key) const;
    std::string ToString(bool pretty, const std::string &unit, int depth) const override;
    CObject *Clone() const override;

    // The bytes that this object's tree holds from the system, all of which a root gives back
    // when deleted; asked of an object inside a tree, the whole tree's.
    std::size_t MemoryUsage() const;

    // Lookups: a member that is absent or of another kind gives null or the default.
    CEntity *Member(const std::string &key);
    const CEntity *Member(const std::string &key) const;
    const std::string &StringMember(const std::string &key, const std::string &defaultValue) const;
    CNumber *NumberMember(const std::string &key);
    const CNumber *NumberMember(const std::string &key) const;
    int IntMember(const std::string &key, int defaultValue) const;
    float FloatMember(const std::string &key, float defaultValue) const;
    double DoubleMember(const std::string &key, double defaultValue) const;
    CArray *ArrayMember(const std::string &key);
    const CArray *ArrayMember(const std::string &key) const;
    CObject *ObjectMember(const std::string &key);
    const CObject *ObjectMember(const std::string &key) const;
    CBoolean *BooleanMember(const std::string &key);
    const CBoolean *BooleanMember(const std::string &key) const;
    CNull *NullMember(const std::string &key);
    const CNull *NullMember(const std::string &key) const;
    bool BoolMember(const std::string &key, bool defaultValue) const;

    // By position in the order of adding.
    std::string MemberNameByIndex(int index) const;
    CEntity &EntityAtIndex(int index);
    const CEntity &EntityAtIndex(int index) const;
    // As MemberNameByIndex, without a copy; valid until the member is removed.
    std::string_view MemberNameViewByIndex(int index) const;
    // The positions of the members in the order of their keys, the order they are written in.
    std::vector<int> MemberIndexesInKeyOrder() const;

    // Each returns the new member, or null without changing anything when the key is taken.
    CString *AddString(const char *key, const char *text);
    CString *AddString(const char *key, const std::string &text);
    CNumber *AddNumber(const char *key);
    CNumber *AddNumber(const char *key, int value);
    CNumber *AddNumber(const char *key, float value);
    CNumber *AddNumber(const char *key, double value);
    CBoolean *AddBoolean(const char *key, bool value);
    CNull *AddNull(const char *key);
    CObject *AddObject(const char *key);
    CArray *AddArray(const char *key);

    // A member of the same kind is changed in place; one of another kind is removed and the
    // new one added at the end.
    CString *SetString(const char *key, const char *text);
    CNumber *SetNumber(const char *key, int value);
    CNumber *SetNumber(const char *key, float value);
    CNumber *SetNumber(const char *key, double value);
    CBoolean *SetBoolean(const char *key, bool value);

    bool RemoveMember(const char *key);
    // Copies every member of other; a key present in both is replaced only when overwrite is
    // true, and then keeps its position.
    void Merge(const CObject &other, bool overwrite);

private:
    friend class detail::TreeAccess;

    explicit CObject(detail::Arena *arena);
    template <typename T, typename... Arguments>
    T *addMember(const char *key, Arguments &&...arguments);
    CString *addString(const char *key, const char *text, size_t size);
    CNumber *addNumber(const char *key, const std::string &text);
    CNumber *setNumber(const char *key, const std::string &formatted);

    detail::Arena *arena() const;
    detail::Member *members() const;
    int used() const;
    int capacity() const;
    detail::MemberIndex *index() const;

    bool m_ownsArena = false;
    // Whether m_block holds the members; an object that never had one keeps only its arena.
    // What only an object with members needs goes with them, which keeps the entity at 16
    // bytes on a 32-bit target and 24 on a 64-bit one.
    bool m_hasBlock = false;
    std::int32_t m_count = 0;
    union {
        detail::Arena *m_arena = nullptr;
        detail::MemberBlock *m_block;
    };
};

class CArray : public CEntity
{
public:
    CArray();
    ~CArray() override;

    int Count() const override;
    std::string ToString(bool pretty, const std::string &unit, int depth) const override;
    CArray *Clone() const override;

    // As CObject::MemoryUsage.
    std::size_t MemoryUsage() const;

    CEntity &EntityAtIndex(int index);
    const CEntity &EntityAtIndex(int index) const;

    // Lookups: an index out of range or an element of another kind gives null or the default.
    const std::string &StringAtIndex(int index, const std::string &defaultValue) const;
    CNumber *NumberAtIndex(int index);
    const CNumber *NumberAtIndex(int index) const;
    CArray *ArrayAtIndex(int index);
    const CArray *ArrayAtIndex(int index) const;
    CObject *ObjectAtIndex(int index);
    const CObject *ObjectAtIndex(int index) const;
    CBoolean *BooleanAtIndex(int index);
    const CBoolean *BooleanAtIndex(int index) const;
    CNull *NullAtIndex(int index);
    const CNull *NullAtIndex(int index) const;
    int IntAtIndex(int index, int defaultValue) const;
    float FloatAtIndex(int index, float defaultValue) const;
    double DoubleAtIndex(int index, double defaultValue) const;
    bool BoolAtIndex(int index, bool defaultValue) const;

    void RemoveAtIndex(int index);

    CString *AddString(const char *text);
    CString *AddString(const std::string &text);
    CNumber *AddNumber(int value);
    CNumber *AddNumber(float value);
    CNumber *AddNumber(double value);
    CBoolean *AddBoolean(bool value);
    CNull *AddNull();
    CObject *AddObject();
    CArray *AddArray();

private:
    friend class detail::TreeAccess;

    explicit CArray(detail::Arena *arena);
    void reserveOne();
    CString *addString(const char *text, size_t size);
    CNumber *addNumber(const std::string &text);
    template <typename T, typename... Arguments> T *addItem(Arguments &&...arguments);
    template <typename T> T *itemAs(int index) const;
    detail::Arena *arena() const;
    CEntity **items() const;

    bool m_ownsArena = false;
    // Whether m_block holds the elements; an array that never had one keeps only its arena.
    // The capacity and the arena go with the elements, which keeps the entity at 16 bytes on
    // a 32-bit target and 24 on a 64-bit one.
    bool m_hasBlock = false;
    std::int32_t m_count = 0;
    union {
        detail::Arena *m_arena = nullptr;
        detail::ItemBlock *m_block;
    };
};

class CString : public CEntity
{
public:
    CString();
    explicit CString(std::string value);
    ~CString() override;

    std::string ToString(bool pretty, const std::string &unit, int depth) const override;
    CString *Clone() const override;

    void SetValue(const char *value);
    void SetValue(const std::string &value);

    // The text without the copy that StringValue keeps for its reference; valid until the text
    // changes.
    std::string_view View() const { return text(); }

private:
    friend class CEntity;
    friend class detail::TreeAccess;

    CString(detail::Arena *arena, const char *text, size_t size);
    // The text goes to `arena`; without one, to the arena of the text it replaces.
    void assign(detail::Arena *arena, const char *text, size_t size);
    std::string_view text() const;
    // The text as a std::string, made on first asking and kept until the text changes.
    const std::string &value() const;

    // The text lives in a block of the tree's arena (of its own for a string outside any tree),
    // so the entity fills 24 bytes on a 64-bit target and 16 on a 32-bit one, and a parsed tree
    // has nothing outside its arena to free.
    std::uint32_t m_size = 0;
    detail::StringText *m_text = nullptr;
};

// The number is kept as text, exactly as parsed or formatted, and converted when read.
class CNumber : public CEntity
{
public:
    CNumber();
    ~CNumber() override;

    std::string ToString(bool pretty, const std::string &unit, int depth) const override;
    CNumber *Clone() const override;

    void SetInt(int value);
    void SetFloat(float value);
    void SetDouble(double value);

private:
    friend class CEntity;
    friend class detail::TreeAccess;

    // Texts of up to kInlineSize bytes, nearly every number, sit in the entity itself, which
    // keeps a tree of coordinates small: the entity then fills 24 bytes on a 64-bit target and
    // 16 on a 32-bit one. A longer text lives in a block of the tree's arena (of its own for a
    // number outside any tree), whose address then fills m_storage.
    static constexpr int kInlineSize = sizeof(void *) == 8 ? 14 : 10;
    static constexpr std::uint8_t kExternal = 0xFF;

    CNumber(detail::Arena *arena, const char *text, size_t size);
    // A long text goes to `arena`; without one, to the arena of the long text it replaces.
    void assign(detail::Arena *arena, const char *text, size_t size);
    detail::NumberText *external() const;
    std::string_view text() const;

    std::uint8_t m_size = 0;
    char m_storage[kInlineSize];
};

class CBoolean : public CEntity
{
public:
    CBoolean();
    explicit CBoolean(bool value);
    ~CBoolean() override;

    std::string ToString(bool pretty, const std::string &unit, int depth) const override;
    CBoolean *Clone() const override;

    void SetValue(bool value);

private:
    friend class CEntity;
    friend class detail::TreeAccess;

    bool m_value = false;
};

class CNull : public CEntity
{
public:
    CNull();
    ~CNull() override;

    std::string ToString(bool pretty, const std::string &unit, int depth) const override;
    CNull *Clone() const override;
};

} // namespace minijson

#endif
