#include "ipc/openbeneath.h"

#include <QList>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace OpenBeneath {

namespace {

// The kernel resolves no longer path in one call (PATH_MAX counts the NUL), so the walk refuses
// it too; and a peer's path of many megabytes is refused before it is split into segments.
constexpr qsizetype MaxPathBytes = PATH_MAX;

// Closes without letting the close change the errno that the caller reports.
void closeKeepingErrno(int descriptor)
{
    const int error = errno;
    ::close(descriptor);
    errno = error;
}

int walk(int root, const QList<QByteArray> &segments, int flags)
{
    // O_PATH opens a link as itself instead of refusing it, and opens a FIFO or a device
    // without the side effects of opening it: what it is shows in fstat, before anything
    // else touches it.
    int current = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const QByteArray &segment : segments) {
        if (current < 0)
            return -1;
        const int next = ::openat(current, segment.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        closeKeepingErrno(current);
        if (next < 0)
            return -1;
        struct stat status
        {
        };
        const bool known = ::fstat(next, &status) == 0;
        if (!known || !S_ISDIR(status.st_mode)) {
            if (known)
                errno = S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
            closeKeepingErrno(next);
            return -1;
        }
        current = next;
    }
    if (current < 0)
        return -1;
    const int folder = ::openat(current, ".", flags | O_DIRECTORY | O_CLOEXEC);
    closeKeepingErrno(current);
    return folder;
}

} // namespace

int open(int root, const QByteArray &relative, int flags, Resolver resolver)
{
    if (relative.size() >= MaxPathBytes) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const QList<QByteArray> segments
        = relative.isEmpty() ? QList<QByteArray>() : relative.split('/');
    for (const QByteArray &segment : segments) {
        // ".." is what "beneath" forbids; "." and "" are refused with it, so that the kernel
        // and the walk judge one spelling alike.
        if (segment.isEmpty() || segment == "." || segment == ".." || segment.contains('\0')) {
            errno = EINVAL;
            return -1;
        }
    }
    if (resolver == Resolver::Kernel) {
        open_how how {};
        how.flags = quint64(flags | O_DIRECTORY | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const QByteArray path = relative.isEmpty() ? QByteArray(".") : relative;
        const long folder = ::syscall(SYS_openat2, root, path.constData(), &how, sizeof how);
        // Kernels before 5.6 do not know the call; some sandboxes refuse what they do not
        // know with EPERM.
        if (folder >= 0 || (errno != ENOSYS && errno != EPERM))
            return int(folder);
    }
    return walk(root, segments, flags);
}

} // namespace OpenBeneath
