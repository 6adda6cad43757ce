#ifndef LOGGING_RATELIMIT_H
#define LOGGING_RATELIMIT_H

#include "logging/logging.h"

#include <QPointer>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

class QTimer;

// What a peer can make us log over and over, one limit each. The set is fixed: a peer chooses
// what it sends, never how many counters there are, and a flood of one kind hides no line of
// another.
enum class LogKind : int {
    // The cloud connector.
    CloudConnection, // the connection ended with an error, or came back after failed tries
    InvalidFrame, // a frame that is not JSON text, or whose handling failed
    InvalidCommand, // not an object, no id, no type; a handler that failed on it
    UnknownCommand, // a type that no handler takes
    CommandLimit, // the queue was full
    CommandTimeout, // a command that waited too long
    SaveRefused, // a save path against the rules
    // Peers of the call framework.
    RefusedPeer, // a connection of a user we do not trust, or a service served by one
    BrokenMessage, // bytes that do not parse as a message
    WrongValueType, // a value of another type than its reader takes
    FailedCall, // a call that names no slot, could not run or never completed
    FailedWrite, // a peer that does not take what we write to it
    OverLimit, // a connection closed for one of its limits
    RunStage, // the same run stage twice
    DatabaseSignal, // the database's signals: a broken batch, a backup loaded, a value not cached
};
constexpr int LogKindCount = int(LogKind::DatabaseSignal) + 1;

// What the count of a kind's suppressed lines calls them.
const char *logKindName(LogKind kind);

// The shape of a limited line, so that the count of those suppressed comes out in the same
// shape: a CDebug line (its level, file and line), or a direct syslog call (its priority).
struct LogLineForm
{
    int level = Info;
    const char *file = nullptr; // null for a direct syslog call
    int line = 0;
    int priority = 0;

    static LogLineForm cdebug(int level, const char *file, int line)
    {
        return { level, file, line, 0 };
    }
    static LogLineForm syslog(int priority) { return { Info, nullptr, 0, priority }; }
};

// The limits of the lines that peers cause, in one place.
// A burst of ten events per kind shows what happens and who does it, with every line of a
// broken command; a legitimate peer seldom errs more often than that in a row.
constexpr int LogBurst = 10;
// Then a flood costs one line a minute per kind, and its count still says how big it was.
constexpr std::chrono::milliseconds LogCountInterval { 60 * 1000 };
// A kind quiet for five minutes starts over: a new incident is shown whole again, while a peer
// that pauses between floods gets no more than a burst per five minutes.
constexpr std::chrono::milliseconds LogQuietReset { 5 * 60 * 1000 };

struct LogLimits
{
    int burst = LogBurst;
    std::chrono::milliseconds interval = LogCountInterval;
    std::chrono::milliseconds quiet = LogQuietReset;
};

// Lets the first lines of each kind through as they are, then at most one line per interval
// that counts the rest: "… N more like the above (kind)". A kind that stays quiet long enough
// starts over. Ages are taken on a monotonic clock: a wall clock stepped by time sync would
// hold a count back for hours or write several at once. Safe to call from any thread; the
// counts are written from the thread of the application object.
class LogLimiter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LogLimiter(
        const LogLimits &limits = LogLimits(), Clock clock = std::chrono::steady_clock::now);
    ~LogLimiter();

    LogLimiter(const LogLimiter &) = delete;
    LogLimiter &operator=(const LogLimiter &) = delete;

    // Whether a line of this kind is written now; a count that has become due is written first.
    bool admit(LogKind kind, const LogLineForm &form);
    // Writes the count of every kind whose interval is over; the timer calls it.
    void writeDue();
    // Writes every count now, due or not: logging closes.
    void writeAll();
    // Forgets every count without writing it.
    void reset();

    // Seams for tests: a clock that they step, limits that they shorten.
    void setClock(Clock clock);
    void setLimits(const LogLimits &limits);
    LogLimits limits() const;

private:
    struct Summary
    {
        LogKind kind;
        quint64 count;
        LogLineForm form;
    };
    struct KindState
    {
        // Events written since the kind last started over.
        int passed = 0;
        // Events counted since the last count was written.
        quint64 suppressed = 0;
        bool seen = false;
        std::chrono::steady_clock::time_point lastSeen;
        // When the first of the suppressed events came: their count is due an interval later.
        std::chrono::steady_clock::time_point windowStart;
        // The latest suppressed event's first line: the count comes out in its shape.
        LogLineForm form;
        // The event that decided last, and what it decided, for its later lines.
        quint64 event = 0;
        bool eventPassed = false;
    };

    void takeSummary(LogKind kind, KindState &state, std::vector<Summary> &out);
    std::chrono::milliseconds nextDue(std::chrono::steady_clock::time_point now) const;
    void armTimer(std::chrono::milliseconds delay);
    static void write(const std::vector<Summary> &summaries);

    mutable std::mutex m_mutex;
    LogLimits m_limits;
    Clock m_clock;
    std::array<KindState, LogKindCount> m_states {};
    QPointer<QTimer> m_timer;
};

// The process's limiter, which the macros below use.
LogLimiter &logLimiter();

// The lines of one event (a broken message told in several lines, a timed-out command with its
// details) pass or are counted together while an object of this lives: the event's first line
// of a kind decides for its later ones, and the event counts once.
class LogEvent
{
public:
    LogEvent();
    ~LogEvent();

    LogEvent(const LogEvent &) = delete;
    LogEvent &operator=(const LogEvent &) = delete;

private:
    quint64 m_outer;
};

// A line that a peer can cause at will. Put in front of a line as it is; what it appends is not
// even built while its kind is over the limit:
//     CDEBUG_LIMITED(LogKind::UnknownCommand, Warning) << "Unknown command from cloud" << id;
//     SYSLOG_LIMITED(LogKind::FailedCall, LOG_USER | LOG_ERR, "invalid signature %s", text);
#define CDEBUG_LIMITED(kind, level)                                                                \
    for (bool logLineAdmitted                                                                      \
         = logLimiter().admit((kind), LogLineForm::cdebug((level), __FILE__, __LINE__));           \
         logLineAdmitted; logLineAdmitted = false)                                                 \
    CDEBUG(level)
#define CDEBUG_AT_LIMITED(kind, level, line)                                                       \
    for (bool logLineAdmitted                                                                      \
         = logLimiter().admit((kind), LogLineForm::cdebug((level), __FILE__, (line)));             \
         logLineAdmitted; logLineAdmitted = false)                                                 \
    CDEBUG_AT(level, line)
#define SYSLOG_LIMITED(kind, priority, ...)                                                        \
    for (bool logLineAdmitted = logLimiter().admit((kind), LogLineForm::syslog(priority));         \
         logLineAdmitted; logLineAdmitted = false)                                                 \
    logSyslog((priority), __VA_ARGS__)

#endif
