#include "cloudctrl/logexcerpt.h"

#include "logging/logging.h"
#include "json/entity.h"
#include "json/writer.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cci {

namespace {

// Blanks per step of indentation.
constexpr size_t IndentUnit = 2;
// Strings are escaped in pieces of this size, so that the last piece that shows costs no copy
// of a long string's whole size.
constexpr size_t EscapePiece = 4096;

bool isControl(quint8 byte)
{
    return byte < 0x20 || byte == 0x7f;
}

// What a byte of a string takes once the writer has escaped it (two bytes for each that it
// escapes) and the log its control bytes (\xNN), without making the text.
size_t escapedSize(std::string_view text)
{
    size_t size = text.size();
    for (const char c : text) {
        switch (c) {
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case '"':
        case '/':
        case '\\':
            size += 1;
            break;
        default:
            if (isControl(quint8(c)))
                size += 3;
            break;
        }
    }
    return size;
}

// Text kept up to a byte budget and only counted past it.
class BoundedText
{
public:
    explicit BoundedText(size_t keep)
        : m_keep(keep)
    { }

    bool full() const { return m_text.size() >= m_keep; }
    const std::string &text() const { return m_text; }
    quint64 total() const { return m_total; }

    void append(const char *data, size_t size)
    {
        m_total += size;
        if (!full())
            m_text.append(data, std::min(size, m_keep - m_text.size()));
    }
    void append(char c) { append(&c, 1); }
    void append(const std::string &text) { append(text.data(), text.size()); }
    // Past the excerpt, text is only measured.
    void count(size_t size) { m_total += size; }

    void blanks(size_t count)
    {
        m_total += count;
        if (!full())
            m_text.append(std::min(count, m_keep - m_text.size()), ' ');
    }

    // A string of the entity: escaped as the writer escapes it, and then the control bytes that
    // the writer lets through (an escape, a bell, a NUL) as the log quotes a peer's text. Both
    // go byte by byte, so escaping in pieces gives the same text.
    void escaped(std::string_view text)
    {
        size_t at = 0;
        for (; at < text.size() && !full(); at += EscapePiece)
            quoted(minijson::EscapeString(std::string(text.substr(at, EscapePiece))));
        if (at < text.size())
            count(escapedSize(text.substr(at)));
    }

    // A peer's text with its control bytes escaped, in pieces for the same reason.
    void quoted(QByteArrayView text)
    {
        qsizetype at = 0;
        for (; at < text.size() && !full(); at += qsizetype(EscapePiece)) {
            const QByteArray piece = escapeControlBytes(
                text.sliced(at, std::min(qsizetype(EscapePiece), text.size() - at)));
            append(piece.constData(), size_t(piece.size()));
        }
        for (; at < text.size(); ++at)
            count(isControl(quint8(text[at])) ? 4 : 1);
    }

private:
    const size_t m_keep;
    std::string m_text;
    quint64 m_total = 0;
};

// An object or array whose members are being written.
struct Open
{
    const minijson::CEntity *container;
    int depth;
    int next;
    // An object's members in the order of their keys, as the writer puts them. Left empty for
    // containers entered once the excerpt is full: their size does not depend on the order.
    std::vector<int> order;
};

// Without recursion: the parser admits 512 levels, and entities built in code have no bound.
class ExcerptWriter
{
public:
    explicit ExcerptWriter(size_t keep)
        : m_out(keep)
    { }

    const BoundedText &write(const minijson::CEntity &root)
    {
        begin(root, 0);
        while (!m_open.empty()) {
            Open &top = m_open.back();
            const int count = top.container->Count();
            const bool object = top.container->IsObject();
            const int depth = top.depth;
            if (top.next == count) {
                if (object) {
                    if (count > 0)
                        m_out.append('\n');
                    m_out.blanks(IndentUnit * size_t(depth));
                    m_out.append('}');
                } else {
                    m_out.append(']');
                }
                m_open.pop_back();
                continue;
            }
            const int i = top.next++;
            if (i > 0)
                m_out.append(object ? ",\n" : ",", object ? 2 : 1);
            if (object) {
                const minijson::CObject &members = top.container->Object();
                const int index = top.order.empty() ? i : top.order[size_t(i)];
                m_out.blanks(IndentUnit * size_t(depth + 1));
                m_out.append('"');
                m_out.escaped(members.MemberNameViewByIndex(index));
                m_out.append("\":", 2);
                begin(members.EntityAtIndex(index), depth + 1);
            } else {
                begin(top.container->Array().EntityAtIndex(i), depth + 1);
            }
        }
        return m_out;
    }

private:
    void begin(const minijson::CEntity &entity, int depth)
    {
        if (entity.IsObject()) {
            const minijson::CObject &object = entity.Object();
            if (depth > 0) {
                m_out.append('\n');
                m_out.blanks(IndentUnit * size_t(depth));
            }
            m_out.append("{\n", 2);
            if (object.Count() == 0)
                m_out.append('\n');
            m_open.push_back({ &entity, depth, 0,
                m_out.full() ? std::vector<int>() : object.MemberIndexesInKeyOrder() });
        } else if (entity.IsArray()) {
            m_out.append('[');
            m_open.push_back({ &entity, depth, 0, {} });
        } else if (entity.IsString()) {
            m_out.append('"');
            // A view: StringValue would keep a copy of every string with the tree.
            m_out.escaped(entity.String().View());
            m_out.append('"');
        } else {
            // Numbers, booleans and null: the indentation does not reach them.
            m_out.append(entity.ToString(true, std::string(IndentUnit, ' '), depth));
        }
    }

    BoundedText m_out;
    std::vector<Open> m_open;
};

// The first shown bytes of a text of total bytes, of which at least shown + 1 are at text.
QByteArray cutExcerpt(const char *text, size_t shown, quint64 total)
{
    // Back to the lead byte of a UTF-8 sequence that the cut would split (at most three
    // continuation bytes belong to one character).
    size_t cut = shown;
    for (int i = 0; i < 3 && cut > 0 && (quint8(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    return QByteArray(text, qsizetype(cut)) + "... [" + QByteArray::number(total - cut)
        + " more bytes]";
}

// The excerpt of what was written to `out`, which kept one byte more than is shown: that byte
// tells whether the cut falls inside a character.
QByteArray finish(const BoundedText &out, size_t shown)
{
    const std::string &text = out.text();
    if (out.total() <= shown)
        return QByteArray(text.data(), qsizetype(text.size()));
    return cutExcerpt(text.data(), shown, out.total());
}

} // namespace

QByteArray logExcerpt(const minijson::CEntity &entity, qsizetype limit)
{
    const size_t shown = size_t(std::max<qsizetype>(limit, 0));
    ExcerptWriter writer(shown + 1);
    return finish(writer.write(entity), shown);
}

QByteArray logExcerpt(const QByteArray &text, qsizetype limit)
{
    const size_t shown = size_t(std::max<qsizetype>(limit, 0));
    BoundedText out(shown + 1);
    out.quoted(text);
    return finish(out, shown);
}

} // namespace cci
