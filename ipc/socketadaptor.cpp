#include "ipc/socketadaptor.h"

#include "callwire/callprotocol.h"
#include "callwire/messageparser.h"
#include "ipc/heaptrim.h"
#include "ipc/peertrust.h"
#include "ipc/socket.h"
#include "ipc/socketconnection.h"
#include "ipc/socketserver.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QFile>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace {

// Writes the port as decimal digits so that a client never reads a half-written number and a
// link planted under the file's name is replaced, not followed: the digits go into a new file
// of a unique name, which then takes the place of the old one in one step.
bool writePortFile(const QString &path, quint16 port)
{
    const QByteArray finalPath = QFile::encodeName(path);
    QByteArray temporaryPath = finalPath + ".XXXXXX";
    const int fd = mkstemp(temporaryPath.data());
    if (fd == -1)
        return false;
    const QByteArray digits = QByteArray::number(port);
    const bool written = fchmod(fd, 0644) == 0
        && write(fd, digits.constData(), size_t(digits.size())) == digits.size();
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporaryPath.constData(), finalPath.constData()) != 0) {
        const int error = errno;
        unlink(temporaryPath.constData());
        errno = error;
        return false;
    }
    return true;
}

} // namespace

struct SocketAdaptor::PendingCall
{
    // Null once the client has gone: the call still runs, but nobody gets a reply.
    SocketConnection *connection;
    // Looked up when the call arrived; the service's slots do not change meanwhile.
    CallableSlot slot;
    SocketArgument values[MaxCallValues];
    quint16 callId;
    bool replyWanted;
};

// What the parser of one client's messages hands over.
class SocketAdaptor::Dispatcher : public ServiceMessageHandler
{
public:
    Dispatcher(SocketAdaptor &adaptor, SocketConnection &connection)
        : m_adaptor(adaptor)
        , m_connection(connection)
    { }

    void callNameParsed() override { m_connection.callNameParsed(); }
    void callReceived(const ReceivedCall &call) override
    {
        if (call.replyWanted)
            m_connection.callCompleted();
        m_adaptor.queueCall(&m_connection, call);
    }
    void clientNameReceived(const QByteArray &name) override
    {
        emit m_adaptor.clientConnected(QString::fromLatin1(name.constData()));
    }
    // Calls beyond the bound stay unparsed in the buffer, so that one read of tiny calls
    // cannot queue thousands of them.
    bool wantsMore() const override { return !m_connection.isReadPaused(); }

private:
    SocketAdaptor &m_adaptor;
    SocketConnection &m_connection;
};

SocketAdaptor::SocketAdaptor(QObject *parent)
    : QObject(parent)
{
    m_pendingCallTimer.setSingleShot(true);
    connect(&m_pendingCallTimer, &QTimer::timeout, this, &SocketAdaptor::onPendingCallTimer);
}

SocketAdaptor::~SocketAdaptor()
{
    CDEBUG(Info) << "SocketAdaptor destruct";
    m_pendingCallTimer.stop();
    // Taken out first: a flush that finds a peer gone must not reach a map being walked.
    const QMap<Socket *, SocketConnection *> connections = std::exchange(m_connections, {});
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        disconnect(it.key(), nullptr, this, nullptr);
        disconnect(it.value(), nullptr, this, nullptr);
        it.value()->flushPending(ShutdownFlushTimeoutMs);
        delete it.value();
    }
    delete m_server;
    qDeleteAll(m_normalCalls);
    qDeleteAll(m_priorityCalls);
}

bool SocketAdaptor::alreadyServed(
    int socketType, const QString &socketDir, const QString &serviceName)
{
    const QString path = socketDir + QLatin1Char('/') + serviceName
        + (socketType == 1 ? QLatin1String(".port") : QLatin1String());
    const NameHolder holder = socketType == 1 ? TcpServer::holder(path) : LocalServer::holder(path);
    if (!holder.answers)
        return false;
    const QString who = holder.pid > 0
        ? QStringLiteral("process %1 of uid %2").arg(holder.pid).arg(holder.uid)
        : QStringLiteral("a process of uid %1").arg(holder.uid);
    CDEBUG(Error) << QStringLiteral("not serving %1: %2 already %3 %4 (one process per "
                                    "service name)")
                         .arg(serviceName, who,
                             socketType == 1 ? QLatin1String("listens on the port of")
                                             : QLatin1String("answers at"),
                             path)
                         .toLocal8Bit()
                         .constData();
    return true;
}

bool SocketAdaptor::listenLocal(const QString &socketDir)
{
    const QString path = socketDir + QLatin1Char('/') + serviceName();
    delete m_server;
    m_server = nullptr;
    m_foundServed = false;
    // Whoever else may write the folder could swap our socket file underneath the clients.
    if (!PeerTrust::isSafeSocketFolder(socketDir))
        return false;
    const NameLock lock(socketDir);
    m_foundServed = alreadyServed(0, socketDir, serviceName());
    if (m_foundServed)
        return false;
    auto *server = new LocalServer(LocalServer::Serving::Descriptor);
    m_server = server;
    connect(server, &SocketServer::newConnection, this, &SocketAdaptor::onNewConnection);
    const bool listening = server->listen(path);
    if (!listening)
        CDEBUG(Error) << "failed to listen on" << path << std::strerror(errno);
    return listening;
}

bool SocketAdaptor::listenTcp(const QString &socketDir, quint16 port)
{
    delete m_server;
    m_server = nullptr;
    m_foundServed = false;
    // The port file goes there, and clients believe it.
    if (!PeerTrust::isSafeSocketFolder(socketDir))
        return false;
    const NameLock lock(socketDir);
    m_foundServed = alreadyServed(1, socketDir, serviceName());
    if (m_foundServed)
        return false;
    auto *server = new TcpServer();
    m_server = server;
    connect(server, &SocketServer::newConnection, this, &SocketAdaptor::onNewConnection);
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        CDEBUG(Error) << "failed to listen on port" << int(port);
        return false;
    }
    const QString path = socketDir + QLatin1Char('/') + serviceName() + QLatin1String(".port");
    if (!writePortFile(path, server->serverPort()))
        CDEBUG(Error) << "failed to write port file" << path << std::strerror(errno);
    return true;
}

void SocketAdaptor::onNewConnection()
{
    Socket *socket = m_server ? m_server->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    if (m_connections.size() >= m_connectionLimit) {
        if (!m_connectionLimitReached)
            CDEBUG(Error) << "closing new connections: the limit of" << m_connectionLimit
                          << "clients is reached";
        m_connectionLimitReached = true;
        socket->abort();
        delete socket;
        return;
    }
    auto *connection = new SocketConnection(socket, this);
    ReceiveState &limits = connection->receiveState();
    limits.maxMessageBytes = m_messageSizeLimit;
    limits.maxSubscriptions = m_subscriptionLimit;
    limits.maxClientNameBytes = m_clientNameLimit;
    m_connections.insert(socket, connection);
    connect(socket, &Socket::disconnected, this, &SocketAdaptor::onDisconnected);
    connect(socket, &Socket::readyRead, this, &SocketAdaptor::onReadyRead);
    connect(socket, &Socket::bytesWritten, this, &SocketAdaptor::onBytesWritten);
    connect(connection, &SocketConnection::invokeTimeout, this, &SocketAdaptor::onInvokeTimeout);
    connect(connection, &SocketConnection::sendTimeout, this, &SocketAdaptor::onSendTimeout);
}

void SocketAdaptor::onReadyRead()
{
    Socket *socket = qobject_cast<Socket *>(sender());
    SocketConnection *connection = m_connections.value(socket);
    if (!connection) {
        logSyslog(LOG_USER | LOG_ERR, "onReadyRead for unknown connection");
        return;
    }
    // Its bytes wait until it took its replies or its calls were done.
    if (connection->isReadPaused() || !socket->hasBytesAvailable())
        return;
    parseReceived(connection);
}

void SocketAdaptor::parseReceived(SocketConnection *connection)
{
    try {
        Socket *socket = connection->socket();
        const QByteArray received = !connection->isReadPaused() && socket->hasBytesAvailable()
            ? socket->readAll()
            : QByteArray();
        Dispatcher dispatcher(*this, *connection);
        ReceiveState &state = connection->receiveState();
        const qint64 held = state.buffer.size() + received.size();
        parseServiceMessages(state, received, dispatcher);
        HeapTrim::afterBig(held);
    } catch (const std::bad_alloc &) {
        // A message up to the size limit may still not fit in the memory left. Thrown through
        // the event loop, that would end the service for everybody; it ends this client's
        // connection only. The calls it sent before still run, as for a client that went away.
        ReceiveState &state = connection->receiveState();
        const qint64 held = state.buffer.size();
        dropReceived(state);
        SYSLOG_LIMITED(LogKind::OverLimit, LOG_USER | LOG_ERR,
            "no memory for a message of client '%s' after %lld bytes: connection closed",
            escapeControlBytes(state.clientName).constData(), static_cast<long long>(held));
        if (isAccepted(connection))
            closeConnection(connection);
    }
    if (isAccepted(connection)
        && connection->receiveState().overLimit != ReceiveState::WithinLimits)
        closeOverLimit(connection);
    if (isAccepted(connection))
        connection->armInvokeTimer();
    // Slots run from the event loop, never in the middle of parsing.
    if ((!m_normalCalls.isEmpty() || !m_priorityCalls.isEmpty()) && !m_pendingCallTimer.isActive())
        m_pendingCallTimer.start(0);
}

bool SocketAdaptor::isAccepted(SocketConnection *connection) const
{
    return connection && m_connections.value(connection->socket()) == connection;
}

void SocketAdaptor::queueCall(SocketConnection *connection, const ReceivedCall &call)
{
    // A handler that ran during the parse (clientConnected) may have seen this client go; its
    // calls still run, as those queued before, but answer nobody.
    const bool accepted = isAccepted(connection);
    if (!m_slots)
        m_slots = std::make_unique<SlotTable>(metaObject());
    auto *pending = new PendingCall { accepted ? connection : nullptr,
        m_slots->find(call.name, call.values, call.count), {}, call.callId, call.replyWanted };
    // The parse releases them next; they are the slot's arguments now.
    for (int i = 0; i < call.count && i < MaxCallValues; ++i)
        pending->values[i] = std::move(call.values[i]);
    (call.priority ? m_priorityCalls : m_normalCalls).append(pending);
    if (accepted) {
        connection->callQueued();
        updateReadPause(connection);
    }
}

void SocketAdaptor::onPendingCallTimer()
{
    // The "rpc" client's calls all run at once; the others' one per timer event, so the event
    // loop runs between them.
    if (m_priorityCalls.isEmpty()) {
        if (m_normalCalls.isEmpty())
            return;
        PendingCall *call = m_normalCalls.takeFirst();
        invoke(*call);
        delete call;
    } else {
        while (!m_priorityCalls.isEmpty()) {
            PendingCall *call = m_priorityCalls.takeFirst();
            invoke(*call);
            delete call;
        }
    }
    if (!m_normalCalls.isEmpty())
        m_pendingCallTimer.start(0);
}

void SocketAdaptor::invoke(PendingCall &call)
{
    if (call.connection) {
        call.connection->callDequeued();
        updateReadPause(call.connection);
    }
    const CallableSlot &slot = call.slot;
    if (slot.index < 0) {
        SYSLOG_LIMITED(LogKind::FailedCall, LOG_USER | LOG_ERR, "invalid signature %s",
            escapeControlBytes(slot.signature).constData());
        if (call.replyWanted)
            sendFailureReply(call.connection, call.callId, slot.name);
        return;
    }

    SocketArgument result;
    m_invoking = &call;
    const bool invoked = SlotTable::invoke(this, slot, call.values, result);
    m_invoking = nullptr;

    if (!invoked) {
        SYSLOG_LIMITED(LogKind::FailedCall, LOG_USER | LOG_ERR, "failed to call slot: %s",
            escapeControlBytes(slot.signature).constData());
        if (call.replyWanted)
            sendFailureReply(call.connection, call.callId, slot.name);
        return;
    }
    if (call.replyWanted)
        sendSuccessReply(call, result);
}

void SocketAdaptor::sendSuccessReply(const PendingCall &call, const SocketArgument &value)
{
    SocketConnection *connection = call.connection;
    if (!connection)
        return;
    const QByteArray &name = call.slot.name;
    const LogEvent event; // the writer's line and ours pass or are counted together
    m_writeLock.lock("return value: ", name.constData());
    const bool written = writeReturnValueMessage(connection->writer(), call.callId, true, value);
    m_writeLock.unlock();
    if (!written) {
        SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR, "invoke of %s failed",
            escapeControlBytes(name).constData());
        return;
    }
    replyWritten(connection, name, false);
}

void SocketAdaptor::sendFailureReply(
    SocketConnection *connection, quint16 callId, const QByteArray &name)
{
    if (!connection)
        return;
    const LogEvent event; // the writer's line and ours pass or are counted together
    m_writeLock.lock("return value: ", name.constData());
    const bool written = writeReturnValueMessage(connection->writer(), callId, false);
    if (!written)
        SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR,
            "failed to send return value of %s", escapeControlBytes(name).constData());
    m_writeLock.unlock();
    if (written)
        replyWritten(connection, name, true);
}

void SocketAdaptor::replyWritten(SocketConnection *connection, const QByteArray &name, bool failure)
{
    // Waiting here for a client that does not read would leave every other client, and
    // whatever else the process serves, without an answer for as long.
    if (connection->noteUnsentReply(m_replyTimeoutMs, name, failure))
        updateReadPause(connection);
}

void SocketAdaptor::onBytesWritten()
{
    Socket *socket = qobject_cast<Socket *>(sender());
    SocketConnection *connection = m_connections.value(socket);
    if (!connection || socket->bytesToWrite() != 0)
        return;
    connection->unsentReplyLeft();
    updateReadPause(connection);
}

void SocketAdaptor::onSendTimeout()
{
    auto *connection = qobject_cast<SocketConnection *>(sender());
    if (!isAccepted(connection))
        return;
    if (connection->socket()->bytesToWrite() == 0) {
        updateReadPause(connection);
        return;
    }
    const LogEvent event; // its two lines pass or are counted together
    SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR, "failed to write pending bytes");
    const QByteArray name = escapeControlBytes(connection->unsentName());
    if (connection->unsentIsFailure())
        SYSLOG_LIMITED(LogKind::FailedWrite, LOG_USER | LOG_ERR,
            "failed to send return value of %s", name.constData());
    else
        SYSLOG_LIMITED(
            LogKind::FailedWrite, LOG_USER | LOG_ERR, "invoke of %s failed", name.constData());
    dropQueuedCalls(connection);
    closeConnection(connection);
}

void SocketAdaptor::updateReadPause(SocketConnection *connection)
{
    const bool pause
        = connection->hasUnsentReply() || connection->queuedCalls() > m_queuedCallLimit;
    if (pause == connection->isReadPaused())
        return;
    connection->setReadPaused(pause);
    if (pause)
        return;
    // What the parse left in the buffer, and what the socket took before the pause, get no
    // readyRead of their own.
    QPointer<SocketConnection> guard(connection);
    QTimer::singleShot(0, this, [this, guard] {
        if (!isAccepted(guard) || guard->isReadPaused())
            return;
        parseReceived(guard);
    });
}

void SocketAdaptor::closeOverLimit(SocketConnection *connection)
{
    const ReceiveState &state = connection->receiveState();
    QByteArray what;
    switch (state.overLimit) {
    case ReceiveState::MessageSize:
        what = "a message of more than " + QByteArray::number(m_messageSizeLimit) + " bytes";
        break;
    case ReceiveState::Subscriptions:
        what = "more than " + QByteArray::number(m_subscriptionLimit) + " subscriptions";
        break;
    case ReceiveState::ClientNameSize:
        what = "a client name of more than " + QByteArray::number(m_clientNameLimit) + " bytes";
        break;
    case ReceiveState::WithinLimits:
        return;
    }
    const QByteArray client = state.clientName.isEmpty()
        ? QByteArray("a client")
        : "client " + escapeControlBytes(state.clientName);
    CDEBUG_LIMITED(LogKind::OverLimit, Error)
        << ("closing the connection of " + client + ": " + what).constData();
    closeConnection(connection);
}

void SocketAdaptor::dropQueuedCalls(SocketConnection *connection)
{
    for (QList<PendingCall *> *calls : { &m_normalCalls, &m_priorityCalls }) {
        for (auto it = calls->begin(); it != calls->end();) {
            if ((*it)->connection == connection) {
                delete *it;
                it = calls->erase(it);
            } else {
                ++it;
            }
        }
    }
}

void SocketAdaptor::closeConnection(SocketConnection *connection)
{
    Socket *socket = connection->socket();
    disconnect(socket, nullptr, this, nullptr);
    disconnect(connection, nullptr, this, nullptr);
    m_connections.remove(socket);
    forgetConnection(connection);
    if (m_connections.size() < m_connectionLimit)
        m_connectionLimitReached = false;
    socket->abort();
    const QByteArray &clientName = connection->receiveState().clientName;
    if (!clientName.isEmpty())
        emit clientDisconnected(QString::fromLatin1(clientName.constData()));
    connection->deleteLater();
}

void SocketAdaptor::onInvokeTimeout()
{
    auto *connection = qobject_cast<SocketConnection *>(sender());
    if (!isAccepted(connection))
        return;
    connection->callCompleted();
    ReceiveState &state = connection->receiveState();
    resetParse(state);
    sendFailureReply(connection, state.callId, state.name);
    CDEBUG_LIMITED(LogKind::FailedCall, Error)
        << "Failed to invoke" << escapeControlBytes(state.name)
        << "probably due to an invalid signature";
    // The broken call may have swallowed complete messages behind it; they are in the buffer
    // already, and no readyRead will come for them.
    if (isAccepted(connection))
        parseReceived(connection);
}

void SocketAdaptor::forgetConnection(SocketConnection *connection)
{
    for (QList<PendingCall *> *calls : { &m_normalCalls, &m_priorityCalls }) {
        for (PendingCall *call : *calls) {
            if (call->connection == connection)
                call->connection = nullptr;
        }
    }
    if (m_invoking && m_invoking->connection == connection)
        m_invoking->connection = nullptr;
}

void SocketAdaptor::onDisconnected()
{
    Socket *socket = qobject_cast<Socket *>(sender());
    const auto entry = m_connections.find(socket);
    if (entry == m_connections.end()) {
        logSyslog(LOG_USER | LOG_ERR, "unknown client disconnected");
        return;
    }
    SocketConnection *connection = entry.value();
    m_connections.erase(entry);
    forgetConnection(connection);
    if (m_connections.size() < m_connectionLimit)
        m_connectionLimitReached = false;
    const QByteArray &clientName = connection->receiveState().clientName;
    if (!clientName.isEmpty())
        emit clientDisconnected(QString::fromLatin1(clientName.constData()));
    // We may be inside the socket's own signal.
    connection->deleteLater();
}

void SocketAdaptor::emitSignal(const QByteArray &name, const SocketArgument &value0,
    const SocketArgument &value1, const SocketArgument &value2, const SocketArgument &value3,
    const SocketArgument &value4, const SocketArgument &value5, const SocketArgument &value6,
    const SocketArgument &value7, const SocketArgument &value8, const SocketArgument &value9)
{
    const SocketArgument values[MaxCallValues]
        = { value0, value1, value2, value3, value4, value5, value6, value7, value8, value9 };
    const QByteArray signature = buildSignature(name, values, MaxCallValues);
    const QByteArray message = signalEmissionMessage(name, values, MaxCallValues);

    // Waiting for one subscriber's bytes to leave may find its peer gone and drop it from the
    // map there and then, so the loop walks a copy and skips whoever was dropped meanwhile.
    QList<QPointer<SocketConnection>> subscribers;
    for (SocketConnection *connection : qAsConst(m_connections))
        subscribers.append(connection);
    bool subscribed = false;
    m_writeLock.lock("signal: ", name.constData());
    for (SocketConnection *connection : qAsConst(subscribers)) {
        if (!isAccepted(connection)
            || !connection->receiveState().subscriptions.contains(signature))
            continue;
        subscribed = true;
        // A client whose socket failed does not keep the others from getting the signal.
        // Every subscriber's queue refers to the one message.
        if (!connection->writer().writeShared(message)) {
            logSyslog(LOG_USER | LOG_ERR, "failed to send signal %s", signature.constData());
            continue;
        }
        if (!connection->flushPending(SignalFlushTimeoutMs))
            logSyslog(LOG_USER | LOG_WARNING, "failed to write pending bytes, remaining %lld",
                static_cast<long long>(connection->socket()->bytesToWrite()));
    }
    m_writeLock.unlock();
    if (!subscribed)
        logSyslog(
            LOG_USER | LOG_WARNING, "emitted signal with no subscribers %s", signature.constData());
}
