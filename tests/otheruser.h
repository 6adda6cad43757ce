#ifndef TESTS_OTHERUSER_H
#define TESTS_OTHERUSER_H

#include "tests/ownsession.h"

#include <QFile>
#include <QProcess>
#include <QString>

#include <functional>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// An attack from another local account (a web UI, an add-on) is played by a process that
// drops to "nobody" before it does anything. Only root can drop to another user, so a test
// that needs one skips itself elsewhere with SKIP_UNLESS_ROOT().
namespace otheruser {

constexpr uid_t Uid = 65534;
constexpr gid_t Gid = 65534;

inline bool canPlay()
{
    return ::geteuid() == 0;
}

// In a child, before anything else runs: no way back to root.
inline bool drop()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(Gid, Gid, Gid) == 0
        && ::setresuid(Uid, Uid, Uid) == 0;
}

// A folder both users may create files in, as "/tmp" is: world-writable and sticky.
inline bool shareFolder(const QString &path)
{
    return ::chmod(QFile::encodeName(path).constData(), 01777) == 0;
}

// A program started as the other user, in a session of its own.
inline void startAs(QProcess &process)
{
    useOwnSession(process, [] {
        if (!drop())
            ::_exit(126);
    });
}

// A forked child that runs `body` as the other user and exits with its result. Only system
// calls belong in the body: the child is a copy of a process that may have threads. It dies
// with the test, and with this object at the latest.
class Child
{
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }

    // `asOtherUser` false keeps the child's user, for a fault that must not reach the test.
    bool start(const std::function<int()> &body, bool asOtherUser = true)
    {
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || (asOtherUser && !drop()))
                ::_exit(126);
            ::_exit(body());
        }
        return m_pid > 0;
    }
    // The exit status within msecs, 128 + the signal that killed it, or -1 (still running, or
    // not started).
    int wait(int msecs)
    {
        for (int waited = 0; m_pid > 0; waited += 10) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0 || waited >= msecs)
                return -1;
            const timespec tick { 0, 10 * 1000 * 1000 };
            ::nanosleep(&tick, nullptr);
        }
        return -1;
    }
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

} // namespace otheruser

#define SKIP_UNLESS_ROOT()                                                                         \
    do {                                                                                           \
        if (!otheruser::canPlay())                                                                 \
            QSKIP("an attack from another user needs root to drop to uid 65534; run as root");     \
    } while (false)

#endif
