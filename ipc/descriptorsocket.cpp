#include "ipc/descriptorsocket.h"

#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The names a Qt local socket gives these failures.
QString errorName(int error)
{
    switch (error) {
    case 0: // the end of the stream
    case EPIPE:
    case ECONNRESET:
        return LocalSocket::errorName(QLocalSocket::PeerClosedError);
    case ENOMEM:
    case ENOBUFS:
        return LocalSocket::errorName(QLocalSocket::SocketResourceError);
    default:
        return LocalSocket::errorName(QLocalSocket::ConnectionError);
    }
}

QString timeoutName()
{
    return LocalSocket::errorName(QLocalSocket::SocketTimeoutError);
}

} // namespace

DescriptorSocket::DescriptorSocket(int descriptor)
    : m_descriptor(descriptor)
    , m_readable(new QSocketNotifier(descriptor, QSocketNotifier::Read, this))
    , m_writable(new QSocketNotifier(descriptor, QSocketNotifier::Write, this))
{
    m_writable->setEnabled(false);
    connect(m_readable, &QSocketNotifier::activated, this, &DescriptorSocket::onReadable);
    connect(m_writable, &QSocketNotifier::activated, this, &DescriptorSocket::onWritable);
}

DescriptorSocket::~DescriptorSocket()
{
    if (m_descriptor < 0)
        return;
    // Nobody is left to wait for the rest: what the kernel takes now goes, as a closing Qt
    // socket would send it.
    if (!m_held.isEmpty())
        m_queue.append(m_held.take());
    while (!m_queue.isEmpty() && m_queue.sendTo(m_descriptor) > 0) { }
    closeDescriptor();
}

qint64 DescriptorSocket::write(const char *data, qint64 length)
{
    if (m_descriptor < 0 || length < 0)
        return -1;
    if (length == 0)
        return 0;
    if (m_holdDepth > 0) {
        m_held.append(data, qsizetype(length));
        if (m_held.isFull()) {
            m_queue.append(m_held.take());
            sendQueued();
        }
        return length;
    }
    if (!m_queue.isEmpty()) {
        m_queue.append(QByteArray(data, qsizetype(length)));
        sendQueued();
        return length;
    }
    const qint64 sent = sendNow(data, length);
    if (sent < length) {
        m_queue.append(QByteArray(data + sent, qsizetype(length - sent)));
        m_writable->setEnabled(true);
    }
    return length;
}

qint64 DescriptorSocket::writeShared(const QByteArray &bytes)
{
    if (m_descriptor < 0)
        return -1;
    if (bytes.isEmpty())
        return 0;
    // The piece leaves with what was held before it, in one gathering send.
    if (!m_held.isEmpty())
        m_queue.append(m_held.take());
    m_queue.append(bytes);
    sendQueued();
    return bytes.size();
}

void DescriptorSocket::releaseWrites()
{
    if (m_holdDepth > 0 && --m_holdDepth == 0 && !m_held.isEmpty() && m_descriptor >= 0)
        sendHeld();
}

void DescriptorSocket::sendHeld()
{
    if (m_queue.isEmpty()) {
        const qint64 sent = sendNow(m_held.data(), m_held.size());
        if (sent == m_held.size()) {
            m_held.sent();
            return;
        }
        m_queue.append(m_held.take());
        m_queue.drop(sent);
        // The kernel took what it could: the rest waits for room.
        m_writable->setEnabled(true);
        return;
    }
    m_queue.append(m_held.take());
    sendQueued();
}

qint64 DescriptorSocket::sendNow(const char *data, qint64 length)
{
    for (;;) {
        // No SIGPIPE for a peer that has gone: the failure is reported as a socket error.
        const ssize_t sent
            = ::send(m_descriptor, data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            m_sentDirectly = m_sentDirectly || sent > 0;
            return qint64(sent);
        }
        if (errno != EINTR)
            return 0;
    }
}

void DescriptorSocket::sendQueued()
{
    // A failure shows again when the notifier finds room, and is reported from the event loop
    // there, as a Qt socket reports a failed write.
    m_sentDirectly = m_queue.sendTo(m_descriptor) > 0 || m_sentDirectly;
    m_writable->setEnabled(!m_queue.isEmpty());
}

void DescriptorSocket::onWritable()
{
    int error = 0;
    const qint64 sent = m_queue.sendTo(m_descriptor, &error);
    if (error != 0) {
        endWithError(error);
        return;
    }
    m_writable->setEnabled(!m_queue.isEmpty());
    if (sent > 0)
        emit bytesWritten();
}

void DescriptorSocket::onReadable()
{
    qint64 got = -1;
    int error = 0;
    try {
        got = readWithoutWaiting(m_descriptor, m_received);
        error = errno;
    } catch (const std::bad_alloc &) {
        // The bytes just read are lost, so the stream cannot go on. The reader meets the
        // failure in readAll(), where it meets that of a Qt socket's buffer, and decides what
        // ends: the service logs it and closes this client only.
        m_readFailed = true;
        m_readable->setEnabled(false);
        emit readyRead();
        return;
    }
    if (got > 0) {
        emit readyRead();
        return;
    }
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return;
    endWithError(got == 0 ? 0 : error);
}

QByteArray DescriptorSocket::readAll()
{
    if (m_readFailed)
        throw std::bad_alloc();
    return std::exchange(m_received, QByteArray());
}

void DescriptorSocket::setReadPaused(bool paused)
{
    // While paused, what the peer sends waits in the kernel (back-pressure). After a failed
    // read nothing more is read: the bytes that follow belong to what was lost.
    if (m_descriptor >= 0 && !m_readFailed)
        m_readable->setEnabled(!paused);
}

short DescriptorSocket::waitFor(short events, QDeadlineTimer deadline) const
{
    for (;;) {
        pollfd ready { m_descriptor, events, 0 };
        const qint64 left = deadline.remainingTime();
        const int count = ::poll(&ready, 1, left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX)));
        if (count > 0)
            return ready.revents;
        if (count == 0 || errno != EINTR)
            return 0;
    }
}

bool DescriptorSocket::waitForBytesWritten(int msecs)
{
    if (m_descriptor < 0)
        return false;
    if (!m_held.isEmpty())
        m_queue.append(m_held.take());
    // Bytes that went out at once were written as much as those a wait sends.
    const bool sentBefore = std::exchange(m_sentDirectly, false);
    if (m_queue.isEmpty())
        return sentBefore;
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        int error = 0;
        const qint64 sent = m_queue.sendTo(m_descriptor, &error);
        if (error != 0) {
            endWithError(error);
            return false;
        }
        if (sent > 0) {
            m_writable->setEnabled(!m_queue.isEmpty());
            emit bytesWritten();
            return true;
        }
        if (waitFor(POLLOUT, deadline) == 0) {
            reportError(timeoutName());
            return sentBefore;
        }
    }
}

bool DescriptorSocket::waitForReadyRead(int msecs)
{
    if (m_descriptor < 0)
        return false;
    if (!m_held.isEmpty())
        m_queue.append(m_held.take());
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        // What is still queued goes while the wait lasts, or a peer that answers only a whole
        // request would never answer.
        const short events = waitFor(short(POLLIN | (m_queue.isEmpty() ? 0 : POLLOUT)), deadline);
        if (events == 0) {
            reportError(timeoutName());
            return false;
        }
        if (events & POLLOUT) {
            int error = 0;
            const qint64 sent = m_queue.sendTo(m_descriptor, &error);
            if (error != 0) {
                endWithError(error);
                return false;
            }
            m_writable->setEnabled(!m_queue.isEmpty());
            if (sent > 0)
                emit bytesWritten();
            if (m_descriptor < 0)
                return false;
        }
        if (!(events & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const qint64 got = readWithoutWaiting(m_descriptor, m_received);
        const int error = errno;
        if (got > 0) {
            emit readyRead();
            return true;
        }
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
            continue;
        endWithError(got == 0 ? 0 : error);
        return false;
    }
}

void DescriptorSocket::endWithError(int error)
{
    // Reported as a Qt socket does: the error first, then the end of the connection. A
    // receiver of the error may have ended it already.
    const QPointer<DescriptorSocket> self(this);
    reportError(errorName(error));
    if (!self || m_descriptor < 0)
        return;
    m_held.clear();
    m_queue.clear();
    closeDescriptor();
    emit disconnected();
}

void DescriptorSocket::abort()
{
    m_held.clear();
    m_queue.clear();
    if (m_descriptor < 0)
        return;
    closeDescriptor();
    emit disconnected();
}

void DescriptorSocket::closeDescriptor()
{
    // Disabled, the notifiers no longer watch the number, which the system may hand out again;
    // they stay until the end, as one of them may be emitting right now.
    m_readable->setEnabled(false);
    m_writable->setEnabled(false);
    ::close(m_descriptor);
    m_descriptor = -1;
}
