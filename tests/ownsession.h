#ifndef TESTS_OWNSESSION_H
#define TESTS_OWNSESSION_H

#include <QProcess>

#include <functional>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// Every program a test starts runs in a session of its own: a fault that signals its own process
// group (kill(0, ...), a negative id, the terminal's group) then reaches that program and its
// children alone, never the test runner, ctest or whatever started them. Out of the terminal's
// session it no longer gets Ctrl-C, so it dies with the test process instead (SIGKILL), and the
// test ends it by its process id when done with it. `more` runs in the child after that, just
// before the program.
inline void useOwnSession(QProcess &process, std::function<void()> more = {})
{
    const pid_t test = ::getpid();
    process.setChildProcessModifier([test, more]() {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test ended before the line above took effect: nothing would end this child.
        if (::getppid() != test)
            ::_exit(127);
        if (more)
            more();
    });
}

#endif
