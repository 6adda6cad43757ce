#ifndef TESTS_CLOUDCTRL_BUDGET_MEMORYCAP_H
#define TESTS_CLOUDCTRL_BUDGET_MEMORYCAP_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <sys/types.h>

namespace budget {

// The memory of a small board, for one process: a memory cgroup of its own below this
// process's cgroup, where one can be made (as root, with cgroup v1's memory hierarchy or v2's
// memory controller delegated), whose limit the kernel enforces by reclaim and its OOM killer
// as on the board. Otherwise a cap on the address space at the process's size once started
// plus the budget: reserved but untouched address space (thread stacks, malloc arenas) counts
// against it too, so it is the figure adjusted, and allocations fail instead of the process
// being killed.
class MemoryCap
{
public:
    enum Method { CgroupV1, CgroupV2, AddressSpace };

    explicit MemoryCap(qint64 bytes);
    ~MemoryCap();
    MemoryCap(const MemoryCap &) = delete;
    MemoryCap &operator=(const MemoryCap &) = delete;

    // Makes the cgroup, or settles for the address space and notes why; `cgroup` false
    // settles for it at once, to see what the fallback does.
    void prepare(bool cgroup = true);
    Method method() const { return m_method; }
    qint64 bytes() const { return m_bytes; }
    // One line for the report: the method and, for the fallback, why.
    QString description() const;

    // In the child between fork and exec: moves it into the cgroup, or ends it with
    // JoinFailedExit. Only system calls, as after a fork of a threaded process.
    void joinInChild() const;
    static constexpr int JoinFailedExit = 126;
    // How often the cgroup's usage has met its limit so far (the kernel then reclaims, and
    // kills when that fails); -1 without a cgroup.
    qint64 limitHits() const;
    // Once the process has started up: the address-space cap at its size now plus the budget.
    // False with a reason when it could not be set.
    bool applyToStarted(pid_t pid, QString *error) const;

private:
    // The cgroup of this run below parent, as m_directory.
    bool makeChild(const QByteArray &parent);
    bool makeCgroupV1(const QByteArray &parent);
    bool makeCgroupV2(const QByteArray &parent);
    // Whether a process can be moved into the cgroup made; drops it when not.
    bool canJoin();
    // Removes the cgroup made, if any; false, for the failure paths that end with it.
    bool dropCgroup();

    qint64 m_bytes;
    Method m_method = AddressSpace;
    QByteArray m_directory;
    QByteArray m_procsFile;
    QString m_note;
};

} // namespace budget

#endif
