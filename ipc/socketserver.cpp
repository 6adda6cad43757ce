#include "ipc/socketserver.h"

#include <QPointer>

namespace {

// An accepted Qt socket is a child of the Qt server, and its wrapper leaves it alone, so a
// long-running service would keep one dead socket per client that ever connected. Release it
// once its wrapper is gone and its peer has left, whichever comes last.
template <typename QtSocket, typename State>
void releaseWhenDone(QtSocket *socket, Socket *wrapper, State unconnected)
{
    QPointer<Socket> guard(wrapper);
    QObject::connect(wrapper, &QObject::destroyed, socket, [socket, unconnected] {
        if (socket->state() == unconnected)
            socket->deleteLater();
    });
    QObject::connect(socket, &QtSocket::disconnected, socket, [socket, guard] {
        if (!guard)
            socket->deleteLater();
    });
}

} // namespace

// The Qt server is also our child, so the Qt sockets it accepted show among our children.
LocalServer::LocalServer()
    : m_server(this)
{
    connect(&m_server, &QLocalServer::newConnection, this, &SocketServer::newConnection);
}

bool LocalServer::listen(const QString &name)
{
    return m_server.listen(name);
}

Socket *LocalServer::nextPendingConnection()
{
    QLocalSocket *socket = m_server.nextPendingConnection();
    if (!socket)
        return nullptr;
    auto *wrapper = new LocalSocket(socket, false);
    releaseWhenDone(socket, wrapper, QLocalSocket::UnconnectedState);
    return wrapper;
}

TcpServer::TcpServer()
    : m_server(this)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SocketServer::newConnection);
}

bool TcpServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port);
}

quint16 TcpServer::serverPort() const
{
    return m_server.serverPort();
}

Socket *TcpServer::nextPendingConnection()
{
    QTcpSocket *socket = m_server.nextPendingConnection();
    if (!socket)
        return nullptr;
    auto *wrapper = new TcpSocket(socket, false);
    releaseWhenDone(socket, wrapper, QAbstractSocket::UnconnectedState);
    return wrapper;
}
