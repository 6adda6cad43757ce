#ifndef IPC_SOCKETADAPTOR_H
#define IPC_SOCKETADAPTOR_H

#include "callwire/callprotocol.h"
#include "callwire/socketargument.h"
#include "ipc/slottable.h"
#include "ipc/spinlock.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class Socket;
class SocketConnection;
class SocketServer;
struct ReceivedCall;

// The service end of the call framework. A service derives from it; its public slots are what
// clients may call. It listens on a local socket or a loopback TCP port named after the service,
// queues the calls of all clients and invokes them one by one from the event loop, answers
// calls with reply, and sends the service's signals to the clients that subscribed to them.
class SocketAdaptor : public QObject
{
    Q_OBJECT

public:
    // How long a reply may take to leave.
    static constexpr int ReplyFlushTimeoutMs = 30000;
    // A signal goes to many clients; a slow one only delays the others this long.
    static constexpr int SignalFlushTimeoutMs = 300;
    // What an ending service grants each client to take its last bytes.
    static constexpr int ShutdownFlushTimeoutMs = 10000;
    // Clients at once: beyond this, new ones are closed at once, so that descriptors stay in
    // reserve for the service's own work (its files, its calls to other services).
    static constexpr int DefaultConnectionLimit = 256;
    // Calls of one client waiting to be invoked: beyond this its connection is not read until
    // they are done, and its further calls wait in the kernel.
    static constexpr int DefaultQueuedCallLimit = 256;

    explicit SocketAdaptor(QObject *parent = nullptr);
    ~SocketAdaptor() override;

    // Both return whether the service listens now. Neither takes a name that a live process
    // of a trusted user answers at (see alreadyServed()); a stale one is taken over.
    virtual bool listenLocal(const QString &socketDir);
    virtual bool listenTcp(const QString &socketDir, quint16 port);
    virtual QString serviceName() const = 0;

    // Whether a live process of a trusted user already serves `serviceName` in the folder:
    // it answers at the socket file (local) or listens on the port of the port file (TCP).
    // One line says so. A service that finds this ends, before it does anything else.
    static bool alreadyServed(int socketType, const QString &socketDir, const QString &serviceName);
    // Whether the last listenLocal() or listenTcp() failed as the name was already served.
    bool foundServed() const { return m_foundServed; }

    // What one client may make the service hold; beyond it, its connection is closed with
    // one log line.
    static constexpr int DefaultSubscriptionLimit = 1024;
    static constexpr int DefaultClientNameLimit = 1024;
    void setMessageSizeLimit(int bytes) { m_messageSizeLimit = bytes; }
    void setSubscriptionLimit(int subscriptions) { m_subscriptionLimit = subscriptions; }
    void setClientNameLimit(int bytes) { m_clientNameLimit = bytes; }
    void setConnectionLimit(int connections) { m_connectionLimit = connections; }
    void setQueuedCallLimit(int calls) { m_queuedCallLimit = calls; }
    // For tests that cannot wait the full time for a stuck client.
    void setReplyTimeout(int msecs) { m_replyTimeoutMs = msecs; }

    // Sends the signal with the values before the first invalid one to every subscriber.
    void emitSignal(const QByteArray &name, const SocketArgument &value0 = SocketArgument(),
        const SocketArgument &value1 = SocketArgument(),
        const SocketArgument &value2 = SocketArgument(),
        const SocketArgument &value3 = SocketArgument(),
        const SocketArgument &value4 = SocketArgument(),
        const SocketArgument &value5 = SocketArgument(),
        const SocketArgument &value6 = SocketArgument(),
        const SocketArgument &value7 = SocketArgument(),
        const SocketArgument &value8 = SocketArgument(),
        const SocketArgument &value9 = SocketArgument());

Q_SIGNALS:
    void clientConnected(QString name);
    void clientDisconnected(QString name);

protected Q_SLOTS:
    void onNewConnection();
    void onDisconnected();
    void onReadyRead();
    void onPendingCallTimer();
    void onInvokeTimeout();
    void onBytesWritten();
    void onSendTimeout();

protected:
    // The accepted clients; for subclasses that need to look at them.
    const QMap<Socket *, SocketConnection *> &connections() const { return m_connections; }
    // The listener, null until the service listens.
    SocketServer *server() const { return m_server; }

private:
    struct PendingCall;
    class Dispatcher;

    // Still in the map: not dropped by a disconnect that a wait or a handler ran into.
    bool isAccepted(SocketConnection *connection) const;
    // Reads what the socket holds unless the connection is paused, parses what is there and
    // queues the calls found.
    void parseReceived(SocketConnection *connection);
    void queueCall(SocketConnection *connection, const ReceivedCall &call);
    void invoke(PendingCall &call);
    void sendSuccessReply(const PendingCall &call, const SocketArgument &value);
    void sendFailureReply(SocketConnection *connection, quint16 callId, const QByteArray &name);
    void forgetConnection(SocketConnection *connection);
    // A reply that did not leave at once waits in the connection's queue; the loop goes on.
    void replyWritten(SocketConnection *connection, const QByteArray &name, bool failure);
    void updateReadPause(SocketConnection *connection);
    void dropQueuedCalls(SocketConnection *connection);
    // Ends a client's connection from our side, as if the client had gone: its queued calls
    // still run, without a reply.
    void closeConnection(SocketConnection *connection);
    void closeOverLimit(SocketConnection *connection);

    QMap<Socket *, SocketConnection *> m_connections;
    SocketServer *m_server = nullptr;
    bool m_foundServed = false;
    // Made with the first call: only then does metaObject() give the service's own class.
    std::unique_ptr<SlotTable> m_slots;
    SpinLock m_writeLock;
    QList<PendingCall *> m_normalCalls;
    QList<PendingCall *> m_priorityCalls;
    // The call being invoked, out of both lists; its client may still go away meanwhile.
    PendingCall *m_invoking = nullptr;
    QTimer m_pendingCallTimer;
    int m_connectionLimit = DefaultConnectionLimit;
    int m_queuedCallLimit = DefaultQueuedCallLimit;
    int m_replyTimeoutMs = ReplyFlushTimeoutMs;
    int m_messageSizeLimit = MaxMessageBytes;
    int m_subscriptionLimit = DefaultSubscriptionLimit;
    int m_clientNameLimit = DefaultClientNameLimit;
    bool m_connectionLimitReached = false;
};

#endif
