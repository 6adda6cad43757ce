#ifndef TESTS_ADDRESSSPACE_H
#define TESTS_ADDRESSSPACE_H

#include <QProcessEnvironment>
#include <QString>

#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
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
