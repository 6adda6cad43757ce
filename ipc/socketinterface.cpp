#include "ipc/socketinterface.h"

#include "callwire/callprotocol.h"
#include "ipc/heaptrim.h"
#include "ipc/socket.h"
#include "ipc/sockettracker.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <new>
#include <syslog.h>

namespace {

// Taken by every call and callback call of every interface of the process.
std::atomic<quint16> g_nextCallId { 0 };
std::atomic<int> g_returnValueWaitSlice { SocketInterface::ReturnValueWaitSliceMs };
std::atomic<int> g_returnValueTimeout { SocketInterface::ReturnValueTimeoutMs };
std::atomic<int> g_messageSizeLimit { MaxMessageBytes };

// The lock labels of the three ways a return value arrives: looking up a callback, taking it
// out, storing the value for a waiting call.
struct DeliveryLabels
{
    const char *lookup;
    const char *removal;
    const char *store;
};

DeliveryLabels deliveryLabels(ReturnPath path)
{
    switch (path) {
    case ReturnPath::FailureReply:
        return { "onReadyRead cb1", "onReadyRead cb2", "onReadyRead 1" };
    case ReturnPath::NoValue:
        return { "onReadyRead cb3", "onReadyRead cb4", "onReadyRead 2" };
    case ReturnPath::Value:
        break;
    }
    return { "onReadyRead cb5", "onReadyRead cb6", "onReadyRead 3" };
}

} // namespace

SocketInterface::SocketInterface(int socketType, const QString &serviceName,
    const QString &socketDir, QObject *parent, const QByteArray &clientName)
    : SocketConnection(socketType, parent)
    , m_serviceName(serviceName)
    , m_moduleName(serviceName.toLatin1())
{
    m_receive.maxMessageBytes = messageSizeLimit();
    m_postponedTimer.setSingleShot(true);
    connect(&m_postponedTimer, &QTimer::timeout, this, &SocketInterface::onPostponedTimeout);
    if (m_socket) {
        connect(m_socket, &Socket::error, this, &SocketInterface::onError);
        connect(m_socket, &Socket::readyRead, this, &SocketInterface::onReadyRead);
        connect(m_socket, &Socket::disconnected, this, &SocketInterface::onSocketDisconnected);
    }

    m_connectStart = startConnect(socketDir, serviceName);
    if (m_connectStart.status == ConnectStart::NoPortFile) {
        const QByteArray text
            = "cannot open socket file: " + m_connectStart.portFileName.toLocal8Bit();
        logSyslog(LOG_USER | LOG_ERR, "%s", text.constData());
        return;
    }
    if (m_connectStart.status == ConnectStart::UnsupportedType) {
        logSyslog(LOG_USER | LOG_ERR, "undefined or unsupported socket type");
        return;
    }
    if (m_connectStart.status == ConnectStart::UnsafeFolder)
        return;
    // Whoever answers must be the service, not someone who took its name or port while it
    // was down: nothing of ours goes out before that is checked.
    if (m_socket->waitForConnected(ConnectTimeoutMs) && !checkService(serviceName))
        return;

    if (isConnected() && !clientName.isEmpty())
        sendClientName(clientName);
}

SocketInterface::~SocketInterface() = default;

void SocketInterface::sendClientName(const QByteArray &name)
{
    bool sent;
    {
        SpinLockGuard guard(m_callLock, "client name: ", name.constData());
        sent = writeClientNameMessage(m_writer, name);
        if (sent && !flushPending(MessageFlushTimeoutMs)) {
            logSyslog(LOG_USER | LOG_ERR, "failed to write pending bytes");
            sent = false;
        }
    }
    if (!sent)
        logSyslog(LOG_USER | LOG_ERR, "failed to send client name %s", name.constData());
}

quint16 SocketInterface::nextCallId()
{
    return g_nextCallId.load();
}

void SocketInterface::setNextCallId(quint16 id)
{
    g_nextCallId.store(id);
}

int SocketInterface::returnValueTimeout()
{
    return g_returnValueTimeout.load();
}

void SocketInterface::setReturnValueTimeout(int msecs)
{
    g_returnValueTimeout.store(msecs);
}

int SocketInterface::returnValueWaitSlice()
{
    return g_returnValueWaitSlice.load();
}

void SocketInterface::setReturnValueWaitSlice(int msecs)
{
    g_returnValueWaitSlice.store(msecs);
}

int SocketInterface::messageSizeLimit()
{
    return g_messageSizeLimit.load();
}

void SocketInterface::setMessageSizeLimit(int bytes)
{
    g_messageSizeLimit.store(bytes > 0 ? bytes : MaxMessageBytes);
}

SocketArgument SocketInterface::call(CallMode mode, const QByteArray &method,
    const SocketArgument &value0, const SocketArgument &value1, const SocketArgument &value2,
    const SocketArgument &value3, const SocketArgument &value4, const SocketArgument &value5,
    const SocketArgument &value6, const SocketArgument &value7, const SocketArgument &value8,
    const SocketArgument &value9)
{
    // Only the values that are sent are copied: they end at the first invalid one.
    const SocketArgument *const given[MaxCallValues] = { &value0, &value1, &value2, &value3,
        &value4, &value5, &value6, &value7, &value8, &value9 };
    SocketArgument values[MaxCallValues];
    int count = 0;
    for (; count < MaxCallValues && given[count]->isValid(); ++count)
        values[count] = *given[count];
    return callValues(mode, method, values, count);
}

SocketArgument SocketInterface::call(
    CallMode mode, const QByteArray &method, const QList<SocketArgument> &values)
{
    return callValues(mode, method, values.constData(), int(values.size()));
}

bool SocketInterface::sendCall(CallMode mode, quint16 callId, const QByteArray &method,
    const SocketArgument *values, int count)
{
    m_hasError = false;
    m_lastError.clear();
    const MessageKind kind = mode == Blocking ? CallWithReply : CallWithoutReply;
    if (writeCallMessage(m_writer, kind, callId, method, values, count))
        return true;
    m_hasError = true;
    m_lastError = QStringLiteral("failed to write data");
    logSyslog(LOG_USER | LOG_ERR, "failed to call method %s %s", method.constData(),
        peerName().toLocal8Bit().constData());
    return false;
}

void SocketInterface::dropStaleEntries(quint16 callId)
{
    // A value or callback left under this id by a call that gave up must not reach the call
    // that uses the id now.
    SpinLockGuard guard(m_tableLock, "drop stale entries");
    m_returnValues.remove(callId);
    m_callbacks.remove(callId);
}

SocketArgument SocketInterface::callValues(
    CallMode mode, const QByteArray &method, const SocketArgument *values, int count)
{
    SpinLockGuard guard(m_callLock, "call: ", method.constData());
    const bool blocking = mode == Blocking;
    SocketTracker *tracker = nullptr;
    if (blocking) {
        tracker = SocketTracker::instance();
        if (tracker->isBusy(m_moduleName.constData())) {
            const QStringList chain = tracker->canSafelyCall(m_moduleName.constData());
            if (!chain.isEmpty())
                CDEBUG(Error) << "Blocking call to" << m_serviceName << method
                              << "is probably unsafe, is waiting for:"
                              << chain.join(QLatin1String(" -> "));
        }
        tracker->setBusy(true, m_moduleName.constData());
    }

    const quint16 callId = g_nextCallId.fetch_add(1);
    if (blocking)
        dropStaleEntries(callId);
    SocketArgument result;
    if (sendCall(mode, callId, method, values, count)) {
        if (!blocking) {
            if (!flushPending(NonBlockingFlushTimeoutMs))
                logSyslog(LOG_USER | LOG_WARNING,
                    "non-blocking call to %s in %s delayed, continuing", method.constData(),
                    peerName().toLocal8Bit().constData());
        } else if (flushPending(BlockingFlushTimeoutMs)) {
            result = waitForReturnValue(callId, method);
        } else {
            const QByteArray peer = peerName().toLocal8Bit();
            logSyslog(LOG_USER | LOG_ERR, "failed to write pending bytes %s %s", method.constData(),
                peer.constData());
            m_hasError = true;
            m_lastError = QStringLiteral("failed to flush data");
            logSyslog(LOG_USER | LOG_ERR, "failed to call method %s %s", method.constData(),
                peer.constData());
        }
    }

    if (blocking)
        tracker->setBusy(false);
    return result;
}

SocketArgument SocketInterface::waitForReturnValue(quint16 callId, const QByteArray &method)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        m_tableLock.lock("waitForReturnValue 1");
        const bool arrived = m_returnValues.contains(callId);
        m_tableLock.unlock();
        if (arrived) {
            SpinLockGuard guard(m_tableLock, "waitForReturnValue 2");
            return m_returnValues.take(callId);
        }

        // A successful wait runs onReadyRead on this thread, which may deliver the value.
        const bool hadError = m_hasError;
        const QString errorBefore = m_lastError;
        const int slice = returnValueWaitSlice();
        bool readable = false;
        try {
            readable = m_socket->waitForReadyRead(slice);
        } catch (const std::bad_alloc &) {
            // The wait's own read; what the read handler parses has its own guard.
            dropConnectionOutOfMemory();
        }
        // A socket that failed early, or that is gone, will not bring the value any more; one
        // that only stayed quiet for a whole slice may still, until the overall limit.
        const bool failed = !readable && (clock.elapsed() < slice || !isConnected());
        if (failed || clock.elapsed() > returnValueTimeout()) {
            logSyslog(LOG_USER | LOG_ERR, "missing return value %s %s", method.constData(),
                peerName().toLocal8Bit().constData());
            return SocketArgument();
        }
        // The socket reported the wait's time-out as its error, but the connection is still
        // there and the loop goes on: a slow reply is no failure, and callers that tell one by
        // hasError() would take a call that succeeded for a failed one.
        if (!readable) {
            m_hasError = hadError;
            m_lastError = errorBefore;
        }
    }
}

bool SocketInterface::callWithCallback(
    const QByteArray &method, const QList<SocketArgument> &values, ReturnCallback callback)
{
    SpinLockGuard guard(m_callLock, "call: ", method.constData());
    SocketTracker *tracker = SocketTracker::instance();
    tracker->setBusy(true, m_moduleName.constData());
    ReplyCallback reply;
    if (callback)
        reply = [callback = std::move(callback)](
                    const SocketArgument &value, ReturnPath) { callback(value); };
    const bool sent = sendCallWithCallback(method, values, std::move(reply));
    tracker->setBusy(false);
    return sent;
}

bool SocketInterface::callWithReply(
    const QByteArray &method, const QList<SocketArgument> &values, ReplyCallback callback)
{
    SpinLockGuard guard(m_callLock, "call: ", method.constData());
    return sendCallWithCallback(method, values, std::move(callback));
}

bool SocketInterface::sendCallWithCallback(
    const QByteArray &method, const QList<SocketArgument> &values, ReplyCallback callback)
{
    const quint16 callId = g_nextCallId.fetch_add(1);
    dropStaleEntries(callId);
    // Registered before the call leaves: the flush may already read the reply and deliver it.
    {
        SpinLockGuard tableGuard(m_tableLock, "callWithCallback");
        m_callbacks.insert(callId, std::move(callback));
    }
    const bool sent = sendCall(Blocking, callId, method, values.constData(), int(values.size()));
    if (sent) {
        flushPending(CallbackFlushTimeoutMs);
    } else {
        SpinLockGuard tableGuard(m_tableLock, "callWithCallback");
        m_callbacks.remove(callId);
    }
    return sent;
}

void SocketInterface::returnValueReceived(
    quint16 callId, const SocketArgument &value, ReturnPath path)
{
    const DeliveryLabels labels = deliveryLabels(path);
    m_tableLock.lock(labels.lookup);
    const bool hasCallback = m_callbacks.contains(callId);
    m_tableLock.unlock();

    if (hasCallback) {
        m_tableLock.lock(labels.removal);
        const ReplyCallback callback = m_callbacks.take(callId);
        m_tableLock.unlock();
        if (callback)
            callback(value, path);
        return;
    }
    SpinLockGuard guard(m_tableLock, labels.store);
    m_returnValues.insert(callId, value);
}

void SocketInterface::signalReceived(
    const QByteArray &signature, const SocketArgument *values, int count)
{
    if (m_signalHandler)
        m_signalHandler(signature, values, count);
    m_postponed.append({ signature, std::vector<SocketArgument>(values, values + count) });
}

void SocketInterface::onReadyRead()
{
    if (!m_socket)
        return;
    try {
        const QByteArray received = m_socket->readAll();
        const qint64 held = m_receive.buffer.size() + received.size();
        parseClientMessages(m_receive, received, *this);
        HeapTrim::afterBig(held);
    } catch (const std::bad_alloc &) {
        dropConnectionOutOfMemory();
    }
    // Skipping the message would leave its bytes to be searched for the next marker, where
    // a value may hold one; and a call waiting for it would wait for its whole time-out.
    if (m_receive.overLimit != ReceiveState::WithinLimits)
        closeOverLimit();
    // Signals go out from the event loop, never from inside a blocking call's wait.
    if (!m_postponed.isEmpty() && !m_postponedTimer.isActive())
        m_postponedTimer.start(0);
}

bool SocketInterface::connectSignal(const char *signal, QObject *receiver, const char *slot)
{
    const QByteArray normalizedSignal = QMetaObject::normalizedSignature(signal);
    const QByteArray normalizedSlot = QMetaObject::normalizedSignature(slot);
    if (!receiver || !QMetaObject::checkConnectArgs(normalizedSignal, normalizedSlot))
        return false;
    const int slotIndex = receiver->metaObject()->indexOfSlot(normalizedSlot.constData());
    if (slotIndex < 0) {
        logSyslog(LOG_USER | LOG_ERR, "no such slot %s", slot);
        return false;
    }

    bool sent;
    {
        SpinLockGuard guard(m_callLock, "connect signal: ", signal);
        sent = writeSignalSubscriptionMessage(m_writer, normalizedSignal);
        if (sent && !flushPending(MessageFlushTimeoutMs)) {
            logSyslog(LOG_USER | LOG_ERR, "failed to write pending bytes");
            sent = false;
        }
    }
    if (!sent) {
        logSyslog(LOG_USER | LOG_ERR, "failed to connect dynamic signal %s", signal);
        return false;
    }

    // Bound twice, invoked twice: the binding list keeps every connectSignal.
    m_signalBindings[normalizedSignal][slotIndex].append(receiver);
    connect(receiver, &QObject::destroyed, this, &SocketInterface::onReceiverDestroyed,
        Qt::UniqueConnection);
    return true;
}

bool SocketInterface::disconnectSignal(const char *signal, QObject *receiver, const char *slot)
{
    const QByteArray normalizedSignal = QMetaObject::normalizedSignature(signal);
    const QByteArray normalizedSlot = QMetaObject::normalizedSignature(slot);
    if (!receiver || !QMetaObject::checkConnectArgs(normalizedSignal, normalizedSlot))
        return false;
    const auto binding = m_signalBindings.find(normalizedSignal);
    if (binding == m_signalBindings.end())
        return false;
    const int slotIndex = receiver->metaObject()->indexOfSlot(normalizedSlot.constData());
    if (slotIndex < 0)
        return false;
    const auto receivers = binding->find(slotIndex);
    if (receivers == binding->end() || !receivers->removeOne(receiver))
        return false;
    if (!isBound(receiver))
        disconnect(receiver, &QObject::destroyed, this, &SocketInterface::onReceiverDestroyed);
    return true;
}

bool SocketInterface::isBound(QObject *receiver) const
{
    for (const SlotBindings &bySlot : m_signalBindings) {
        for (const QList<QObject *> &receivers : bySlot) {
            if (receivers.contains(receiver))
                return true;
        }
    }
    return false;
}

void SocketInterface::onReceiverDestroyed(QObject *receiver)
{
    for (SlotBindings &bySlot : m_signalBindings) {
        for (QList<QObject *> &receivers : bySlot)
            receivers.removeAll(receiver);
    }
}

void SocketInterface::onPostponedTimeout()
{
    // A slot may drop this interface, unbind a receiver or destroy one; each delivery checks
    // that both are still there.
    const QPointer<SocketInterface> self(this);
    while (self && !m_postponed.isEmpty()) {
        PostponedSignal entry = m_postponed.takeFirst();
        std::vector<void *> arguments(entry.values.size() + 1, nullptr);
        for (size_t i = 0; i < entry.values.size(); ++i)
            arguments[i + 1] = entry.values[i].data();

        const QByteArray signature = QMetaObject::normalizedSignature(entry.signature);
        const auto binding = m_signalBindings.constFind(signature);
        if (binding == m_signalBindings.constEnd())
            continue;
        const SlotBindings bySlot = *binding;
        for (auto slot = bySlot.constBegin(); slot != bySlot.constEnd(); ++slot) {
            for (QObject *receiver : slot.value()) {
                if (!self
                    || !m_signalBindings.value(signature).value(slot.key()).contains(receiver))
                    continue;
                receiver->qt_metacall(QMetaObject::InvokeMetaMethod, slot.key(), arguments.data());
            }
        }
    }
}

void SocketInterface::dropConnectionOutOfMemory()
{
    // A reply or signal up to the size limit may still not fit in the memory left. Thrown
    // through the event loop or a blocking call, that would end the process; it ends this
    // connection only, reported as a socket that failed for want of resources: a waiting call
    // gives up at once, and the users drop the interface on disconnected().
    const qint64 held = m_receive.buffer.size();
    dropReceived(m_receive);
    m_droppedMessage = true;
    logSyslog(LOG_USER | LOG_ERR,
        "no memory for a message from %s after %lld bytes: connection closed",
        peerName().toLocal8Bit().constData(), static_cast<long long>(held));
    if (m_socket)
        m_socket->fail(QStringLiteral("SocketResourceError"));
}

void SocketInterface::closeOverLimit()
{
    dropReceived(m_receive);
    m_receive.overLimit = ReceiveState::WithinLimits;
    m_droppedMessage = true;
    SYSLOG_LIMITED(LogKind::OverLimit, LOG_USER | LOG_ERR,
        "a message from %s of more than %lld bytes: connection closed",
        peerName().toLocal8Bit().constData(), static_cast<long long>(m_receive.maxMessageBytes));
    if (m_socket)
        m_socket->fail(QStringLiteral("SocketResourceError"));
}

void SocketInterface::onError(const QString &text)
{
    m_hasError = true;
    m_lastError = text;
}

void SocketInterface::onSocketDisconnected()
{
    emit disconnected();
}
