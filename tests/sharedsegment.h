#ifndef TESTS_SHAREDSEGMENT_H
#define TESTS_SHAREDSEGMENT_H

#include "tests/otheruser.h"

#include <QByteArray>

#include <functional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Shared-memory segments made the way a careless or hostile process would make them: any mode
// (the umask does not apply), any size, by this process or by the other user. System calls only,
// so the other user's forked child may run them.
namespace sharedsegment {

inline bool make(const QByteArray &name, mode_t mode, off_t size)
{
    const int fd = ::shm_open(name.constData(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return false;
    const bool made = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, size) == 0;
    ::close(fd);
    return made;
}

// Resizes a segment through the permissions of whoever runs it.
inline bool resize(const QByteArray &name, off_t size)
{
    const int fd = ::shm_open(name.constData(), O_RDWR, 0);
    if (fd < 0)
        return false;
    const bool resized = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return resized;
}

// Runs `body` as the other user and tells whether it succeeded within a few seconds.
inline bool asOtherUser(const std::function<bool()> &body)
{
    otheruser::Child child;
    return child.start([&body] { return body() ? 0 : 1; }) && child.wait(5000) == 0;
}

} // namespace sharedsegment

#endif
