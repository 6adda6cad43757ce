#ifndef IPC_SPINLOCK_H
#define IPC_SPINLOCK_H

#include <atomic>

// A one-byte busy-wait lock that serializes the writers of one connection end. It is not
// re-entrant and never gives up: a path that takes it twice waits forever, with a warning every
// twenty seconds that names the label of the waiting side.
class SpinLock
{
public:
    SpinLock() = default;
    SpinLock(const SpinLock &) = delete;
    SpinLock &operator=(const SpinLock &) = delete;

    // The label names the waiting side in the long-wait warning; it is the prefix followed by
    // the detail (for example "call: " and a method name), joined only when the warning is due.
    void lock(const char *label, const char *detail = nullptr)
    {
        // Nearly always free: the program has one thread, and the lock only guards against a
        // path that re-enters.
        if (!tryLock())
            lockAfterWait(label, detail);
    }
    // True when the lock was free and is now taken.
    bool tryLock()
    {
        unsigned char expected = 0;
        return m_state.compare_exchange_strong(
            expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock();
    bool isLocked() const { return m_state.load(std::memory_order_relaxed) != 0; }

    // For tests: a wait longer than this ends the process through qFatal, so that a lock that is
    // never released (taken twice on one path, or read from a freed object) fails the test in
    // seconds instead of hanging it; in a process of one thread no one else could release it.
    // 0, the default, waits for ever.
    static void setWaitLimit(int msecs);

private:
    void lockAfterWait(const char *label, const char *detail);

    std::atomic<unsigned char> m_state { 0 };
};

// Holds a lock for one scope.
class SpinLockGuard
{
public:
    SpinLockGuard(SpinLock &lock, const char *label, const char *detail = nullptr)
        : m_lock(lock)
    {
        m_lock.lock(label, detail);
    }
    ~SpinLockGuard() { m_lock.unlock(); }

    SpinLockGuard(const SpinLockGuard &) = delete;
    SpinLockGuard &operator=(const SpinLockGuard &) = delete;

private:
    SpinLock &m_lock;
};

#endif
