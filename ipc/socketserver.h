#ifndef IPC_SOCKETSERVER_H
#define IPC_SOCKETSERVER_H

#include "ipc/socket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <sys/types.h>

// The call framework's listener, over a local socket name or a TCP port. Connections of users
// that are not trusted are closed before they are handed out.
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
    // A failed accept (descriptors or memory ran out) is tried again after this pause rather
    // than in a busy loop; the connection waits in the kernel meanwhile.
    static constexpr int AcceptRetryMs = 100;

    LocalServer();
    ~LocalServer() override;

    // Takes the name without ever leaving it free: the socket is bound under a temporary name
    // in the same folder and renamed onto the name, replacing a stale file of an earlier run.
    // The file is removed again at the end only if it is still the one bound here.
    bool listen(const QString &name);
    Socket *nextPendingConnection() override;

private:
    void onAcceptable();
    void close();

    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_acceptRetry;
    bool m_acceptFailing = false;
    QByteArray m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QList<QLocalSocket *> m_accepted;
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
