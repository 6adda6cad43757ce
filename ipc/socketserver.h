#ifndef IPC_SOCKETSERVER_H
#define IPC_SOCKETSERVER_H

#include "ipc/socket.h"

#include <QHostAddress>
#include <QLocalServer>
#include <QObject>
#include <QTcpServer>

// The call framework's listener, over a local socket name or a TCP port.
class SocketServer : public QObject
{
    Q_OBJECT

public:
    // The next accepted connection as a new Socket owned by the caller; null if none waits.
    virtual Socket *nextPendingConnection() = 0;

signals:
    void newConnection();
};

class LocalServer : public SocketServer
{
    Q_OBJECT

public:
    LocalServer();

    // A stale socket file of an earlier run is not removed here; the service side does that.
    bool listen(const QString &name);
    Socket *nextPendingConnection() override;

private:
    QLocalServer m_server;
};

class TcpServer : public SocketServer
{
    Q_OBJECT

public:
    TcpServer();

    // Port 0 lets the system choose; serverPort() tells which.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 serverPort() const;
    Socket *nextPendingConnection() override;

private:
    QTcpServer m_server;
};

#endif
