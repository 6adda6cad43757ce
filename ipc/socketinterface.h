#ifndef IPC_SOCKETINTERFACE_H
#define IPC_SOCKETINTERFACE_H

#include "callwire/messageparser.h"
#include "callwire/socketargument.h"
#include "ipc/socketconnection.h"
#include "ipc/socketwriter.h"
#include "ipc/spinlock.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

// The client end of the call framework, one per remote service: calls its slots blocking,
// without reply or with a callback, and binds its signals to slots of local objects. It
// connects at construction and stays connected or unconnected for good; its users drop an
// unconnected one and build a new one when they next need the service.
class SocketInterface : public SocketConnection, private ClientMessageHandler
{
    Q_OBJECT

public:
    // The number is the kind of the call message on the wire.
    enum CallMode { Blocking = 0, NonBlocking = 1 };
    using ReturnCallback = std::function<void(const SocketArgument &)>;
    // The return value (invalid for a void slot and for a failure reply) and how it came back.
    using ReplyCallback = std::function<void(const SocketArgument &, ReturnPath)>;
    using SignalHandler
        = std::function<void(const QByteArray &signature, const SocketArgument *, int count)>;

    // How long the connect may take.
    static constexpr int ConnectTimeoutMs = 30000;
    // How long a blocking call's bytes may take to leave.
    static constexpr int BlockingFlushTimeoutMs = 60000;
    // How long a blocking call waits for its return value; slow operations of the database
    // (saving a project) may take minutes.
    static constexpr int ReturnValueTimeoutMs = 1200000;
    // One readiness wait of a blocking call; a socket failure within the first one ends the
    // wait at once.
    static constexpr int ReturnValueWaitSliceMs = 20000;
    // Client name and subscription messages.
    static constexpr int MessageFlushTimeoutMs = 30000;
    // A non-blocking call only waits briefly; the bytes may still leave later.
    static constexpr int NonBlockingFlushTimeoutMs = 2000;
    // A call with callback does not wait for its bytes at all.
    static constexpr int CallbackFlushTimeoutMs = 1;

    SocketInterface(int socketType, const QString &serviceName, const QString &socketDir,
        QObject *parent = nullptr, const QByteArray &clientName = QByteArray());
    ~SocketInterface() override;

    // The values sent are those before the first invalid one. The result is the return value
    // of a blocking call; invalid for a non-blocking one and on every failure.
    SocketArgument call(CallMode mode, const QByteArray &method,
        const SocketArgument &value0 = SocketArgument(),
        const SocketArgument &value1 = SocketArgument(),
        const SocketArgument &value2 = SocketArgument(),
        const SocketArgument &value3 = SocketArgument(),
        const SocketArgument &value4 = SocketArgument(),
        const SocketArgument &value5 = SocketArgument(),
        const SocketArgument &value6 = SocketArgument(),
        const SocketArgument &value7 = SocketArgument(),
        const SocketArgument &value8 = SocketArgument(),
        const SocketArgument &value9 = SocketArgument());
    SocketArgument call(
        CallMode mode, const QByteArray &method, const QList<SocketArgument> &values);
    // The callback gets the return value (invalid for a failure reply) from the read handler,
    // with no lock held. It must not call, subscribe or name the client on this interface, and
    // drops it only with deleteLater: it runs inside the Qt socket's own readyRead, which Qt
    // does not survive the socket being deleted in.
    bool callWithCallback(
        const QByteArray &method, const QList<SocketArgument> &values, ReturnCallback callback);
    // callWithCallback for a client that is no module of the backend: it leaves the busy table
    // alone, and its callback also learns how the reply came back. The bytes may still be
    // queued on return; flushPending waits for them.
    bool callWithReply(
        const QByteArray &method, const QList<SocketArgument> &values, ReplyCallback callback);

    // Signal and slot are signature texts such as "configValueChanged(QString, QString, bool)".
    bool connectSignal(const char *signal, QObject *receiver, const char *slot);
    // Only forgets the binding; the service keeps sending the signal.
    bool disconnectSignal(const char *signal, QObject *receiver, const char *slot);
    // Sees every signal the service sends, with the signature as the service spells it, as the
    // read handler parses it: before and besides the bindings, possibly inside a blocking
    // call's wait. It must not call, subscribe or name the client on this interface.
    void setSignalHandler(SignalHandler handler) { m_signalHandler = std::move(handler); }

    bool hasError() const { return m_hasError; }
    // A message from the service was dropped (beyond the size limit, or no memory for it), and
    // the connection with it.
    bool droppedMessage() const { return m_droppedMessage; }
    QString lastError() const { return m_lastError; }
    const QString &serviceName() const { return m_serviceName; }
    // What the constructor's connect step found.
    const ConnectStart &connectStart() const { return m_connectStart; }

    // The process-wide call id counter, which every interface shares; for tests.
    static quint16 nextCallId();
    static void setNextCallId(quint16 id);
    // One readiness wait of a blocking call, process-wide; tests shorten it so that a reply
    // slower than one wait does not take them 20 s.
    static int returnValueWaitSlice();
    // The overall limit of waitForReturnValue(), for tests that wait for a reply a fault can
    // lose; ReturnValueTimeoutMs unless set.
    static int returnValueTimeout();
    static void setReturnValueTimeout(int msecs);
    static void setReturnValueWaitSlice(int msecs);
    // What one message from a service may hold, process-wide, for the interfaces made after it
    // is set: a program that holds its own callers to less sets the same here, or a peer could
    // make it hold more through the other direction. A bigger message closes the connection.
    // MaxMessageBytes unless set; anything below 1 gives that too.
    static int messageSizeLimit();
    static void setMessageSizeLimit(int bytes);

Q_SIGNALS:
    // Emitted from inside the Qt socket's signal, possibly during a blocking call's wait: a
    // receiver drops the interface with deleteLater.
    void disconnected();

private Q_SLOTS:
    void onReadyRead();
    void onReceiverDestroyed(QObject *receiver);
    void onError(const QString &text);
    void onPostponedTimeout();
    void onSocketDisconnected();

private:
    struct PostponedSignal
    {
        QByteArray signature;
        std::vector<SocketArgument> values;
    };
    // Slot index in the receiver's meta-object -> receivers, in binding order.
    using SlotBindings = QMap<int, QList<QObject *>>;

    void returnValueReceived(quint16 callId, const SocketArgument &value, ReturnPath path) override;
    void signalReceived(
        const QByteArray &signature, const SocketArgument *values, int count) override;

    SocketArgument callValues(
        CallMode mode, const QByteArray &method, const SocketArgument *values, int count);
    bool sendCall(CallMode mode, quint16 callId, const QByteArray &method,
        const SocketArgument *values, int count);
    SocketArgument waitForReturnValue(quint16 callId, const QByteArray &method);
    void dropStaleEntries(quint16 callId);
    bool sendCallWithCallback(
        const QByteArray &method, const QList<SocketArgument> &values, ReplyCallback callback);
    void sendClientName(const QByteArray &name);
    // After a failed allocation while receiving: the message is lost, and the connection with it.
    void dropConnectionOutOfMemory();
    // A message beyond messageSizeLimit(): closed as for want of memory.
    void closeOverLimit();
    bool isBound(QObject *receiver) const;

    QMap<QByteArray, SlotBindings> m_signalBindings;
    bool m_hasError = false;
    bool m_droppedMessage = false;
    QString m_lastError;
    SpinLock m_callLock;
    SpinLock m_tableLock;
    QMap<quint16, SocketArgument> m_returnValues;
    QMap<quint16, ReplyCallback> m_callbacks;
    QList<PostponedSignal> m_postponed;
    QTimer m_postponedTimer;
    QString m_serviceName;
    // The service name as the busy table spells module names.
    QByteArray m_moduleName;
    ConnectStart m_connectStart;
    SignalHandler m_signalHandler;
};

#endif
