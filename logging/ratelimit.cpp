#include "logging/ratelimit.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <climits>

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The event that the lines of this thread belong to now; 0 outside any.
thread_local quint64 t_event = 0;
// Event numbers are unique across threads, as the kinds' states are shared.
std::atomic<quint64> g_lastEvent { 0 };

} // namespace

const char *logKindName(LogKind kind)
{
    switch (kind) {
    case LogKind::CloudConnection:
        return "cloud connection errors";
    case LogKind::InvalidFrame:
        return "invalid frames";
    case LogKind::InvalidCommand:
        return "invalid commands";
    case LogKind::UnknownCommand:
        return "unknown commands";
    case LogKind::CommandLimit:
        return "commands over the queue limit";
    case LogKind::CommandTimeout:
        return "timed-out commands";
    case LogKind::SaveRefused:
        return "refused saves";
    case LogKind::RefusedPeer:
        return "refused peers";
    case LogKind::BrokenMessage:
        return "broken messages";
    case LogKind::WrongValueType:
        return "values of a wrong type";
    case LogKind::FailedCall:
        return "failed calls";
    case LogKind::FailedWrite:
        return "failed writes";
    case LogKind::OverLimit:
        return "connections over a limit";
    case LogKind::RunStage:
        return "repeated run stages";
    case LogKind::DatabaseSignal:
        return "database signals";
    }
    return "lines";
}

LogLimiter::LogLimiter(const LogLimits &limits, Clock clock)
    : m_limits(limits)
    , m_clock(std::move(clock))
{ }

LogLimiter::~LogLimiter()
{
    // Null once the application object, its parent, is gone.
    delete m_timer.data();
}

bool LogLimiter::admit(LogKind kind, const LogLineForm &form)
{
    // A line that its level keeps out of syslog is no line: counting it would report lines
    // that nobody would have seen.
    if (form.file && !isLogLevelEmitted(form.level))
        return true;
    std::vector<Summary> due;
    bool arm = false;
    bool passed = false;
    milliseconds interval;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        KindState &state = m_states[size_t(kind)];
        if (t_event != 0 && state.event == t_event)
            return state.eventPassed;
        const steady_clock::time_point now = m_clock();
        interval = m_limits.interval;
        if (state.seen && now - state.lastSeen >= m_limits.quiet) {
            takeSummary(kind, state, due);
            state.passed = 0;
        } else if (state.suppressed > 0 && now - state.windowStart >= interval) {
            takeSummary(kind, state, due);
        }
        state.seen = true;
        state.lastSeen = now;
        state.event = t_event;
        if (state.passed < m_limits.burst) {
            ++state.passed;
            passed = true;
        } else {
            if (state.suppressed == 0) {
                state.windowStart = now;
                arm = true;
            }
            ++state.suppressed;
            state.form = form;
        }
        state.eventPassed = passed;
    }
    // Written outside the lock: a count's line may itself cause a limited one (a Perma count
    // that reaches a diagnosis service run by a stranger).
    write(due);
    if (arm)
        armTimer(interval);
    return passed;
}

void LogLimiter::writeDue()
{
    std::vector<Summary> due;
    milliseconds next;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const steady_clock::time_point now = m_clock();
        for (int i = 0; i < LogKindCount; ++i) {
            KindState &state = m_states[size_t(i)];
            if (state.suppressed > 0 && now - state.windowStart >= m_limits.interval)
                takeSummary(LogKind(i), state, due);
        }
        next = nextDue(now);
    }
    write(due);
    if (next >= milliseconds::zero())
        armTimer(next);
}

void LogLimiter::writeAll()
{
    std::vector<Summary> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < LogKindCount; ++i)
            takeSummary(LogKind(i), m_states[size_t(i)], due);
    }
    write(due);
}

void LogLimiter::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_states = {};
}

void LogLimiter::setClock(Clock clock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

void LogLimiter::setLimits(const LogLimits &limits)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
}

LogLimits LogLimiter::limits() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

void LogLimiter::takeSummary(LogKind kind, KindState &state, std::vector<Summary> &out)
{
    if (state.suppressed == 0)
        return;
    out.push_back({ kind, state.suppressed, state.form });
    state.suppressed = 0;
}

// The time until the earliest count that waits is due; negative when none waits.
milliseconds LogLimiter::nextDue(steady_clock::time_point now) const
{
    milliseconds next(-1);
    for (const KindState &state : m_states) {
        if (state.suppressed == 0)
            continue;
        const milliseconds left = std::max(milliseconds::zero(),
            std::chrono::duration_cast<milliseconds>(state.windowStart + m_limits.interval - now));
        if (next < milliseconds::zero() || left < next)
            next = left;
    }
    return next;
}

void LogLimiter::armTimer(milliseconds delay)
{
    // Without an event loop the counts come out with the kind's next line only.
    QCoreApplication *const application = QCoreApplication::instance();
    if (!application)
        return;
    if (QThread::currentThread() != application->thread()) {
        QMetaObject::invokeMethod(
            application, [this, delay] { armTimer(delay); }, Qt::QueuedConnection);
        return;
    }
    if (!m_timer) {
        m_timer = new QTimer(application);
        m_timer->setSingleShot(true);
        // A coarse timer may fire a little early, before the count is due.
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer.data(), &QTimer::timeout, [this] { writeDue(); });
        // A service told to quit ends without closing its logging: what was held back is told
        // before it goes.
        QObject::connect(
            application, &QCoreApplication::aboutToQuit, m_timer.data(), [this] { writeAll(); });
    }
    const int wait = int(std::min<milliseconds::rep>(delay.count(), INT_MAX));
    if (!m_timer->isActive() || m_timer->remainingTime() > wait)
        m_timer->start(wait);
}

void LogLimiter::write(const std::vector<Summary> &summaries)
{
    for (const Summary &summary : summaries) {
        const QByteArray text = "\u2026 " + QByteArray::number(summary.count)
            + " more like the above (" + logKindName(summary.kind) + ")";
        if (summary.form.file)
            CDebug(summary.form.level, summary.form.file, summary.form.line) << text;
        else
            logSyslog(summary.form.priority, "%s", text.constData());
    }
}

LogLimiter &logLimiter()
{
    static LogLimiter limiter;
    return limiter;
}

LogEvent::LogEvent()
    : m_outer(t_event)
{
    t_event = g_lastEvent.fetch_add(1, std::memory_order_relaxed) + 1;
}

LogEvent::~LogEvent()
{
    t_event = m_outer;
}
