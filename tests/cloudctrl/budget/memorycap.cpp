/*
 * Confines one child process to a memory budget, preferring a memory cgroup of its own and falling
 * back to an address-space limit. prepare finds this process's cgroup through /proc/self/cgroup
 * and /proc/self/mountinfo, tries v1 before v2, makes a child cgroup and writes its limit, then
 * forks a test child to check that a process can be moved in. Any failure removes the cgroup and
 * leaves the method at AddressSpace with a note in m_note. After prepare, joinInChild moves the
 * forked service in before exec, applyToStarted sets RLIMIT_AS only for the fallback, and
 * limitHits reads the cgroup's counter. m_directory and m_procsFile are the shared state that
 * dropCgroup and canJoin clear on failure.
 */
#include "memorycap.h"
#include "tests/runname.h"

#include <QFile>
#include <QList>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace budget {

namespace {

// A cgroup is removed once its last process is gone, which the kernel notes a moment after
// the process was reaped.
constexpr int RemoveTries = 50;
// Together with RemoveTries, rmdir is retried for up to 50 × 20 ms = 1 s while the kernel still
// answers EBUSY.
constexpr int RemoveRetryMs = 20;

// Opens for writing without O_CREAT or O_TRUNC, the way cgroup files are written, and succeeds
// only when the whole text goes in with a single write. On failure the message goes to *error if
// one was given; on success *error is left untouched.
bool writeText(const QByteArray &path, const QByteArray &text, QString *error = nullptr)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    const bool written
        = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    // errno is saved before close, which could overwrite it, so the message names the open or
    // write failure.
    const int code = errno;
    if (fd >= 0)
        ::close(fd);
    if (!written && error)
        *error = QStringLiteral("cannot write %1 to %2: %3")
                     .arg(QString::fromLatin1(text.trimmed()), QString::fromLocal8Bit(path),
                         QString::fromLocal8Bit(std::strerror(code)));
    return written;
}

QByteArray readText(const QByteArray &path)
{
    QFile file(QString::fromLocal8Bit(path));
    // An unreadable file reads as empty, which callers treat like a file without the line they
    // look for.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where this process's cgroup of one hierarchy lies in the file system: `version` 1 finds the
// v1 hierarchy that has the memory controller, 2 the unified one. Empty when there is none.
QByteArray ownCgroup(int version)
{
    // Each line of /proc/self/cgroup is id:controllers:path, and for v2 the id is 0 and the
    // controllers are empty, so "0::/user.slice/x" gives "/user.slice/x". The path is cut after
    // the first two colons, so colons inside it survive. A later matching line overrides an
    // earlier one.
    QByteArray inHierarchy;
    for (const QByteArray &line : readText("/proc/self/cgroup").split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3)
            continue;
        const bool matches = version == 2 ? fields.at(0) == "0" && fields.at(1).isEmpty()
                                          : fields.at(1).split(',').contains("memory");
        if (matches)
            inHierarchy = line.mid(fields.at(0).size() + fields.at(1).size() + 2);
    }
    if (inHierarchy.isEmpty())
        return {};
    for (const QByteArray &line : readText("/proc/self/mountinfo").split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // In mountinfo the optional fields end at a lone "-", followed by the filesystem type, the
        // source and the super options. Field 3 is the mount's root within the hierarchy and field
        // 4 is its mount point. Lines too short to hold these fields are skipped, and the first
        // mount that matches wins.
        const qsizetype separator = fields.indexOf("-");
        if (separator < 5 || separator + 3 >= fields.size())
            continue;
        const QByteArray &type = fields.at(separator + 1);
        const bool matches = version == 2
            ? type == "cgroup2"
            : type == "cgroup" && fields.at(separator + 3).split(',').contains("memory");
        if (!matches)
            continue;
        // A mount of a part of the hierarchy (in a container) shows the paths below its root.
        const QByteArray &root = fields.at(3);
        QByteArray below = inHierarchy;
        if (root != "/") {
            if (!below.startsWith(root))
                continue;
            // Example: root /docker/abc, own path /docker/abc/sub and mount point
            // /sys/fs/cgroup/memory give /sys/fs/cgroup/memory/sub.
            below = below.mid(root.size());
        }
        // A path of exactly / maps to the mount point itself, without a trailing slash.
        return fields.at(4) + (below == "/" ? QByteArray() : below);
    }
    return {};
}

QByteArray childName()
{
    // The prefix begins with a slash because makeChild appends the name directly to the parent
    // path.
    return runname::of("/cloudctrl-budget-");
}

} // namespace

MemoryCap::MemoryCap(qint64 bytes)
    : m_bytes(bytes)
{ }

MemoryCap::~MemoryCap()
{
    // The capped process must have ended by now; otherwise rmdir keeps failing with EBUSY until
    // the retries run out.
    dropCgroup();
}

bool MemoryCap::dropCgroup()
{
    if (m_directory.isEmpty())
        return false;
    // The loop stops on success, on any error other than EBUSY, or after RemoveTries. m_directory
    // is cleared either way, so a second call does nothing.
    for (int attempt = 0;
         attempt < RemoveTries && ::rmdir(m_directory.constData()) != 0 && errno == EBUSY;
         ++attempt)
        QThread::msleep(RemoveRetryMs);
    m_directory.clear();
    // Always false, so that failure paths can end with return dropCgroup().
    return false;
}

// v1 is tried before v2, and each must both make its cgroup and pass canJoin. A failing step
// leaves its reason in m_note, which may be overwritten by the v2 attempt or by the final check
// when neither hierarchy is found. m_method stays AddressSpace unless one attempt succeeds.
void MemoryCap::prepare(bool cgroup)
{
    if (!cgroup) {
        m_note = QStringLiteral("not wanted");
        return;
    }
    // Making cgroup directories and writing their limits requires an effective uid of 0.
    if (::geteuid() != 0) {
        m_note = QStringLiteral("not root");
        return;
    }
    const QByteArray v1 = ownCgroup(1);
    if (!v1.isEmpty() && makeCgroupV1(v1) && canJoin()) {
        m_method = CgroupV1;
        return;
    }
    const QByteArray v2 = ownCgroup(2);
    if (!v2.isEmpty() && makeCgroupV2(v2) && canJoin()) {
        m_method = CgroupV2;
        return;
    }
    if (v1.isEmpty() && v2.isEmpty())
        m_note = QStringLiteral("no memory cgroup hierarchy");
}

bool MemoryCap::makeChild(const QByteArray &parent)
{
    // mkdir fails, for example with EEXIST when a directory of that name is still there. In that
    // case the reason is noted and m_directory stays empty, so nothing is dropped later.
    const QByteArray directory = parent + childName();
    if (::mkdir(directory.constData(), 0755) != 0) {
        m_note = QStringLiteral("cannot make %1: %2")
                     .arg(QString::fromLocal8Bit(directory),
                         QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_directory = directory;
    return true;
}

bool MemoryCap::makeCgroupV1(const QByteArray &parent)
{
    if (!makeChild(parent))
        return false;
    const QByteArray directory = m_directory;
    const QByteArray limit = QByteArray::number(m_bytes);
    // If the limit cannot be written, the new directory is removed again. m_procsFile is set only
    // once the limit holds, so joinInChild does nothing otherwise.
    if (!writeText(directory + "/memory.limit_in_bytes", limit, &m_note))
        return dropCgroup();
    // Swap would let the process outgrow the board's memory; the limit of memory and swap
    // together exists only with swap accounting, and without swap it is not needed.
    writeText(directory + "/memory.memsw.limit_in_bytes", limit);
    m_procsFile = directory + "/cgroup.procs";
    return true;
}

bool MemoryCap::makeCgroupV2(const QByteArray &parent)
{
    // A child gets the memory files only when its parent passes the controller down; a parent
    // that holds processes itself (this one) may not, unless it is the root.
    if (!readText(parent + "/cgroup.subtree_control").trimmed().split(' ').contains("memory")
        && !writeText(parent + "/cgroup.subtree_control", "+memory", &m_note))
        return false;
    // Only reached once the parent lists memory in subtree_control, so the child gets memory.max.
    if (!makeChild(parent))
        return false;
    const QByteArray directory = m_directory;
    if (!writeText(directory + "/memory.max", QByteArray::number(m_bytes), &m_note))
        return dropCgroup();
    // The result is ignored: if memory.swap.max cannot be written, the cgroup is kept with
    // memory.max alone.
    writeText(directory + "/memory.swap.max", "0");
    m_procsFile = directory + "/cgroup.procs";
    return true;
}

bool MemoryCap::canJoin()
{
    // A child that only joins and ends: v2 also wants write access to the cgroup.procs of the
    // common ancestor, which a delegated tree may not give.
    const pid_t child = ::fork();
    // The test child runs joinInChild, which calls _exit with JoinFailedExit on failure. Only a
    // normal exit with status 0 counts as success. A failed fork (negative child) also takes the
    // failure path.
    if (child == 0) {
        joinInChild();
        ::_exit(0);
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
        && WEXITSTATUS(status) == 0)
        return true;
    m_note
        = QStringLiteral("cannot move a process into %1").arg(QString::fromLocal8Bit(m_directory));
    // m_procsFile is cleared before the cgroup is dropped, so joinInChild will not try to write
    // into the removed directory.
    m_procsFile.clear();
    return dropCgroup();
}

// v1 reads memory.failcnt, and v2 reads the "max" line of memory.events, so "max 3" gives 3. An
// unreadable or unparsable figure, or the AddressSpace method, gives -1.
qint64 MemoryCap::limitHits() const
{
    bool ok = false;
    qint64 hits = -1;
    switch (m_method) {
    case CgroupV1:
        hits = readText(m_directory + "/memory.failcnt").trimmed().toLongLong(&ok);
        break;
    case CgroupV2:
        for (const QByteArray &line : readText(m_directory + "/memory.events").split('\n'))
            if (line.startsWith("max "))
                hits = line.mid(4).trimmed().toLongLong(&ok);
        break;
    case AddressSpace:
        break;
    }
    return ok ? hits : -1;
}

QString MemoryCap::description() const
{
    // This is integer division: 67108864 bytes give 64, and any budget under 1 MiB shows as 0.
    const QString mib = QString::number(m_bytes / (1024 * 1024));
    switch (m_method) {
    case CgroupV1:
    case CgroupV2:
        return QStringLiteral("%1 MiB by the memory cgroup (v%2) %3")
            .arg(mib)
            .arg(m_method == CgroupV1 ? 1 : 2)
            .arg(QString::fromLocal8Bit(m_directory));
    case AddressSpace:
        break;
    }
    // The fallback text carries m_note, which tells why no cgroup was used.
    return QStringLiteral("RLIMIT_AS at the address-space size after start-up plus %1 MiB, the "
                          "figure adjusted (no cgroup: %2); allocations fail instead of an OOM "
                          "kill")
        .arg(mib, m_note);
}

// Writes the pid as decimal text using system calls only. The digits come out least significant
// first and are then reversed, so 4021 becomes "1204" and then "4021". The length test makes the
// loop run at least once. A failed open or a short write ends the child with JoinFailedExit, so it
// never goes on to exec outside the cgroup.
void MemoryCap::joinInChild() const
{
    if (m_procsFile.isEmpty())
        return;
    char digits[24];
    int length = 0;
    for (pid_t rest = ::getpid(); rest > 0 || length == 0; rest /= 10)
        digits[length++] = char('0' + rest % 10);
    char text[24];
    for (int i = 0; i < length; ++i)
        text[i] = digits[length - 1 - i];
    const int fd = ::open(m_procsFile.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text, size_t(length)) != length)
        ::_exit(JoinFailedExit);
    ::close(fd);
}

// Only the fallback sets anything here; a cgroup limit already applies from the fork. The first
// field of /proc/pid/statm is the total program size in pages. For example, 30000 pages of 4096
// bytes plus a 64 MiB budget give 122880000 + 67108864 = 189988864 bytes, set as both the soft and
// the hard limit.
bool MemoryCap::applyToStarted(pid_t pid, QString *error) const
{
    if (m_method != AddressSpace)
        return true;
    const QByteArray statm = readText("/proc/" + QByteArray::number(qint64(pid)) + "/statm");
    bool ok = false;
    const qint64 pages = statm.left(statm.indexOf(' ')).toLongLong(&ok);
    if (!ok) {
        *error = QStringLiteral("cannot read the address-space size of process %1").arg(pid);
        return false;
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + rlim_t(m_bytes);
    const rlimit cap { limit, limit };
    // prlimit changes the limit of the already running process; memory it has mapped stays, and
    // only later growth of its address space meets the cap.
    if (::prlimit(pid, RLIMIT_AS, &cap, nullptr) != 0) {
        *error = QStringLiteral("cannot cap the address space of process %1: %2")
                     .arg(pid)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace budget
