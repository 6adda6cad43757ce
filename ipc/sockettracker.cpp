#include "ipc/sockettracker.h"

#include "ipc/segmentcheck.h"
#include "logging/logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

SocketTracker *g_instance = nullptr;

// What a busy module waits for when its caller named no target.
constexpr const char *UnknownTarget = "UNKNOWN";

// Copies at most 31 characters and the closing 0x00 into a 32-byte name field.
void storeName(char *field, const char *name)
{
    std::memset(field, 0, SocketTracker::NameSize);
    std::strncpy(field, name, SocketTracker::NameSize - 1);
}

// A name field read from the shared table, which another process may be rewriting: always
// terminated, never longer than the field.
QByteArray readName(const char *field)
{
    return QByteArray(field, int(qstrnlen(field, SocketTracker::NameSize)));
}

bool sameName(const char *field, const char *name)
{
    return std::strncmp(field, name, SocketTracker::NameSize) == 0;
}

} // namespace

SocketTracker::SocketTracker(
    const char *moduleName, bool creator, const char *segmentName, QObject *parent)
    : QObject(parent)
    , m_moduleName(moduleName)
    , m_segmentName(segmentName)
    , m_creator(creator)
{
    attach();
}

SocketTracker::~SocketTracker()
{
    if (m_table)
        munmap(m_table, SegmentSize);
    if (m_descriptor != -1)
        close(m_descriptor);
    if (m_creator)
        shm_unlink(m_segmentName.constData());
    if (g_instance == this)
        g_instance = nullptr;
}

void SocketTracker::attach()
{
    if (m_creator) {
        shm_unlink(m_segmentName.constData());
        m_descriptor = shm_open(
            m_segmentName.constData(), O_RDWR | O_CREAT | O_EXCL | SegmentOpenFlags, 0600);
    } else {
        m_descriptor
            = shm_open(m_segmentName.constData(), O_RDWR | O_CREAT | SegmentOpenFlags, 0600);
    }
    if (m_descriptor == -1) {
        CDEBUG(Error) << "Failed to open shared memory segment:" << std::strerror(errno);
        return;
    }

    if (m_creator && ftruncate(m_descriptor, SegmentSize) != 0) {
        CDEBUG(Error) << "Failed to set shared memory size:" << std::strerror(errno);
        detachAfterFailure();
        return;
    }
    // Another user who made the segment first, or may write it, could shrink it under the
    // mapping and end this process at its next blocking call; one that the creator has not
    // sized yet would end it at the first touch. Such a segment is treated as missing.
    const QString refusal = segmentRefusal(m_descriptor, SegmentSize);
    if (!refusal.isEmpty()) {
        CDEBUG(Error) << "failed to map shared memory segment:" << refusal;
        detachAfterFailure();
        return;
    }

    void *mapped = mmap(nullptr, SegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_descriptor, 0);
    if (mapped == MAP_FAILED) {
        CDEBUG(Error) << "failed to map shared memory segment:" << std::strerror(errno);
        detachAfterFailure();
        return;
    }
    m_table = static_cast<char *>(mapped);

    if (!m_creator) {
        m_ownEntry = findEntry(m_moduleName.constData());
        if (m_ownEntry) {
            // An earlier run of this module may have ended inside a blocking call. The flag goes
            // first: a reader that still sees it set then finds the old target, never none.
            m_ownEntry[BusyOffset] = 0;
            std::memset(m_ownEntry + TargetOffset, 0, NameSize);
        } else {
            CDEBUG(Warning) << m_moduleName << "module entry not found in shared map";
        }
    }
}

void SocketTracker::detachAfterFailure()
{
    close(m_descriptor);
    m_descriptor = -1;
    if (m_creator)
        shm_unlink(m_segmentName.constData());
}

void SocketTracker::setModuleName(const char *name, bool creator, const char *segmentName)
{
    if (g_instance) {
        CDEBUG(Error) << "Attempted to reset the module name to" << name;
        return;
    }
    g_instance = new SocketTracker(name, creator, segmentName);
}

void SocketTracker::setModuleName(const QString &name)
{
    setModuleName(name.toLatin1().constData(), false);
}

SocketTracker *SocketTracker::instance()
{
    if (!g_instance) {
        CDEBUG(Error) << "Attempted to grab a SocketTracker instance without setting a module "
                         "name first";
        std::abort();
    }
    return g_instance;
}

char *SocketTracker::findEntry(const char *name)
{
    if (!m_table) {
        CDEBUG(Error) << "shared memory segment not available";
        return nullptr;
    }
    // Entries are used from the start without gaps, so the first free one ends the table.
    for (int index = 0; index < EntryCount; ++index) {
        char *entry = m_table + index * EntrySize;
        if (entry[NameOffset] == 0)
            return nullptr;
        if (sameName(entry + NameOffset, name))
            return entry;
    }
    return nullptr;
}

char *SocketTracker::ownEntry()
{
    if (!m_ownEntry)
        m_ownEntry = findEntry(m_moduleName.constData());
    return m_ownEntry;
}

void SocketTracker::registerModule(const char *name)
{
    if (!m_table) {
        CDEBUG(Error) << "shared memory segment not available";
        return;
    }
    if (!m_creator) {
        CDEBUG(Error) << m_moduleName << "attempted to add a module";
        return;
    }
    for (int index = 0; index < EntryCount; ++index) {
        char *entry = m_table + index * EntrySize;
        if (entry[NameOffset] == 0) {
            std::memset(entry, 0, EntrySize);
            storeName(entry + NameOffset, name);
            entry[BusyOffset] = 0;
            return;
        }
        if (sameName(entry + NameOffset, name)) {
            CDEBUG(Warning) << "ignoring attempt to re-register known module" << name;
            return;
        }
    }
    CDEBUG(Error) << "unable to register module" << name << "because the table is full";
}

void SocketTracker::setBusy(bool busy, const char *target)
{
    char *entry = ownEntry();
    if (!entry) {
        CDEBUG(Error) << "could not set busy state to" << int(busy) << ", entry for" << m_moduleName
                      << "missing";
        return;
    }
    if ((entry[BusyOffset] != 0) == busy)
        CDEBUG(Error) << readName(entry + NameOffset) << "called setBusy with already-set state"
                      << int(busy);
    if (busy) {
        if (target) {
            storeName(entry + TargetOffset, target);
        } else {
            CDEBUG(Error) << "attempted to set isBusy without target";
            storeName(entry + TargetOffset, UnknownTarget);
        }
    } else {
        std::memset(entry + TargetOffset, 0, NameSize);
    }
    entry[BusyOffset] = busy ? 1 : 0;
}

bool SocketTracker::isBusy()
{
    char *entry = ownEntry();
    if (!entry) {
        CDEBUG(Error) << "could not find myself, claiming to be non-busy";
        return false;
    }
    return entry[BusyOffset] != 0;
}

bool SocketTracker::isBusy(const char *name)
{
    const char *entry = findEntry(name);
    if (!entry) {
        CDEBUG(Warning) << "entry for" << name << "not found, faking busy";
        return true;
    }
    return entry[BusyOffset] != 0;
}

QStringList SocketTracker::canSafelyCall(const char *target)
{
    QStringList chain;
    const char *entry = findEntry(target);
    int steps = 0;
    while (entry) {
        if (entry[BusyOffset] == 0)
            return QStringList();
        const QByteArray next = readName(entry + TargetOffset);
        if (!next.isEmpty())
            chain.append(QString::fromLatin1(next));
        if (sameName(next.constData(), m_moduleName.constData()))
            return chain;
        entry = findEntry(next.constData());
        if (++steps == IterationLimit) {
            CDEBUG(Error) << "canSafelyCall aborted due to iteration limit while looking at"
                          << target;
            if (entry)
                return QStringList();
            break;
        }
    }
    CDEBUG(Warning) << "canSafelyCall got a nullptr entry while looking at" << target;
    return QStringList();
}
