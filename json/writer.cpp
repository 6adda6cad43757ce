#include "json/writer.h"

#include "json/tree.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace minijson {

using detail::Kind;
using detail::Member;
using detail::TreeAccess;

namespace {

// The letter written after a backslash for each byte, or 0 where the byte goes out unchanged.
struct EscapeTable
{
    char letter[256] = {};

    constexpr EscapeTable()
    {
        letter[0x08] = 'b';
        letter[0x09] = 't';
        letter[0x0A] = 'n';
        letter[0x0C] = 'f';
        letter[0x0D] = 'r';
        letter[int('"')] = '"';
        letter[int('/')] = '/';
        letter[int('\\')] = '\\';
    }
};

constexpr EscapeTable kEscapes;

void appendEscaped(std::string &out, const char *text, size_t size)
{
    const char *run = text;
    const char *const end = text + size;
    for (const char *p = text; p < end; ++p) {
        const char letter = kEscapes.letter[static_cast<unsigned char>(*p)];
        if (letter == 0)
            continue;
        out.append(run, size_t(p - run));
        const char escape[2] = { '\\', letter };
        out.append(escape, 2);
        run = p + 1;
    }
    out.append(run, size_t(end - run));
}

// The writer's output: the whole text.
class WholeText
{
public:
    explicit WholeText(std::string &out)
        : m_out(out)
    { }
    void append(const char *data, size_t size) { m_out.append(data, size); }
    void append(char c) { m_out += c; }
    void escaped(const char *text, size_t size) { appendEscaped(m_out, text, size); }
    bool measuring() const { return false; }

private:
    std::string &m_out;
};

// The writer's output up to a byte budget; past it the text is only counted, never built, so
// that the excerpt of a huge tree costs what the excerpt costs.
class BoundedText
{
public:
    BoundedText(std::string &out, size_t budget, QuoteCharacter quote)
        : m_out(out)
        , m_budget(budget)
        , m_quote(quote)
    { }
    std::uint64_t total() const { return m_total; }
    // Past the budget, where what follows is only counted.
    bool measuring() const { return m_out.size() >= m_budget; }

    void append(const char *data, size_t size)
    {
        m_total += size;
        if (m_out.size() < m_budget)
            m_out.append(data, std::min(size, m_budget - m_out.size()));
    }
    void append(char c) { append(&c, 1); }
    void escaped(const char *text, size_t size)
    {
        for (const char *p = text, *end = text + size; p < end;) {
            // Runs of bytes that go out unchanged, then one escape.
            const char *run = p;
            while (p < end && passes(static_cast<unsigned char>(*p)))
                ++p;
            append(run, size_t(p - run));
            if (p == end)
                break;
            const char letter = kEscapes.letter[static_cast<unsigned char>(*p)];
            if (letter != 0) {
                const char escape[2] = { '\\', letter };
                append(escape, 2);
                ++p;
                continue;
            }
            char escape[kMaxQuoteSize];
            size_t escapeSize = 0;
            const size_t taken
                = std::max<size_t>(m_quote(p, size_t(end - p), escape, &escapeSize), size_t(1));
            if (escapeSize > 0)
                append(escape, std::min(escapeSize, kMaxQuoteSize));
            else
                append(p, std::min(taken, size_t(end - p)));
            p += std::min(taken, size_t(end - p));
        }
    }

private:
    // What the writer lets through as it is; with a quote, only printable ASCII.
    bool passes(unsigned char byte) const
    {
        return kEscapes.letter[byte] == 0 && (m_quote == nullptr || (byte >= 0x20 && byte < 0x7F));
    }

    std::string &m_out;
    const size_t m_budget;
    const QuoteCharacter m_quote;
    std::uint64_t m_total = 0;
};

template <typename Out> class Writer
{
public:
    Writer(Out &out, bool pretty, const std::string &unit)
        : m_out(out)
        , m_pretty(pretty)
        , m_unit(unit)
    { }

    // Containers are written from a path of frames rather than by recursion: a tree built by
    // hand may be nested as deep as memory allows.
    void write(const CEntity &entity, int depth)
    {
        if (!open(entity, depth))
            return;
        while (!m_path.empty()) {
            Frame &frame = m_path.back();
            if (frame.object != nullptr) {
                if (frame.next > 0) {
                    // After the member before this one.
                    if (frame.next < frame.count)
                        m_out.append(',');
                    if (m_pretty)
                        m_out.append('\n');
                }
                if (frame.next == frame.count) {
                    indent(frame.level);
                    m_out.append('}');
                    m_path.pop_back();
                    continue;
                }
                const Member &member = frame.members[nextSlot(frame)];
                indent(frame.level + 1);
                m_out.append('"');
                m_out.escaped(member.key, size_t(member.keySize));
                m_out.append("\":", 2);
                open(*member.value, frame.depth + 1);
            } else {
                if (frame.next == frame.count) {
                    m_out.append(']');
                    m_path.pop_back();
                    continue;
                }
                if (frame.next > 0)
                    m_out.append(',');
                open(*frame.items[frame.next++], frame.depth + 1);
            }
        }
    }

private:
    struct Frame
    {
        const CObject *object; // or null for an array
        const Member *members;
        const std::int32_t *order;
        CEntity *const *items;
        int count;
        int next;
        int depth;
        int level;
        // Once only counted, the members left are taken as they lie: the slots of those written
        // already (sorted), and the slot to look at next.
        std::vector<std::int32_t> written;
        std::int32_t storageSlot = -1;
    };

    // The slot of the object's next member. Past the budget the sizes of the members left do
    // not depend on their order, and walking them in key order jumps through memory: for an
    // object of half a million keys that took longer than its parse.
    std::int32_t nextSlot(Frame &frame)
    {
        constexpr int kMinToTakeAsTheyLie = 64;
        if (frame.storageSlot < 0 && m_out.measuring()
            && frame.count - frame.next >= kMinToTakeAsTheyLie
            && TreeAccess::used(*frame.object) == frame.count) {
            frame.written.assign(frame.order, frame.order + frame.next);
            std::sort(frame.written.begin(), frame.written.end());
            frame.storageSlot = 0;
        }
        if (frame.storageSlot < 0)
            return frame.order[frame.next++];
        auto skip = std::lower_bound(frame.written.begin(), frame.written.end(), frame.storageSlot);
        while (skip != frame.written.end() && *skip == frame.storageSlot) {
            ++frame.storageSlot;
            ++skip;
        }
        ++frame.next;
        return frame.storageSlot++;
    }

    // Writes a leaf whole, or the start of a container and puts it on the path; true for a
    // container.
    bool open(const CEntity &entity, int depth)
    {
        switch (TreeAccess::kind(entity)) {
        case Kind::Object: {
            const auto &object = static_cast<const CObject &>(entity);
            const int level = m_pretty && depth > 0 ? depth : 0;
            if (level > 0)
                m_out.append('\n');
            indent(level);
            m_out.append('{');
            if (m_pretty)
                m_out.append('\n');
            const int count = TreeAccess::count(object);
            if (count == 0 && m_pretty)
                m_out.append('\n');
            m_path.push_back({ &object, TreeAccess::members(object), TreeAccess::order(object),
                nullptr, count, 0, depth, level, {}, -1 });
            return true;
        }
        case Kind::Array: {
            const auto &array = static_cast<const CArray &>(entity);
            m_out.append('[');
            m_path.push_back({ nullptr, nullptr, nullptr, TreeAccess::items(array),
                TreeAccess::count(array), 0, depth, 0, {}, -1 });
            return true;
        }
        case Kind::String: {
            const std::string_view value = TreeAccess::text(static_cast<const CString &>(entity));
            m_out.append('"');
            m_out.escaped(value.data(), value.size());
            m_out.append('"');
            break;
        }
        case Kind::Number: {
            const std::string_view text = TreeAccess::text(static_cast<const CNumber &>(entity));
            m_out.append(text.data(), text.size());
            break;
        }
        case Kind::Boolean:
            if (TreeAccess::value(static_cast<const CBoolean &>(entity)))
                m_out.append("true", 4);
            else
                m_out.append("false", 5);
            break;
        case Kind::Null:
            m_out.append("null", 4);
            break;
        }
        return false;
    }

    // The unit written `count` times.
    void indent(int count)
    {
        if (m_unit.empty() || count <= 0)
            return;
        const size_t size = m_unit.size() * size_t(count);
        while (m_indentation.size() < size)
            m_indentation += m_unit;
        m_out.append(m_indentation.data(), size);
    }

    Out &m_out;
    const bool m_pretty;
    const std::string &m_unit;
    std::string m_indentation;
    std::vector<Frame> m_path;
};

} // namespace

namespace detail {

void writeEntity(
    std::string &out, const CEntity &entity, bool pretty, const std::string &unit, int depth)
{
    // Enough for a command frame, so writing one needs a single allocation.
    constexpr size_t kInitialCapacity = 256;
    out.reserve(kInitialCapacity);
    WholeText text(out);
    Writer<WholeText>(text, pretty, unit).write(entity, depth);
}

} // namespace detail

std::string ToBoundedString(
    const CEntity &entity, const BoundedOptions &options, std::uint64_t *total)
{
    std::string out;
    // One byte more than kept tells whether the cut falls inside a character.
    BoundedText text(out, options.budget + 1, options.quote);
    Writer<BoundedText>(text, options.pretty, options.unit).write(entity, options.depth);
    *total = text.total();
    if (text.total() > options.budget) {
        // Back to the lead byte of a UTF-8 sequence that the cut would split (at most three
        // continuation bytes belong to one character).
        size_t cut = options.budget;
        for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80;
             ++i)
            --cut;
        out.resize(cut);
    }
    return out;
}

std::string EscapeString(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text.data(), text.size());
    return out;
}

CWriter::CWriter(const std::string &unit, int depth)
    : m_unit(unit)
    , m_depth(depth)
{ }

void CWriter::SetPretty(bool pretty)
{
    m_pretty = pretty;
}

void CWriter::WriteToFile(const char *path, const CEntity &entity) const
{
    const std::string text = entity.ToString(m_pretty, m_unit, m_depth);
    FILE *file = path ? std::fopen(path, "wb") : nullptr;
    if (file == nullptr)
        throw CIOException("Failed to open file for writing");
    const size_t written = std::fwrite(text.data(), 1, text.size(), file);
    // Buffered bytes meet a full disk only when the file is closed.
    const bool closed = std::fclose(file) == 0;
    if (written < text.size() || !closed)
        throw CIOException("Failed to write all bytes to file");
}

void CWriter::WriteToFile(const std::string &path, const CEntity &entity) const
{
    WriteToFile(path.c_str(), entity);
}

} // namespace minijson
