/*
 * Maps Qt socket error values to fixed names, records and signals errors, and wraps raw descriptor
 * calls that retry when a signal interrupts them. Each transport's constructor connects its Qt
 * socket's error signal to a slot that looks the value up in that transport's name table. fail()
 * reports a name, then aborts. The static helpers each make one non-blocking send, read or bounded
 * poll, for the wrapper's direct paths.
 */
#include "ipc/socket.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Index = the Qt error value; the texts are what operators and peers' logs show.
const char *const LocalErrorNames[] = {
    "ConnectionRefusedError",
    "PeerClosedError",
    "ServerNotFoundError",
    "SocketAccessError",
    "SocketResourceError",
    "SocketTimeoutError",
    "DatagramTooLargeError",
    "ConnectionError",
    nullptr,
    nullptr,
    "UnsupportedSocketOperationError",
};

// Indexed by the QAbstractSocket error value, as the local table is by its own; this one has no
// gaps.
const char *const TcpErrorNames[] = {
    "ConnectionRefusedError",
    "RemoteHostClosedError",
    "HostNotFoundError",
    "SocketAccessError",
    "SocketResourceError",
    "SocketTimeoutError",
    "DatagramTooLargeError",
    "NetworkError",
    "AddressInUseError",
    "SocketAddressNotAvailableError",
    "UnsupportedSocketOperationError",
    "UnfinishedSocketOperationError",
    "ProxyAuthenticationRequiredError",
    "SslHandshakeFailedError",
    "ProxyConnectionRefusedError",
    "ProxyConnectionClosedError",
    "ProxyConnectionTimeoutError",
    "ProxyNotFoundError",
    "ProxyProtocolError",
};

template <std::size_t Size> QString lookUpErrorName(const char *const (&names)[Size], int error)
{
    // A negative value, one past the end, or a null gap (indexes 8 and 9 of the local table) all
    // give the fallback; for example, local error 8 gives UnknownSocketError.
    if (error < 0 || error >= int(Size) || !names[error])
        return QStringLiteral("UnknownSocketError");
    return QString::fromLatin1(names[error]);
}

} // namespace

void Socket::reportError(const QString &text)
{
    // Stored before the emit, so that a slot connected to error() already reads the new text
    // through errorText().
    m_errorText = text;
    emit error(m_errorText);
}

void Socket::refuse()
{
    // The same text for both transports: index 3 of either table.
    fail(QStringLiteral("SocketAccessError"));
}

void Socket::fail(const QString &errorName)
{
    // Reported first, so the name is set before abort() drops held and queued bytes and closes the
    // Qt socket.
    reportError(errorName);
    abort();
}

qint64 Socket::sendWithoutWaiting(qintptr descriptor, const char *data, qint64 length)
{
    for (;;) {
        // No SIGPIPE for a peer that has gone: the failure is Qt's to report.
        const ssize_t sent
            = ::send(int(descriptor), data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return qint64(sent);
        // Only EINTR is retried; any other errno, including a full kernel buffer, gives 0, and the
        // caller queues the bytes.
        if (errno != EINTR)
            return 0;
    }
}

LocalSocket::LocalSocket()
    : LocalSocket(new QLocalSocket, true)
{ }

LocalSocket::LocalSocket(QLocalSocket *socket, bool owns)
    : WrappedSocket(socket, owns)
{
    connect(m_socket, &QLocalSocket::errorOccurred, this, &LocalSocket::onError);
}

void LocalSocket::connectToServer(const QString &name, QIODevice::OpenMode mode)
{
    if (m_socket)
        m_socket->connectToServer(name, mode);
    // The peer name is set even when the Qt socket is already gone.
    setPeerName(name);
}

bool LocalSocket::isValid() const
{
    return m_socket && m_socket->isValid();
}

QString LocalSocket::errorName(int error)
{
    return lookUpErrorName(LocalErrorNames, error);
}

void LocalSocket::onError(QLocalSocket::LocalSocketError err)
{
    reportError(errorName(int(err)));
}

TcpSocket::TcpSocket()
    : TcpSocket(new QTcpSocket, true)
{ }

TcpSocket::TcpSocket(QTcpSocket *socket, bool owns)
    : WrappedSocket(socket, owns)
{
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &TcpSocket::onError);
}

void TcpSocket::connectToHost(const QHostAddress &address, quint16 port, QIODevice::OpenMode mode)
{
    if (m_socket)
        m_socket->connectToHost(address, port, mode);
    setPeerName(address.toString() + QLatin1Char(':') + QString::number(port));
}

bool TcpSocket::isValid() const
{
    // After a refused connect a QTcpSocket still counts as valid (its device stays open), which
    // would make a client that never connected look connected.
    return m_socket && m_socket->isValid() && m_socket->state() == QAbstractSocket::ConnectedState;
}

QString TcpSocket::errorName(int error)
{
    return lookUpErrorName(TcpErrorNames, error);
}

void TcpSocket::onError(QAbstractSocket::SocketError err)
{
    reportError(errorName(int(err)));
}

bool Socket::waitUntilReadable(qintptr descriptor, QDeadlineTimer deadline)
{
    for (;;) {
        pollfd readable { int(descriptor), POLLIN, 0 };
        const qint64 left = deadline.remainingTime();
        // A negative remaining time means no deadline, so poll waits without bound; a longer wait
        // is capped at INT_MAX ms because poll takes an int.
        const int ready = ::poll(&readable, 1, left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX)));
        if (ready > 0)
            return true;
        // Zero is a time-out; after EINTR the loop recomputes the time left from the same
        // deadline.
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

qint64 Socket::readWithoutWaiting(qintptr descriptor, QByteArray &buffer)
{
    char chunk[ReadChunkSize];
    for (;;) {
        const ssize_t got = ::read(int(descriptor), chunk, sizeof chunk);
        if (got > 0)
            buffer.append(chunk, qsizetype(got));
        // Zero is the end of the stream, with nothing appended; a failed read, such as one finding
        // no data, gives -1.
        if (got >= 0)
            return qint64(got);
        if (errno != EINTR)
            return -1;
    }
}
