#ifndef TESTS_LOGCAPTURE_H
#define TESTS_LOGCAPTURE_H

#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cerrno>
#include <chrono>
#include <syslog.h>

// Collects every line that would go to syslog while it lives, with its priority, so tests can
// compare priority and text exactly. Each capture starts with the limits of peers' lines
// unused, so that the lines of earlier tests do not hold back those of this one.
class LogCapture
{
public:
    struct Line
    {
        int priority;
        QByteArray text;
    };

    LogCapture()
    {
        lines().clear();
        logLimiter().reset();
        setLogSink(&LogCapture::sink);
    }
    ~LogCapture() { setLogSink(nullptr); }

    static QList<Line> &lines()
    {
        static QList<Line> collected;
        return collected;
    }
    void clear() { lines().clear(); }

    // The texts alone, with the header (everything up to the file and line fields) cut off.
    QList<QByteArray> texts() const
    {
        QList<QByteArray> result;
        for (const Line &line : lines())
            result << line.text;
        return result;
    }
    bool contains(const QByteArray &part) const
    {
        for (const Line &line : lines())
            if (line.text.contains(part))
                return true;
        return false;
    }

private:
    static void sink(int priority, const char *text) { lines().append({ priority, text }); }
};

// The text of a log line after its header: what the statement appended.
inline QByteArray logBody(const QByteArray &line)
{
    // Header: optional lead, marker, blank, 20-character file field, blank, 5-character line
    // field, blank. The marker is the first of "--", "**", "WW", "EE", "??" after the lead.
    int start = 0;
    if (line.startsWith('|')) {
        start = 1;
        while (start < line.size() && line.at(start) == ' ')
            ++start;
    }
    return line.mid(start + 2 + 1 + 20 + 1 + 5 + 1);
}

// The bodies of all lines captured so far, in order.
inline QList<QByteArray> logBodies(const LogCapture &capture)
{
    QList<QByteArray> result;
    for (const QByteArray &line : capture.texts())
        result << logBody(line);
    return result;
}

// The clock of the process's log limiter while it lives, stepped by the test alone.
class LimiterClock
{
public:
    LimiterClock()
    {
        logLimiter().setClock([this] { return m_now; });
    }
    ~LimiterClock() { logLimiter().setClock(std::chrono::steady_clock::now); }
    void advance(std::chrono::milliseconds step) { m_now += step; }

private:
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::now();
};

// Plays another process while it lives: the log header and the diagnosis guard go by the
// process's short name.
class ShortName
{
public:
    explicit ShortName(const char *name)
        : m_saved(program_invocation_short_name)
    {
        m_name = name;
        program_invocation_short_name = m_name.data();
    }
    ~ShortName() { program_invocation_short_name = m_saved; }

private:
    char *m_saved;
    QByteArray m_name;
};

#endif
