#include "ipc/segmentcheck.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString segmentRefusal(int descriptor, qint64 size)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return QStringLiteral("fstat failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("it is not a plain shared-memory object");
    if (status.st_uid != 0 && status.st_uid != geteuid())
        return QStringLiteral("it belongs to uid %1, neither to root nor to this process's uid %2")
            .arg(status.st_uid)
            .arg(geteuid());
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return QStringLiteral("its mode 0%1 gives rights to group or others")
            .arg(status.st_mode & 07777, 3, 8, QLatin1Char('0'));
    // Only a file of its own: under a second name (a hard link that another user made in the
    // shared folder to a file of root's) a file that is no table at all passes the checks
    // above, and writing the table into it would change that file.
    if (status.st_nlink != 1)
        return QStringLiteral("it has %1 names (hard links), not only its own")
            .arg(qulonglong(status.st_nlink));
    if (status.st_size != size)
        return QStringLiteral("it has %1 bytes, not the table's %2%3")
            .arg(qint64(status.st_size))
            .arg(size)
            .arg(status.st_size < size ? QStringLiteral(" (its creator has not set it up)")
                                       : QString());
    return QString();
}
