#include "ipc/socketconnection.h"

#include "callwire/callprotocol.h"
#include "ipc/socket.h"
#include "logging/logging.h"

#include "ipc/peertrust.h"

#include <syslog.h>

SocketConnection::SocketConnection(int socketType, QObject *parent)
    : QObject(parent)
{
    if (socketType == 0)
        m_socket = new LocalSocket();
    else if (socketType == 1)
        m_socket = new TcpSocket();
    else
        logSyslog(LOG_USER | LOG_ERR, "invalid socket type");
    init();
}

SocketConnection::SocketConnection(Socket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{
    init();
}

void SocketConnection::init()
{
    m_writer.setSocket(m_socket);
    // A local socket whose peer has gone still reports itself valid (its unread bytes stay
    // readable), so the end of the connection is taken from its signal.
    if (m_socket)
        connect(m_socket, &Socket::disconnected, this, [this] { m_peerGone = true; });
    m_invokeTimer.setSingleShot(true);
    connect(&m_invokeTimer, &QTimer::timeout, this, &SocketConnection::invokeTimeout);
    m_sendTimer.setSingleShot(true);
    connect(&m_sendTimer, &QTimer::timeout, this, &SocketConnection::sendTimeout);
}

bool SocketConnection::noteUnsentReply(int msecs, const QByteArray &name, bool failure)
{
    if (!m_socket || m_socket->bytesToWrite() == 0)
        return false;
    if (!m_sendTimer.isActive()) {
        m_unsentName = name;
        m_unsentIsFailure = failure;
        m_sendTimer.start(msecs);
    }
    return true;
}

void SocketConnection::setReadPaused(bool paused)
{
    if (m_readPaused == paused)
        return;
    m_readPaused = paused;
    if (m_socket)
        m_socket->setReadPaused(paused);
}

SocketConnection::~SocketConnection()
{
    // Closing the socket emits its signals, and our slots (a SocketInterface's too) must not
    // run on a half-destroyed object. Only our own connections go: the wrapper's destroyed()
    // is what lets a server free the Qt socket it accepted.
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
    delete m_socket;
}

void SocketConnection::callNameParsed()
{
    // A new call with reply starts its own time-out, as a restarted timer would.
    m_invokeTimer.stop();
    m_callClock.start();
    m_callIncomplete = true;
}

void SocketConnection::callCompleted()
{
    m_callIncomplete = false;
    m_invokeTimer.stop();
}

void SocketConnection::armInvokeTimer()
{
    if (!m_callIncomplete || m_invokeTimer.isActive())
        return;
    m_invokeTimer.start(int(qMax<qint64>(0, InvokeTimeoutMsecs - m_callClock.elapsed())));
}

bool SocketConnection::isConnected() const
{
    return m_socket && !m_peerGone && m_socket->isValid();
}

QString SocketConnection::peerName() const
{
    return m_socket ? m_socket->peerName() : QString();
}

ConnectStart SocketConnection::startConnect(const QString &socketDir, const QString &serviceName)
{
    ConnectStart start;
    const QString path = socketDir + QLatin1Char('/') + serviceName;
    if (!m_socket)
        return start;
    if (!PeerTrust::isSafeSocketFolder(socketDir, &start.folderError)) {
        start.status = ConnectStart::UnsafeFolder;
        return start;
    }
    if (auto *tcp = qobject_cast<TcpSocket *>(m_socket)) {
        start.portFileName = path + QLatin1String(".port");
        // A FIFO, a device or another user's file is no port file, however it got there.
        if (!PeerTrust::readPortFile(start.portFileName, &start.port, &start.portFileError)) {
            start.status = ConnectStart::NoPortFile;
            return start;
        }
        tcp->connectToHost(QHostAddress(QHostAddress::LocalHost), start.port, QIODevice::ReadWrite);
    } else if (auto *local = qobject_cast<LocalSocket *>(m_socket)) {
        local->connectToServer(path, QIODevice::ReadWrite);
    } else {
        return start;
    }
    start.status = ConnectStart::Started;
    return start;
}

bool SocketConnection::checkService(const QString &serviceName)
{
    if (!m_socket || PeerTrust::checkPeer(int(m_socket->descriptor()), serviceName))
        return true;
    m_socket->refuse();
    m_peerGone = true;
    return false;
}
