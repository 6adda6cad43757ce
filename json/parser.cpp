#include "json/parser.h"

#include "json/tree.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace minijson {

using detail::Arena;
using detail::Budget;
using detail::Member;
using detail::TreeAccess;

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNumberByte(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// The value of up to four bytes read as strtol with base 16 reads them: blanks, a sign and a
// "0x" may lead, and the first byte that is no hexadecimal digit ends the number.
long hexValue(const char *digits)
{
    char text[5] = { digits[0], digits[1], digits[2], digits[3], 0 };
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2]) >= 0)
        p += 2;
    long value = 0;
    for (; digit(*p) >= 0; ++p)
        value = value * 16 + digit(*p);
    return negative ? -value : value;
}

template <typename Text> void appendUtf8(Text &out, unsigned value)
{
    if (value < 0x80) {
        out.push(char(value));
    } else if (value < 0x800) {
        out.push(char(0xC0 | (value >> 6)));
        out.push(char(0x80 | (value & 0x3F)));
    } else {
        out.push(char(0xE0 | (value >> 12)));
        out.push(char(0x80 | ((value >> 6) & 0x3F)));
        out.push(char(0x80 | (value & 0x3F)));
    }
}

// A stack of trivially copyable values that keeps its first kInline values in itself, so a
// small text is parsed without allocating for it. Beyond that, the values live kPrefix bytes
// into a block from systemAllocate, so that the block can become a tree's own without copying
// them. With a budget, the block counts against it.
template <typename T, int kInline, size_t kPrefix = 0> class ScratchStack
{
public:
    explicit ScratchStack(Budget *budget = nullptr)
        : m_budget(budget)
    { }
    ScratchStack(const ScratchStack &) = delete;
    ScratchStack &operator=(const ScratchStack &) = delete;
    ~ScratchStack()
    {
        if (m_data != m_inline) {
            charge(0);
            detail::systemFree(block(), bytes(m_capacity));
        }
    }

    size_t size() const { return m_size; }
    T *data() { return m_data; }
    T &operator[](size_t index) { return m_data[index]; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    void shrink(size_t size) { m_size = size; }

    void push(const T &value)
    {
        if (m_size == m_capacity)
            grow(m_size + 1);
        m_data[m_size++] = value;
    }

    void append(const T *values, size_t count)
    {
        if (count > m_capacity - m_size)
            grow(m_size + count);
        std::memcpy(m_data + m_size, values, sizeof(T) * count);
        m_size += count;
    }

    // Hands the block over, resized to the values it holds and `extra` bytes after them, with
    // its size in `size`, and starts empty again; null while the values sit in the stack
    // itself. The block no longer counts against the budget.
    void *takeBlock(size_t &size, size_t extra = 0)
    {
        if (m_data == m_inline)
            return nullptr;
        void *taken = block();
        size = bytes(m_size) + extra;
        if (size > bytes(m_capacity)
            || detail::systemSize(size) < detail::systemSize(bytes(m_capacity))) {
            try {
                taken = detail::systemResize(taken, bytes(m_capacity), size);
            } catch (const std::bad_alloc &) {
                if (size > bytes(m_capacity))
                    return nullptr; // still the stack's
                size = bytes(m_capacity); // kept as it is
            }
        }
        charge(0);
        m_data = m_inline;
        m_size = 0;
        m_capacity = kInline;
        return taken;
    }

private:
    void *block() { return reinterpret_cast<char *>(m_data) - kPrefix; }
    static size_t bytes(size_t capacity) { return kPrefix + sizeof(T) * capacity; }

    // Makes the budget hold what a block of `size` bytes takes from the system.
    void charge(size_t size)
    {
        if (m_budget == nullptr)
            return;
        const size_t held = size == 0 ? 0 : detail::systemSize(size);
        if (held > m_charged)
            m_budget->take(held - m_charged);
        else
            m_budget->give(m_charged - held);
        m_charged = held;
    }

    void grow(size_t needed)
    {
        if (needed > (SIZE_MAX - kPrefix) / sizeof(T) / 2)
            throw std::bad_alloc();
        const size_t capacity = std::max(m_capacity * 2, needed);
        const size_t charged = m_charged;
        charge(bytes(capacity));
        char *grown;
        try {
            if (m_data == m_inline) {
                grown = static_cast<char *>(detail::systemAllocate(bytes(capacity)));
                std::memcpy(grown + kPrefix, m_data, sizeof(T) * m_size);
            } else {
                // Resized in place where it can be, so the old and the new stack are not both
                // resident for a moment.
                grown = static_cast<char *>(
                    detail::systemResize(block(), bytes(m_capacity), bytes(capacity)));
            }
        } catch (...) {
            charge(charged == 0 ? 0 : bytes(m_capacity));
            throw;
        }
        m_data = reinterpret_cast<T *>(grown + kPrefix);
        m_capacity = capacity;
    }

    Budget *const m_budget;
    size_t m_charged = 0;
    T m_inline[kInline];
    T *m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = kInline;
};

// The state of one parse. Elements and members of the containers still open wait on two
// stacks and move into their container when it closes, so every container is allocated once
// at its final size. On a throw, whatever waits on the stacks is destroyed with the arena.
class ParseRun
{
public:
    ParseRun(const char *text, int length, size_t budget)
        : m_text(text)
        , m_length(length)
        , m_budget(budget)
        , m_arena(
              new Arena(size_t(length) < SIZE_MAX / 4 ? size_t(length) * 4 : SIZE_MAX, &m_budget))
        , m_items(&m_budget)
        , m_members(&m_budget)
    { }

    ~ParseRun()
    {
        if (m_arena == nullptr)
            return;
        // Nothing that a parse builds lives outside the arena, so what it built goes with the
        // arena at once, not entity by entity: a refused tree can be as big as the budget.
        if (m_root != nullptr) {
            TreeAccess::handOverArena(*m_root);
            delete m_root;
        } else {
            delete m_arena;
        }
    }

    CEntity *parseDocument()
    {
        skipBlanks();
        if (m_position == m_length)
            throw CParseErrorException(m_text, m_length, m_length, "Empty input");
        const int bracket = m_position;
        // The root, allocated on its own, counts with the tree as MemoryUsage counts it.
        if (m_text[m_position] == '[') {
            ++m_position;
            m_budget.take(sizeof(CArray));
            m_root = parseArray(bracket, true);
        } else if (m_text[m_position] == '{') {
            ++m_position;
            m_budget.take(sizeof(CObject));
            m_root = parseObject(bracket, true);
        } else {
            throw CParseErrorException(m_text, m_length, m_position, "Syntax error");
        }
        skipBlanks();
        if (m_position != m_length)
            throw CParseErrorException(m_text, m_length, m_position, "Extra bytes at end of json");
        CEntity *root = m_root;
        m_arena->detachBudget();
        TreeAccess::handOverArena(*root);
        m_root = nullptr;
        m_arena = nullptr;
        return root;
    }

    int position() const { return m_position; }

private:
    void skipBlanks()
    {
        while (m_position < m_length && isBlank(m_text[m_position]))
            ++m_position;
    }

    bool match(char c)
    {
        if (m_position < m_length && m_text[m_position] == c) {
            ++m_position;
            return true;
        }
        return false;
    }

    bool match(const char *literal, int size)
    {
        if (m_length - m_position >= size && memcmp(m_text + m_position, literal, size) == 0) {
            m_position += size;
            return true;
        }
        return false;
    }

    void expect(char c)
    {
        if (match(c))
            return;
        const char literal[2] = { c, 0 };
        throw CParseErrorException(m_text, m_length, m_position,
            "Syntax error: Expected '%s' at or after position %d", literal, m_position);
    }

    void enter(int bracket)
    {
        if (++m_depth > CParser::kMaxDepth)
            throw CParseErrorException(m_text, m_length, bracket,
                "Syntax error: Nesting deeper than %d levels", CParser::kMaxDepth);
    }

    CEntity *parseValue()
    {
        if (m_position < m_length) {
            const int start = m_position;
            switch (m_text[m_position]) {
            case '"':
                ++m_position;
                return parseString();
            case '[':
                ++m_position;
                return parseArray(start, false);
            case '{':
                ++m_position;
                return parseObject(start, false);
            case 't':
                if (match("true", 4))
                    return TreeAccess::newBoolean(*m_arena, true);
                break;
            case 'f':
                if (match("false", 5))
                    return TreeAccess::newBoolean(*m_arena, false);
                break;
            case 'n':
                if (match("null", 4))
                    return TreeAccess::newNull(*m_arena);
                break;
            default:
                break;
            }
        }
        return parseNumber();
    }

    CEntity *parseNumber()
    {
        const int start = m_position;
        int end = start;
        if (end < m_length && m_text[end] == '-')
            ++end;
        while (end < m_length && isNumberByte(m_text[end]))
            ++end;
        m_position = end;
        return TreeAccess::newNumber(*m_arena, m_text + start, size_t(end - start));
    }

    // Scans a string whose content starts at the position, up to the next unescaped quote, and
    // moves past that quote. Text without escapes is not copied: `data` then points into the
    // parsed text, otherwise into m_scratch.
    void scanString(const char *&data, size_t &size)
    {
        const int start = m_position;
        int p = start;
        while (p < m_length && m_text[p] != '"' && m_text[p] != '\\')
            ++p;
        if (p == m_length)
            throw CParseErrorException(m_text, m_length, start, "Closing \" not found");
        if (m_text[p] == '"') {
            data = m_text + start;
            size = size_t(p - start);
            m_position = p + 1;
            return;
        }
        m_scratch.shrink(0);
        m_scratch.append(m_text + start, size_t(p - start));
        while (m_text[p] != '"') {
            const char c = m_text[p];
            if (c == '\\' && p + 1 < m_length) {
                switch (m_text[p + 1]) {
                case 'b':
                    m_scratch.push('\b');
                    break;
                case 'f':
                    m_scratch.push('\f');
                    break;
                case 'n':
                    m_scratch.push('\n');
                    break;
                case 'r':
                    m_scratch.push('\r');
                    break;
                case 't':
                    m_scratch.push('\t');
                    break;
                case 'u':
                    // Asked as room left: p + 5 overflows an int in a text near 2 GiB.
                    if (m_length - p <= 5)
                        throw CParseErrorException(m_text, m_length, start, "Invalid \\u escaping");
                    appendUtf8(m_scratch, unsigned(hexValue(m_text + p + 2)) & 0xFFFF);
                    p += 4;
                    break;
                default:
                    m_scratch.push(m_text[p + 1]);
                    break;
                }
                p += 2;
            } else {
                m_scratch.push(c);
                ++p;
            }
            if (p >= m_length)
                throw CParseErrorException(m_text, m_length, start, "Closing \" not found");
        }
        m_position = p + 1;
        data = m_scratch.data();
        size = m_scratch.size();
    }

    CEntity *parseString()
    {
        const char *data;
        size_t size;
        scanString(data, size);
        return TreeAccess::newString(*m_arena, data, size);
    }

    CEntity *parseArray(int bracket, bool root)
    {
        enter(bracket);
        const size_t base = m_items.size();
        for (;;) {
            skipBlanks();
            if (match(']'))
                break;
            CEntity *item = parseValue();
            m_items.push(item);
            skipBlanks();
            if (!match(',')) {
                expect(']');
                break;
            }
        }
        --m_depth;
        CArray *array = root ? TreeAccess::newRootArray(m_arena) : TreeAccess::newArray(*m_arena);
        const int count = int(m_items.size() - base);
        try {
            // A big array that fills the stack alone, such as a frame of many small values,
            // takes the stack's block as it is instead of a copy of it.
            void *block = nullptr;
            size_t blockSize = 0;
            if (base == 0 && Arena::isLarge(detail::ItemBlock::sizeFor(count)))
                block = m_items.takeBlock(blockSize);
            if (block != nullptr)
                TreeAccess::adoptItemBlock(*array, block, blockSize, count);
            else
                TreeAccess::adoptItems(*array, m_items.data() + base, count);
        } catch (...) {
            discard(array, root);
            throw;
        }
        m_items.shrink(base);
        return array;
    }

    CEntity *parseObject(int bracket, bool root)
    {
        enter(bracket);
        const size_t base = m_members.size();
        for (;;) {
            skipBlanks();
            if (match('}'))
                break;
            // The opening quote of a key may be missing.
            match('"');
            const char *key;
            size_t keySize;
            scanString(key, keySize);
            m_members.push(
                Member { nullptr, TreeAccess::copyKey(*m_arena, key, keySize), int(keySize) });
            const size_t slot = m_members.size() - 1;
            skipBlanks();
            expect(':');
            skipBlanks();
            m_members[slot].value = parseValue();
            skipBlanks();
            if (!match(',')) {
                expect('}');
                break;
            }
        }
        --m_depth;
        CObject *object
            = root ? TreeAccess::newRootObject(m_arena) : TreeAccess::newObject(*m_arena);
        const int count = int(m_members.size() - base);
        try {
            // A big object that fills the stack alone takes the stack's block, grown by room
            // for the index list that follows the members.
            void *block = nullptr;
            size_t blockSize = 0;
            if (base == 0 && Arena::isLarge(detail::MemberBlock::sizeFor(count)))
                block = m_members.takeBlock(blockSize, sizeof(std::int32_t) * size_t(count));
            if (block != nullptr)
                TreeAccess::adoptMemberBlock(*object, block, blockSize, count);
            else
                TreeAccess::adoptMembers(*object, m_members.data() + base, count);
        } catch (...) {
            discard(object, root);
            throw;
        }
        m_members.shrink(base);
        return object;
    }

    // A container that could not take its children: like everything built so far, it goes
    // with the arena. A root, allocated on its own, takes the arena with it.
    void discard(CEntity *container, bool root)
    {
        if (!root)
            return;
        TreeAccess::handOverArena(*container);
        delete container;
        m_arena = nullptr;
    }

    const char *const m_text;
    const int m_length;
    int m_position = 0;
    int m_depth = 0;
    // Everything of the tree counts against it: the arena and the stacks, which hold the
    // children of the containers still open. The text of an escaped string waits in
    // m_scratch outside it: one string of the text at most, gone with the parse.
    Budget m_budget;
    Arena *m_arena;
    CEntity *m_root = nullptr;
    ScratchStack<CEntity *, 32, Arena::kLargeHeaderSize + sizeof(detail::ItemBlock)> m_items;
    ScratchStack<Member, 16, Arena::kLargeHeaderSize + sizeof(detail::MemberBlock)> m_members;
    ScratchStack<char, 256> m_scratch;
};

} // namespace

CParser::CParser() = default;

CParser::~CParser() = default;

CEntity *CParser::Parse(const char *text, int size)
{
    size_t length = 0;
    if (text != nullptr)
        length = size < 0 ? strlen(text) : size_t(size);
    if (length > size_t(INT_MAX))
        throw CParseErrorException(nullptr, 0, INT_MAX, "Input longer than %d bytes", INT_MAX);
    m_text = text;
    m_length = int(length);
    m_position = 0;
    try {
        ParseRun run(text, m_length, m_budget);
        try {
            CEntity *root = run.parseDocument();
            m_position = run.position();
            return root;
        } catch (...) {
            m_position = run.position();
            throw;
        }
    } catch (const detail::BudgetExceeded &) {
        // Reported only now that the tree built so far is gone: the context of the message can
        // be as long as the text.
    }
    throw CMemoryBudgetException(text, m_length, m_position, m_budget);
}

void CParser::SetMemoryBudget(size_t bytes)
{
    m_budget = bytes;
}

size_t CParser::MemoryBudget() const
{
    return m_budget;
}

CEntity *CParser::ParseFile(const char *path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(
        path ? std::fopen(path, "rb") : nullptr, std::fclose);
    if (!file)
        throw CIOException("Failed to open file %s", path ? path : "(null)");
    // A directory opens too, and may claim any size; a pipe has none.
    struct stat status;
    off_t size = -1;
    if (fstat(fileno(file.get()), &status) == 0 && !S_ISDIR(status.st_mode)
        && fseeko(file.get(), 0, SEEK_END) == 0)
        size = ftello(file.get());
    if (size < 0 || fseeko(file.get(), 0, SEEK_SET) != 0)
        throw CIOException("Failed to determine the size of file %s", path);
    // Positions in a text are ints.
    if (size > off_t(INT_MAX))
        throw CIOException("File %s is longer than %d bytes", path, INT_MAX);
    std::unique_ptr<char[]> buffer(new char[size_t(size) + 1]);
    const size_t read = std::fread(buffer.get(), 1, size_t(size), file.get());
    if (read < size_t(size))
        throw CIOException("Failed to read %d bytes from file (read=%d)", int(size), int(read));
    return Parse(buffer.get(), int(size));
}

CEntity *CParser::ParseFile(const std::string &path)
{
    return ParseFile(path.c_str());
}

} // namespace minijson
