#include "ipc/spinlock.h"

#include "logging/logging.h"

#include <QByteArray>

#include <syslog.h>
#include <unistd.h>

namespace {

// 1001 tries with 20 ms between them: a warning about every twenty seconds of waiting, rare
// enough not to flood syslog, frequent enough to show a dead lock while it lasts.
constexpr int TriesBetweenWarnings = 1001;
constexpr useconds_t SleepBetweenTriesUs = 20000;

} // namespace

static_assert(sizeof(std::atomic<unsigned char>) == 1, "the lock is one byte");

bool SpinLock::tryLock()
{
    unsigned char expected = 0;
    return m_state.compare_exchange_strong(
        expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void SpinLock::lock(const char *label, const char *detail)
{
    for (;;) {
        for (int attempt = 0; attempt < TriesBetweenWarnings; ++attempt) {
            if (tryLock())
                return;
            usleep(SleepBetweenTriesUs);
        }
        const QByteArray text = QByteArray(label) + QByteArray(detail);
        logSyslog(LOG_USER | LOG_WARNING,
            "SpinLock, %s: waiting for a long time now. Maybe this is a dead lock?",
            text.constData());
    }
}

void SpinLock::unlock()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m_state.store(0, std::memory_order_release);
}
