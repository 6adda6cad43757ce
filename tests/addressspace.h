#ifndef TESTS_ADDRESSSPACE_H
#define TESTS_ADDRESSSPACE_H

#define SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_CAPPED()                                                  \
    do {                                                                                           \
        if (!addressSpaceCanBeCapped())                                                            \
            QSKIP("a cap on the address space does not take effect here (qemu's user mode "        \
                  "ignores it)");                                                                  \
    } while (false)

#include <QProcessEnvironment>
#include <QString>

#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Memory that runs out, as on a controller whose RAM is taken: a cap on the address space of a
// process, at what it has now plus a margin. The current size includes a sanitizer's reserved
// shadow, so the cap works under AddressSanitizer too.

// In the process to be capped, once it has started up: at most `bytes` more than it has now.
// Only system calls: a forked child may call it.
inline void limitGrowth(rlim_t bytes)
{
    char text[64] = {};
    const int statm = ::open("/proc/self/statm", O_RDONLY);
    const ssize_t got = statm < 0 ? -1 : ::read(statm, text, sizeof text - 1);
    if (statm >= 0)
        ::close(statm);
    const rlim_t pages = got > 0 ? std::strtoull(text, nullptr, 10) : 0;
    const rlim_t limit = pages * rlim_t(::sysconf(_SC_PAGESIZE)) + bytes;
    const rlimit memory { limit, limit };
    ::setrlimit(RLIMIT_AS, &memory);
}

// Whether a cap takes effect here: an emulator of another architecture (qemu's user mode)
// accepts the cap and ignores it, so a test that needs it skips itself there.
inline bool addressSpaceCanBeCapped()
{
    const pid_t child = ::fork();
    if (child == 0) {
        const rlim_t limit = rlim_t(1) << 40;
        const rlimit wanted { limit, limit };
        rlimit taken {};
        ::_exit(::setrlimit(RLIMIT_AS, &wanted) == 0 && ::getrlimit(RLIMIT_AS, &taken) == 0
                    && taken.rlim_cur == limit
                ? 0
                : 1);
    }
    int status = 1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
        && WEXITSTATUS(status) == 0;
}

// The environment of a program whose allocations are to fail under the cap as they would
// natively: AddressSanitizer would end it with an out-of-memory report instead of returning
// null, which is what Qt turns into std::bad_alloc. Later options override earlier ones.
inline void letAllocationsFail(QProcessEnvironment &environment)
{
    const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        options + (options.isEmpty() ? QString() : QStringLiteral(":"))
            + QStringLiteral("allocator_may_return_null=1"));
}

#endif
