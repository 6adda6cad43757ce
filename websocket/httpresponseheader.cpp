/*
 * Parses an HTTP/1.x response header block into its status-line parts and an ordered list of
 * fields, and writes it back in canonical form. parse walks the block line by line. The first
 * non-empty line goes to parseStatusLine, lines starting with a blank are joined onto the last
 * field, and the rest go to parseFieldLine. Every rule break goes through fail, which records the
 * message, clears the fields and leaves the object invalid. Lookups by name scan the fields in
 * order, ignoring case.
 */
#include "websocket/httpresponseheader.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// tchar of RFC 7230 section 3.2.6: what a field name may consist of.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trimmedBlanks(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

// Returns false so that a parser can report and stop in one statement: return fail("...").
bool HttpResponseHeader::fail(const char *rule)
{
    m_valid = false;
    m_error = QString::fromLatin1(rule);
    m_fields.clear();
    return false;
}

// Resetting first keeps values from an earlier parse out of this one.
bool HttpResponseHeader::parse(const QByteArray &block)
{
    *this = HttpResponseHeader();

    bool haveStatusLine = false;
    qsizetype start = 0;
    while (start < block.size()) {
        qsizetype end = block.indexOf('\n', start);
        if (end < 0)
            end = block.size();
        QByteArray line = block.mid(start, end - start);
        // For a last line without LF, end is block.size(), so start moves past the end and the
        // loop stops.
        start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        // A CR is allowed only as the last byte before the LF; one anywhere else is refused.
        if (line.contains('\r'))
            return fail("bare CR inside a header line");

        if (!haveStatusLine) {
            if (!parseStatusLine(line))
                return false;
            haveStatusLine = true;
        } else if (isBlank(line.at(0))) {
            // Obsolete line folding (RFC 7230 section 3.2.4): the line continues the value
            // above it, joined by one blank.
            if (m_fields.isEmpty())
                return fail("continuation line without a field before it");
            const QByteArray more = trimmedBlanks(line);
            QByteArray &value = m_fields.last().second;
            // Example: "X: a" followed by "  b" gives the value "a b". An all-blank continuation
            // adds nothing, and one joined onto an empty value adds no leading blank.
            if (!more.isEmpty())
                value += value.isEmpty() ? more : ' ' + more;
        } else if (!parseFieldLine(line)) {
            return false;
        }
    }
    if (!haveStatusLine)
        return fail("no status line");
    m_valid = true;
    return true;
}

// status-line = HTTP-version SP status-code SP reason-phrase, with HTTP-version = "HTTP/"
// DIGIT "." DIGIT and a three-digit status code. A missing reason phrase (and its blank) is
// accepted, as most clients do.
bool HttpResponseHeader::parseStatusLine(const QByteArray &line)
{
    // Twelve bytes, as in "HTTP/1.1 101", is the shortest status line; only single-digit versions
    // are read.
    if (line.size() < 12 || !line.startsWith("HTTP/") || !isDigit(line.at(5)) || line.at(6) != '.'
        || !isDigit(line.at(7)) || line.at(8) != ' ')
        return fail("status line does not start with an HTTP version and a blank");
    if (!isDigit(line.at(9)) || !isDigit(line.at(10)) || !isDigit(line.at(11)))
        return fail("status code is not three digits");
    if (line.size() > 12 && line.at(12) != ' ')
        return fail("status code is not followed by a blank");

    m_majorVersion = line.at(5) - '0';
    m_minorVersion = line.at(7) - '0';
    m_statusCode = (line.at(9) - '0') * 100 + (line.at(10) - '0') * 10 + (line.at(11) - '0');
    // mid(13) past the end gives an empty reason, for "HTTP/1.1 101" as for "HTTP/1.1 101 ".
    m_reasonPhrase = line.mid(13);
    return true;
}

// header-field = field-name ":" OWS field-value OWS; no blank may stand before the colon.
bool HttpResponseHeader::parseFieldLine(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    if (colon < 0)
        return fail("header line without a colon");
    if (colon == 0)
        return fail("header line with an empty field name");
    // A blank before the colon is not a token character, so "Host : x" fails here.
    for (qsizetype i = 0; i < colon; ++i) {
        if (!isTokenChar(line.at(i)))
            return fail("field name with a character that is not allowed in a token");
    }
    // Names are stored as sent; duplicates are kept in order, and value() returns the first.
    m_fields.append({ line.left(colon), trimmedBlanks(line.mid(colon + 1)) });
    return true;
}

bool HttpResponseHeader::hasField(const QByteArray &name) const
{
    for (const Field &field : m_fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray HttpResponseHeader::value(const QByteArray &name) const
{
    for (const Field &field : m_fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return QByteArray();
}

QByteArray HttpResponseHeader::toByteArray() const
{
    if (!m_valid)
        return QByteArray();
    QByteArray text = "HTTP/" + QByteArray::number(m_majorVersion) + '.'
        + QByteArray::number(m_minorVersion) + ' '
        + QByteArray::number(m_statusCode).rightJustified(3, '0');
    // With no reason phrase, no trailing blank is written; parseStatusLine accepts that form.
    if (!m_reasonPhrase.isEmpty())
        text += ' ' + m_reasonPhrase;
    text += "\r\n";
    for (const Field &field : m_fields)
        text += field.first + ": " + field.second + "\r\n";
    text += "\r\n";
    return text;
}
