#ifndef LOGGING_LOGGING_H
#define LOGGING_LOGGING_H

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <sstream>

// The number is what callers pass and what the header's marker is chosen by.
enum LogLevel : int { Perma = 0, Trace = 1, Debug = 2, Warning = 3, Info = 4, Error = 5 };

// One log line: built with a level and the source position, filled by the statement, written
// to syslog when the statement ends.
class CDebug
{
public:
    CDebug(int level, const char *file, int line);
    explicit CDebug(int level);
    ~CDebug();

    CDebug(const CDebug &) = delete;
    CDebug &operator=(const CDebug &) = delete;

    CDebug &operator<<(const char *text);
    CDebug &operator<<(int value);
    CDebug &operator<<(unsigned int value);
    CDebug &operator<<(const QString &text);
    CDebug &operator<<(const QByteArray &bytes);
    CDebug &operator<<(const QVariant &value);

    void flush();

protected:
    int m_level;
    std::ostringstream m_stream;
};

// A scoped trace: an entry line now, an exit line with the elapsed milliseconds at scope end.
class CTrace : public CDebug
{
public:
    explicit CTrace(const QByteArray &name);
    virtual ~CTrace();

private:
    QByteArray m_name;
    QElapsedTimer m_timer;
};

#define CDEBUG(level) CDebug((level), __FILE__, __LINE__)
// For lines whose source line is part of what peers and operators match on.
#define CDEBUG_AT(level, line) CDebug((level), __FILE__, (line))

void initLogging();
void openLogging(bool debug, bool trace);
void closeLogging();
int errorCount();
void setErrorCount(int count);
void increaseIndent();
void decreaseIndent();
void messageHandler(QtMsgType type, const char *message);
// Whether a line of this level reaches syslog under the current flags.
bool isLogLevelEmitted(int level);

// The header that CDebug(level, file, line) writes, for callers that need it without a line.
std::string logHeader(int level, const char *file, int line);

// Text that a peer sent, as a log line may quote it. Quoted raw, an escape sequence, a bell or a
// line break would act on the terminal or the viewer of whoever reads the log, or pass for a
// line of our own; C1 controls act on some terminals too, and the bidirectional embeddings,
// overrides and isolates reorder the rest of a viewer's line. So these go out as escapes:
// - every byte below 0x20 and 0x7f, and every byte that is not part of a valid UTF-8
//   character, as \xNN with two lower-case hexadecimal digits (as toHex() and "0x%x" write
//   them): what stands there is one byte of the text;
// - the characters U+0080 to U+009F, U+202A to U+202E and U+2066 to U+2069 as \uNNNN, their
//   code point: they are valid text, and the code point is what an operator looks up;
// - the backslash as \\, so that a peer's own "\x1b" cannot pass for an escape of ours.
// Every other character stays as it is, UTF-8 included.
constexpr int MaxLogEscapeSize = 6; // "\u202e"

// One character of received text, the first of `size` (at least 1) bytes at `text`, as a log
// line quotes it: returns how many bytes it takes (1 to 4) and writes its escape to `escape`
// (at most MaxLogEscapeSize bytes) with its size to `escapeSize`, which is 0 for a character
// that goes out as it is.
size_t escapeCharacter(const char *text, size_t size, char *escape, size_t *escapeSize);

// The whole of a received text as a log line quotes it (escapeCharacter). At most `limit`
// bytes come out (any number for a negative limit), never part of an escape or of a
// character; `used`, when given, gets the number of bytes of `text` that they show.
QByteArray escapeControlBytes(QByteArrayView text, qsizetype limit = -1, qsizetype *used = nullptr);

// Every syslog call of ours goes through here. The sink defaults to syslog itself; tests
// install their own to see the exact priority and text of every line.
using LogSink = void (*)(int priority, const char *text);
void setLogSink(LogSink sink);
void logSyslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Perma lines also go to a peer that only a higher layer can reach; that layer installs the
// forwarder at start-up, and without one Perma lines go to syslog alone. reset is called when
// logging is opened or closed, so whatever the forwarder keeps open ends with the session.
struct PermaLogForwarder
{
    void (*forward)(const char *text) = nullptr;
    void (*reset)() = nullptr;
};
void setPermaLogForwarder(const PermaLogForwarder &forwarder);

#endif
