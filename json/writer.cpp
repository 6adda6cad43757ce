#include "json/writer.h"

#include "json/tree.h"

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

class Writer
{
public:
    Writer(std::string &out, bool pretty, const std::string &unit)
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
                        m_out += ',';
                    if (m_pretty)
                        m_out += '\n';
                }
                if (frame.next == frame.count) {
                    indent(frame.level);
                    m_out += '}';
                    m_path.pop_back();
                    continue;
                }
                const Member &member = frame.members[frame.order[frame.next++]];
                indent(frame.level + 1);
                m_out += '"';
                appendEscaped(m_out, member.key, size_t(member.keySize));
                m_out.append("\":", 2);
                open(*member.value, frame.depth + 1);
            } else {
                if (frame.next == frame.count) {
                    m_out += ']';
                    m_path.pop_back();
                    continue;
                }
                if (frame.next > 0)
                    m_out += ',';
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
    };

    // Writes a leaf whole, or the start of a container and puts it on the path; true for a
    // container.
    bool open(const CEntity &entity, int depth)
    {
        switch (TreeAccess::kind(entity)) {
        case Kind::Object: {
            const auto &object = static_cast<const CObject &>(entity);
            const int level = m_pretty && depth > 0 ? depth : 0;
            if (level > 0)
                m_out += '\n';
            indent(level);
            m_out += '{';
            if (m_pretty)
                m_out += '\n';
            const int count = TreeAccess::count(object);
            if (count == 0 && m_pretty)
                m_out += '\n';
            m_path.push_back({ &object, TreeAccess::members(object), TreeAccess::order(object),
                nullptr, count, 0, depth, level });
            return true;
        }
        case Kind::Array: {
            const auto &array = static_cast<const CArray &>(entity);
            m_out += '[';
            m_path.push_back({ nullptr, nullptr, nullptr, TreeAccess::items(array),
                TreeAccess::count(array), 0, depth, 0 });
            return true;
        }
        case Kind::String: {
            const std::string_view value = TreeAccess::text(static_cast<const CString &>(entity));
            m_out += '"';
            appendEscaped(m_out, value.data(), value.size());
            m_out += '"';
            break;
        }
        case Kind::Number:
            m_out += TreeAccess::text(static_cast<const CNumber &>(entity));
            break;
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

    std::string &m_out;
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
    Writer(out, pretty, unit).write(entity, depth);
}

} // namespace detail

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
