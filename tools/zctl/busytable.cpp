#include "tools/zctl/busytable.h"

#include "ipc/sockettracker.h"

#include <QHash>
#include <QSet>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray nameField(const char *field)
{
    // The writers end a name with 0x00 within its 32 bytes; a field without one is read to
    // its end and no further.
    return QByteArray(field, int(strnlen(field, SocketTracker::NameSize)));
}

QString systemError(const QByteArray &what, const QByteArray &segmentName)
{
    return QStringLiteral("cannot read the busy table: %1 of shared memory segment %2 failed (%3)")
        .arg(QString::fromLatin1(what), QString::fromLatin1(segmentName),
            QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

bool readBusyTable(const QByteArray &segmentName, QList<BusyEntry> *entries, QString *error)
{
    const int descriptor = shm_open(segmentName.constData(), O_RDONLY, 0);
    if (descriptor < 0) {
        *error = systemError("opening", segmentName);
        return false;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        *error = systemError("inspecting", segmentName);
        close(descriptor);
        return false;
    }
    // Mapping beyond the object's end would end this process at the first touch.
    if (status.st_size < SocketTracker::SegmentSize) {
        *error = QStringLiteral("cannot read the busy table: shared memory segment %1 has %2 "
                                "bytes, not %3 (its creator has not set it up)")
                     .arg(QString::fromLatin1(segmentName))
                     .arg(qint64(status.st_size))
                     .arg(SocketTracker::SegmentSize);
        close(descriptor);
        return false;
    }
    void *table = mmap(nullptr, SocketTracker::SegmentSize, PROT_READ, MAP_SHARED, descriptor, 0);
    if (table == MAP_FAILED) {
        *error = systemError("mapping", segmentName);
        close(descriptor);
        return false;
    }
    // One copy, so that the whole report shows one moment of a table that others change.
    const QByteArray snapshot(static_cast<const char *>(table), SocketTracker::SegmentSize);
    munmap(table, SocketTracker::SegmentSize);
    close(descriptor);
    *entries = parseBusyTable(snapshot);
    return true;
}

QList<BusyEntry> parseBusyTable(const QByteArray &segment)
{
    QList<BusyEntry> entries;
    const int count
        = qMin(SocketTracker::EntryCount, int(segment.size() / SocketTracker::EntrySize));
    for (int i = 0; i < count; ++i) {
        const char *entry = segment.constData() + i * SocketTracker::EntrySize;
        if (entry[SocketTracker::NameOffset] == 0)
            break;
        BusyEntry parsed;
        parsed.module = nameField(entry + SocketTracker::NameOffset);
        parsed.busy = entry[SocketTracker::BusyOffset] != 0;
        parsed.target = nameField(entry + SocketTracker::TargetOffset);
        entries.append(parsed);
    }
    return entries;
}

QList<WaitCycle> findWaitCycles(const QList<BusyEntry> &entries)
{
    QHash<QByteArray, int> indexOf;
    for (int i = entries.size() - 1; i >= 0; --i)
        indexOf.insert(entries.at(i).module, i); // the first of equal names, as look-ups find
    QList<WaitCycle> cycles;
    QSet<int> reported;
    for (int start = 0; start < entries.size(); ++start) {
        // Walk the waiting-for links; the table has no more entries than this, so a longer
        // walk has gone round a circle already.
        QList<int> walk;
        int current = start;
        while (current >= 0 && entries.at(current).busy && !walk.contains(current)
            && walk.size() < SocketTracker::EntryCount) {
            walk.append(current);
            current = indexOf.value(entries.at(current).target, -1);
        }
        const int closing = current >= 0 ? int(walk.indexOf(current)) : -1;
        if (closing < 0 || reported.contains(current))
            continue;
        QList<int> members = walk.mid(closing);
        const auto first = std::min_element(members.begin(), members.end());
        std::rotate(members.begin(), first, members.end());
        WaitCycle cycle;
        for (const int member : std::as_const(members)) {
            reported.insert(member);
            cycle.append(entries.at(member).module);
        }
        cycles.append(cycle);
    }
    return cycles;
}
