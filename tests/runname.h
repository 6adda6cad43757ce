#ifndef TESTS_RUNNAME_H
#define TESTS_RUNNAME_H

#include <QByteArray>
#include <QRandomGenerator>

#include <unistd.h>

// Names of what runs share on the machine (shared-memory segments, cgroups) that no other run
// takes: PID namespaces repeat pids, so the pid alone may be another run's too. The random part
// is drawn once, as the program starts, so that every part of a run and every child it forks
// name the same thing alike.
namespace runname {

inline const QByteArray Tag = QByteArray::number(qint64(::getpid())) + '_'
    + QByteArray::number(QRandomGenerator::system()->generate64(), 36);

inline QByteArray of(const char *prefix)
{
    return prefix + Tag;
}

} // namespace runname

#endif
