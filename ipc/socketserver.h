#ifndef IPC_SOCKETSERVER_H
#define IPC_SOCKETSERVER_H

#include "ipc/socket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <sys/types.h>

// Who answers at a service's name. One process serves a name: a second one that finds it
// answered leaves it alone, as taking the name would leave the first one running unreachable.
struct NameHolder
{
    // A live process of a trusted user listens there.
    bool answers = false;
    // The kernel tells the process only for a local socket; 0 otherwise.
    pid_t pid = 0;
    uid_t uid = 0;
};

// Held while a service looks at its name and takes it, so that of two that start at once the
// second sees the first: an advisory lock of the socket folder, released when this ends.
class NameLock
{
public:
    // Anyone who may open the folder may also lock it (a shared "/tmp"); past this wait the
    // name is looked at and taken without the lock, as before there was one.
    static constexpr int WaitMs = 2000;
    static constexpr int RetryMs = 10;

    explicit NameLock(const QString &folder);
    ~NameLock();
    NameLock(const NameLock &) = delete;
    NameLock &operator=(const NameLock &) = delete;

private:
    int m_descriptor = -1;
};

// The call framework's listener, over a local socket name or a TCP port. It accepts from the
// event loop itself: connections of users that are not trusted are closed before they are
// handed out, and running out of descriptors pauses accepting instead of ending it (Qt's
// local server stops listening for good, its TCP server retries in a busy loop).
class SocketServer : public QObject
{
    Q_OBJECT

public:
    // A failed accept (descriptors or memory ran out) is tried again after this pause; the
    // connection waits in the kernel meanwhile.
    static constexpr int AcceptRetryMs = 100;

    ~SocketServer() override;

    // The next accepted connection as a new Socket owned by the caller; null if none waits.
    virtual Socket *nextPendingConnection() = 0;

signals:
    void newConnection();

protected:
    SocketServer();
    // Accepts on the listening descriptor from now on; takes it over. `where` names it in
    // the log.
    void serve(int descriptor, const QString &where);
    void closeListener();
    int listener() const { return m_listener; }
    // A trusted connection: made a Qt socket, our child, and queued; false drops it.
    virtual bool adopt(int descriptor) = 0;

private:
    void onAcceptable();

    // One line at most every AcceptLogIntervalMs, however often accepts fail meanwhile.
    static constexpr qint64 AcceptLogIntervalMs = 60000;

    int m_listener = -1;
    QString m_where;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_acceptRetry;
    QElapsedTimer m_lastAcceptFailureLog;
};

class LocalServer : public SocketServer
{
    Q_OBJECT

public:
    // How an accepted connection is served: through a Qt local socket that the server keeps
    // (LocalSocket), or straight from its descriptor (DescriptorSocket), which costs a service
    // much less per call.
    enum class Serving { QtSocket, Descriptor };

    explicit LocalServer(Serving serving = Serving::QtSocket);
    ~LocalServer() override;

    // Takes the name without ever leaving it free: the socket is bound under a temporary name
    // in the same folder and renamed onto the name, replacing a stale file of an earlier run.
    // The file is removed again at the end only if it is still the one bound here.
    bool listen(const QString &name);
    Socket *nextPendingConnection() override;

    // Who answers at the socket file `name`. A listener of a trusted user that takes the
    // connection is the holder, as is one whose queue stays full for ProbeWaitMs.
    static NameHolder holder(const QString &name);
    static constexpr int ProbeWaitMs = 1000;

protected:
    bool adopt(int descriptor) override;

private:
    void close();

    Serving m_serving;
    QByteArray m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QList<QLocalSocket *> m_accepted;
    // Served from the descriptor, not yet handed out.
    QList<Socket *> m_adopted;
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

    // Who listens on the loopback port that the port file `portFile` names, if that file may
    // be believed; found without connecting.
    static NameHolder holder(const QString &portFile);

protected:
    bool adopt(int descriptor) override;

private:
    QList<QTcpSocket *> m_accepted;
};

#endif
