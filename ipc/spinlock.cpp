#include "ipc/spinlock.h"

#include "logging/logging.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <atomic>
#include <syslog.h>
#include <unistd.h>

namespace {

// 1001 tries with 20 ms between them: a warning about every twenty seconds of waiting, rare
// enough not to flood syslog, frequent enough to show a dead lock while it lasts.
constexpr int TriesBetweenWarnings = 1001;
constexpr useconds_t SleepBetweenTriesUs = 20000;

std::atomic<int> g_waitLimitMs { 0 };

} // namespace

static_assert(sizeof(std::atomic<unsigned char>) == 1, "the lock is one byte");

void SpinLock::setWaitLimit(int msecs)
{
    g_waitLimitMs.store(msecs);
}

void SpinLock::lockAfterWait(const char *label, const char *detail)
{
    const int limit = g_waitLimitMs.load();
    QElapsedTimer waited;
    if (limit > 0)
        waited.start();
    // The caller's try was the first of the first round.
    for (int attempt = 1;; ++attempt) {
        if (limit > 0 && waited.elapsed() > limit) {
            const QByteArray text = QByteArray(label) + QByteArray(detail);
            qFatal("SpinLock, %s: waited more than %d ms, a dead lock", text.constData(), limit);
        }
        usleep(SleepBetweenTriesUs);
        if (attempt == TriesBetweenWarnings) {
            const QByteArray text = QByteArray(label) + QByteArray(detail);
            logSyslog(LOG_USER | LOG_WARNING,
                "SpinLock, %s: waiting for a long time now. Maybe this is a dead lock?",
                text.constData());
            attempt = 0;
        }
        if (tryLock())
            return;
    }
}

void SpinLock::unlock()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m_state.store(0, std::memory_order_release);
}
