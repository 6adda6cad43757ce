#ifndef IPC_SEGMENTCHECK_H
#define IPC_SEGMENTCHECK_H

#include <QString>

#include <fcntl.h>

// Every open of a shared-memory segment: a link planted under the name is not followed, and the
// descriptor does not leak into the programs that a process starts. glibc's shm_open adds both
// itself; other C libraries need not.
constexpr int SegmentOpenFlags = O_NOFOLLOW | O_CLOEXEC;

// Why the segment behind `descriptor` must not be mapped, or an empty text when it may be.
// Whoever can resize a mapped segment can shrink it, and the mapping process dies with SIGBUS at
// its next touch beyond the new end. Only an owner can widen a segment's rights, so one that
// belongs to root or to this process's user and gives group and others no rights can be resized
// by those two alone, now and later. It must have no other name (a hard link), and its size must
// be `size`: a shorter one ends the process at the first touch.
QString segmentRefusal(int descriptor, qint64 size);

#endif
