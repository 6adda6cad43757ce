#include "ipc/socket.h"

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
    if (error < 0 || error >= int(Size) || !names[error])
        return QStringLiteral("UnknownSocketError");
    return QString::fromLatin1(names[error]);
}

} // namespace

void Socket::reportError(const QString &text)
{
    m_errorText = text;
    emit error(m_errorText);
}

LocalSocket::LocalSocket()
    : LocalSocket(new QLocalSocket, true)
{ }

LocalSocket::LocalSocket(QLocalSocket *socket, bool owns)
    : m_socket(socket)
    , m_ownsSocket(owns)
{
    connect(m_socket, &QLocalSocket::errorOccurred, this, &LocalSocket::onError);
    connect(m_socket, &QLocalSocket::readyRead, this, &Socket::readyRead);
    connect(m_socket, &QLocalSocket::disconnected, this, &Socket::disconnected);
}

LocalSocket::~LocalSocket()
{
    // Closing the Qt socket emits its signals, which must not reach this half-destroyed
    // wrapper; whatever others connected to the Qt socket stays.
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
    if (m_ownsSocket)
        delete m_socket;
}

void LocalSocket::connectToServer(const QString &name, QIODevice::OpenMode mode)
{
    if (m_socket)
        m_socket->connectToServer(name, mode);
    setPeerName(name);
}

bool LocalSocket::isValid() const
{
    if (!m_socket)
        return false;
    return m_socket->isValid();
}

bool LocalSocket::waitForConnected(int msecs)
{
    if (!m_socket)
        return false;
    return m_socket->waitForConnected(msecs);
}

bool LocalSocket::waitForBytesWritten(int msecs)
{
    if (!m_socket)
        return false;
    return m_socket->waitForBytesWritten(msecs);
}

bool LocalSocket::waitForReadyRead(int msecs)
{
    if (!m_socket)
        return false;
    return m_socket->waitForReadyRead(msecs);
}

bool LocalSocket::hasBytesAvailable() const
{
    if (!m_socket)
        return false;
    return m_socket->bytesAvailable() != 0;
}

qint64 LocalSocket::bytesToWrite() const
{
    if (!m_socket)
        return 0;
    return m_socket->bytesToWrite();
}

qint64 LocalSocket::write(const char *data, qint64 length)
{
    if (!m_socket)
        return -1;
    return m_socket->write(data, length);
}

QByteArray LocalSocket::readAll()
{
    if (!m_socket)
        return QByteArray();
    return m_socket->readAll();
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
    : m_socket(socket)
    , m_ownsSocket(owns)
{
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &TcpSocket::onError);
    connect(m_socket, &QAbstractSocket::readyRead, this, &Socket::readyRead);
    connect(m_socket, &QAbstractSocket::disconnected, this, &Socket::disconnected);
}

TcpSocket::~TcpSocket()
{
    // Closing the Qt socket emits its signals, which must not reach this half-destroyed
    // wrapper; whatever others connected to the Qt socket stays.
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
    if (m_ownsSocket)
        delete m_socket;
}

void TcpSocket::connectToHost(const QHostAddress &address, quint16 port, QIODevice::OpenMode mode)
{
    if (m_socket)
        m_socket->connectToHost(address, port, mode);
    setPeerName(address.toString() + QLatin1Char(':') + QString::number(port));
}

bool TcpSocket::isValid() const
{
    if (!m_socket)
        return false;
    // After a refused connect a QTcpSocket still counts as valid (its device stays open), which
    // would make a client that never connected look connected.
    return m_socket->isValid() && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool TcpSocket::waitForConnected(int msecs)
{
    if (!m_socket)
        return false;
    return m_socket->waitForConnected(msecs);
}

bool TcpSocket::waitForBytesWritten(int msecs)
{
    if (!m_socket)
        return false;
    return m_socket->waitForBytesWritten(msecs);
}

bool TcpSocket::waitForReadyRead(int msecs)
{
    if (!m_socket)
        return false;
    return m_socket->waitForReadyRead(msecs);
}

bool TcpSocket::hasBytesAvailable() const
{
    if (!m_socket)
        return false;
    return m_socket->bytesAvailable() != 0;
}

qint64 TcpSocket::bytesToWrite() const
{
    if (!m_socket)
        return 0;
    return m_socket->bytesToWrite();
}

qint64 TcpSocket::write(const char *data, qint64 length)
{
    if (!m_socket)
        return -1;
    return m_socket->write(data, length);
}

QByteArray TcpSocket::readAll()
{
    if (!m_socket)
        return QByteArray();
    return m_socket->readAll();
}

QString TcpSocket::errorName(int error)
{
    return lookUpErrorName(TcpErrorNames, error);
}

void TcpSocket::onError(QAbstractSocket::SocketError err)
{
    reportError(errorName(int(err)));
}
