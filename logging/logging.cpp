/*
 * Builds and emits log lines. A CDebug collects a header and the streamed values, and flush sends
 * the text by level through writeLine to the installed sink or to syslog; Perma lines also go to
 * the perma-log forwarder. escapeCharacter and escapeControlBytes turn received text into a form a
 * log line can quote. openLogging and closeLogging write the rate limiter's held-back counts
 * before resetting it, install or remove the Qt message handler, and set the debug and trace flags
 * and the error count. Every line reads these file-scope globals, and no lock guards them.
 */
#include "logging/logging.h"

#include "logging/ratelimit.h"

#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <syslog.h>
#include <unistd.h>

namespace {

bool g_debug = false;
bool g_trace = false;
int g_errorCount = 0;
// Each level adds three spaces after the header; only increaseIndent and decreaseIndent change it.
int g_indent = 0;
LogSink g_sink = nullptr;
PermaLogForwarder g_permaLog;

// The file field and the line field are fixed-width, so columns line up in a syslog viewer.
constexpr int FileFieldWidth = 20;
constexpr int LineFieldWidth = 5;
// Width that the process name, pid and the lead share, so markers line up across services.
constexpr int LeadWidth = 26;

void resetPermaLog()
{
    if (g_permaLog.reset)
        g_permaLog.reset();
}

void writeLine(int priority, const char *text)
{
    if (g_sink)
        g_sink(priority, text);
    else
        syslog(priority, "%s", text);
}

const char *marker(int level)
{
    switch (static_cast<unsigned>(level)) {
    case Perma:
    case Trace:
    case Info:
        return "--";
    case Debug:
        return "**";
    case Warning:
        return "WW";
    case Error:
        return "EE";
    default:
        return "??";
    }
}

// The number of the pid's digits plus 3. For example, pid 42 gives 5, and any pid above 9999
// counts as 8.
int pidWidth(pid_t pid)
{
    if (pid <= 9)
        return 4;
    if (pid <= 99)
        return 5;
    if (pid <= 999)
        return 6;
    if (pid <= 9999)
        return 7;
    return 8;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QByteArray text = message.toUtf8();
    messageHandler(type, text.constData());
}

} // namespace

// For example, program name "svc" (3) and pid 1234 (7) give a fill of 26 - 10 = 16: "|" and 15
// spaces, then the marker, the file's base name, the line number and the indent. A fill of zero or
// less adds no lead.
std::string logHeader(int level, const char *file, int line)
{
    std::string joined = marker(level);
    joined += ' ';

    const char *slash = std::strrchr(file, '/');
    std::string base = slash ? slash + 1 : file;
    // Pads short names and truncates names longer than 20 bytes, so the field is always 20 wide.
    base.resize(FileFieldWidth, ' ');
    joined += base;
    joined += ' ';

    std::string number = std::to_string(line);
    // A number longer than five digits keeps its first five. Shorter ones are right-aligned by the
    // spaces added next.
    if (number.size() > LineFieldWidth)
        number.resize(LineFieldWidth);
    joined += std::string(LineFieldWidth - number.size(), ' ');
    joined += number;

    std::string header;
    const int fill
        = LeadWidth - (int(std::strlen(program_invocation_short_name)) + pidWidth(getpid()));
    if (fill > 0) {
        header = "|";
        header += std::string(fill - 1, ' ');
    }
    header += joined;
    header += ' ';
    for (int i = 0; i < g_indent; ++i)
        header += "   ";
    return header;
}

size_t escapeCharacter(const char *text, size_t size, char *escape, size_t *escapeSize)
{
    static const char digits[] = "0123456789abcdef";
    const auto byteEscape = [&](quint8 byte) {
        const char written[] = { '\\', 'x', digits[byte >> 4], digits[byte & 0xf] };
        std::memcpy(escape, written, sizeof written);
        *escapeSize = sizeof written;
        return size_t(1);
    };
    const quint8 lead = quint8(text[0]);
    // Doubling the backslash means a peer's literal "\x1b" cannot be read as one of these escapes.
    if (lead == '\\') {
        escape[0] = escape[1] = '\\';
        *escapeSize = 2;
        return 1;
    }
    if (lead < 0x20 || lead == 0x7f)
        return byteEscape(lead);
    *escapeSize = 0;
    if (lead < 0x80)
        return 1;

    // The well-formed sequences of RFC 3629, section 4: no overlong forms, no surrogates,
    // nothing above U+10FFFF. The second byte's range depends on the lead byte.
    size_t length = 0;
    quint8 low = 0x80;
    quint8 high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return byteEscape(lead);
    }
    // A truncated sequence or an out-of-range second byte escapes only the lead and returns 1, so
    // the following bytes are judged on their own by the next call.
    if (size < length || quint8(text[1]) < low || quint8(text[1]) > high)
        return byteEscape(lead);
    // The mask keeps the lead's payload bits. For length 3 it is 0x0f.
    char32_t codePoint = lead & (0xff >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        const quint8 byte = quint8(text[i]);
        if ((byte & 0xc0) != 0x80)
            return byteEscape(lead);
        codePoint = (codePoint << 6) | (byte & 0x3f);
    }
    // Two-byte sequences start at U+0080, so this test catches exactly U+0080 to U+009F.
    const bool c1Control = codePoint <= 0x9f;
    const bool bidiControl = (codePoint >= 0x202a && codePoint <= 0x202e)
        || (codePoint >= 0x2066 && codePoint <= 0x2069);
    if (c1Control || bidiControl) {
        const char written[]
            = { '\\', 'u', digits[(codePoint >> 12) & 0xf], digits[(codePoint >> 8) & 0xf],
                  digits[(codePoint >> 4) & 0xf], digits[codePoint & 0xf] };
        static_assert(sizeof written == MaxLogEscapeSize);
        std::memcpy(escape, written, sizeof written);
        *escapeSize = sizeof written;
    }
    return length;
}

QByteArray escapeControlBytes(QByteArrayView text, qsizetype limit, qsizetype *used)
{
    // Printable ASCII, the bulk of any text, goes out in runs.
    const auto isPlain = [](char c) { return quint8(c) >= 0x20 && quint8(c) < 0x7f && c != '\\'; };
    // A negative limit means no bound.
    const qsizetype room = limit < 0 ? std::numeric_limits<qsizetype>::max() : limit;
    QByteArray out;
    out.reserve(std::min(text.size(), room));
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = at;
        while (end < text.size() && isPlain(text[end]))
            ++end;
        if (end > at) {
            // A plain run is cut to the room left. A cut run ends the output, because nothing
            // after it may be shown.
            const qsizetype take = std::min(end - at, room - out.size());
            out.append(text.sliced(at, take));
            at += take;
            if (at < end)
                break; // no room for the rest of the run
            continue;
        }
        char escape[MaxLogEscapeSize];
        size_t escapeSize = 0;
        const qsizetype taken = qsizetype(
            escapeCharacter(text.data() + at, size_t(text.size() - at), escape, &escapeSize));
        const qsizetype shown = escapeSize > 0 ? qsizetype(escapeSize) : taken;
        // An escape or a multibyte character goes in whole or not at all. For example, with limit
        // 5 and text "abc" plus byte 0x01, "abc" fits, the 4-byte "\x01" does not, and used
        // becomes 3.
        if (room - out.size() < shown)
            break;
        out.append(escapeSize > 0 ? escape : text.data() + at, shown);
        at += taken;
    }
    if (used)
        *used = at;
    return out;
}

CDebug::CDebug(int level, const char *file, int line)
    : m_level(level)
{
    m_stream << logHeader(level, file, line);
    // The error is counted when the line is built, whether or not it is ever written.
    if (level == Error)
        ++g_errorCount;
}

// Writes no header, so the line holds only what is streamed into it.
CDebug::CDebug(int level)
    : m_level(level)
{ }

CDebug::~CDebug()
{
    flush();
}

CDebug &CDebug::operator<<(const char *text)
{
    // Each value is followed by a space. A null text adds the space alone.
    if (text)
        m_stream << text;
    m_stream << ' ';
    return *this;
}

CDebug &CDebug::operator<<(int value)
{
    m_stream << value << ' ';
    return *this;
}

CDebug &CDebug::operator<<(unsigned int value)
{
    // Unsigned values print as hex. Sixteen bytes hold "0x", eight digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    m_stream << text << ' ';
    return *this;
}

CDebug &CDebug::operator<<(const QString &text)
{
    return *this << text.toUtf8();
}

CDebug &CDebug::operator<<(const QByteArray &bytes)
{
    // qstrnlen stops at the first zero byte, so anything after an embedded NUL is dropped.
    m_stream.write(bytes.constData(), qstrnlen(bytes.constData(), bytes.size()));
    m_stream << ' ';
    return *this;
}

CDebug &CDebug::operator<<(const QVariant &value)
{
    return *this << value.toByteArray();
}

void CDebug::flush()
{
    const std::string text = m_stream.str();
    if (!text.empty()) {
        // Trace and Debug lines are dropped unless their flag is set. An unknown level goes out at
        // info priority.
        switch (static_cast<unsigned>(m_level)) {
        case Perma:
            writeLine(LOG_USER | LOG_INFO, text.c_str());
            if (g_permaLog.forward)
                g_permaLog.forward(text.c_str());
            break;
        case Trace:
            if (g_trace)
                writeLine(LOG_USER | LOG_DEBUG, text.c_str());
            break;
        case Debug:
            if (g_debug)
                writeLine(LOG_USER | LOG_DEBUG, text.c_str());
            break;
        case Warning:
            writeLine(LOG_USER | LOG_WARNING, text.c_str());
            break;
        case Error:
            writeLine(LOG_USER | LOG_ERR, text.c_str());
            break;
        default:
            writeLine(LOG_USER | LOG_INFO, text.c_str());
            break;
        }
    }
    // Clearing both the state and the buffer lets the stream be reused. The destructor's second
    // flush then sees empty text and writes nothing.
    m_stream.clear();
    m_stream.str(std::string());
}

CTrace::CTrace(const QByteArray &name)
    : CDebug(Trace)
    , m_name(name)
{
    m_stream << '<' << m_name.constData() << '>' << " =>";
    // The entry line goes out at once. The timer starts after it, so writing it is not timed.
    flush();
    m_timer.start();
}

CTrace::~CTrace()
{
    // This exit line is written by ~CDebug's flush, which runs after this body.
    m_stream << '<' << m_name.constData() << "> <= " << static_cast<long long>(m_timer.elapsed())
             << "ms";
}

void setPermaLogForwarder(const PermaLogForwarder &forwarder)
{
    g_permaLog = forwarder;
}

void initLogging()
{
    QSettings settings;
    // A missing key reads as "0". Any non-zero integer turns the level on.
    const bool debug = settings.value("logging/debug", "0").toInt() != 0;
    const bool trace = settings.value("logging/trace", "0").toInt() != 0;
    openLogging(debug, trace);
}

void openLogging(bool debug, bool trace)
{
    // A new session starts with fresh limits; what the last one held back is told first.
    logLimiter().writeAll();
    logLimiter().reset();
    openlog(nullptr, LOG_CONS, LOG_USER);
    qInstallMessageHandler(qtMessageHandler);
    resetPermaLog();
    g_debug = debug;
    g_trace = trace;
    g_errorCount = 0;
}

void closeLogging()
{
    logLimiter().writeAll();
    logLimiter().reset();
    closelog();
    qInstallMessageHandler(nullptr);
    resetPermaLog();
    g_debug = false;
    g_trace = false;
    g_errorCount = 0;
}

bool isLogLevelEmitted(int level)
{
    switch (static_cast<unsigned>(level)) {
    case Trace:
        return g_trace;
    case Debug:
        return g_debug;
    default:
        return true;
    }
}

int errorCount()
{
    return g_errorCount;
}

void setErrorCount(int count)
{
    g_errorCount = count;
}

void increaseIndent()
{
    ++g_indent;
}

void decreaseIndent()
{
    // The indent never drops below zero, so unmatched decreases are ignored.
    if (g_indent > 0)
        --g_indent;
}

void messageHandler(QtMsgType type, const char *message)
{
    // Null and empty messages are dropped. QtInfoMsg falls to the default case and is dropped too.
    if (!message || !*message)
        return;
    switch (type) {
    case QtDebugMsg:
        writeLine(LOG_USER | LOG_DEBUG, message);
        break;
    case QtWarningMsg:
        writeLine(LOG_USER | LOG_WARNING, message);
        break;
    case QtCriticalMsg:
        writeLine(LOG_USER | LOG_ERR, message);
        break;
    case QtFatalMsg:
        // A fatal message is written at critical priority, and the log is closed before abort ends
        // the process.
        logSyslog(LOG_USER | LOG_CRIT, "fatal error: %s", message);
        closelog();
        std::abort();
    default:
        break;
    }
}

void setLogSink(LogSink sink)
{
    g_sink = sink;
}

void logSyslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (g_sink) {
        va_list copy;
        va_copy(copy, ap);
        // The va_copy lets the first call measure the text, leaving ap for the second call that
        // formats it. A failed format (negative size) sends an empty text to the sink.
        const int size = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(size > 0 ? size_t(size) : 0, '\0');
        if (size > 0)
            std::vsnprintf(text.data(), text.size() + 1, format, ap);
        g_sink(priority, text.c_str());
    } else {
        vsyslog(priority, format, ap);
    }
    va_end(ap);
}
