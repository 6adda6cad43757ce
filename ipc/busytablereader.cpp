#include "ipc/busytablereader.h"

#include "ipc/segmentcheck.h"
#include "ipc/sockettracker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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

BusyTableReader::~BusyTableReader()
{
    if (m_table)
        munmap(const_cast<char *>(m_table), SocketTracker::SegmentSize);
}

bool BusyTableReader::open(const QByteArray &segmentName, QString *error)
{
    const int descriptor = shm_open(segmentName.constData(), O_RDONLY | SegmentOpenFlags, 0);
    if (descriptor < 0) {
        *error = systemError("opening", segmentName);
        return false;
    }
    // Every copy that entries() takes would end this process if the segment were shorter than
    // the table, or if someone we do not trust could shrink it after the mapping.
    const QString refusal = segmentRefusal(descriptor, SocketTracker::SegmentSize);
    if (!refusal.isEmpty()) {
        *error = QStringLiteral("cannot read the busy table: refusing shared memory segment %1: %2")
                     .arg(QString::fromLatin1(segmentName), refusal);
        close(descriptor);
        return false;
    }
    void *table = mmap(nullptr, SocketTracker::SegmentSize, PROT_READ, MAP_SHARED, descriptor, 0);
    if (table == MAP_FAILED) {
        *error = systemError("mapping", segmentName);
        close(descriptor);
        return false;
    }
    close(descriptor);
    if (m_table)
        munmap(const_cast<char *>(m_table), SocketTracker::SegmentSize);
    m_table = static_cast<const char *>(table);
    return true;
}

QList<BusyEntry> BusyTableReader::entries() const
{
    if (!m_table)
        return {};
    // One copy, so that the whole report shows one moment of a table that others change.
    return parse(QByteArray(m_table, SocketTracker::SegmentSize));
}

QList<BusyEntry> BusyTableReader::parse(const QByteArray &segment)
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
