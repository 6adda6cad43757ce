#ifndef TESTS_LOGCAPTURE_H
#define TESTS_LOGCAPTURE_H

#include "logging/logging.h"

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cerrno>
#include <syslog.h>

// Collects every line that would go to syslog while it lives, with its priority, so tests can
// compare priority and text exactly.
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
