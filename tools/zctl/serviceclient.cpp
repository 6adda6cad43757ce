#include "tools/zctl/serviceclient.h"

#include "ipc/callprotocol.h"
#include "ipc/socket.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

ServiceClient::ServiceClient(const ServiceAddress &address)
    : m_address(address)
    , m_connection(address.socketType)
{
    Socket *socket = m_connection.socket();
    connect(socket, &Socket::readyRead, this, &ServiceClient::onReadyRead);
    connect(socket, &Socket::disconnected, this, &ServiceClient::onDisconnected);
}

ServiceClient::~ServiceClient() = default;

bool ServiceClient::open(QString *error)
{
    const QString path = m_address.socketDir + QLatin1Char('/') + m_address.serviceName;
    Socket *socket = m_connection.socket();
    if (m_address.socketType == 1) {
        QFile portFile(path + QLatin1String(".port"));
        if (!portFile.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot reach %1: cannot read %2 (%3)")
                         .arg(m_address.serviceName, portFile.fileName(), portFile.errorString());
            return false;
        }
        bool isNumber = false;
        const quint16 port = portFile.readAll().toUShort(&isNumber);
        if (!isNumber || port == 0) {
            *error = QStringLiteral("cannot reach %1: %2 holds no port number")
                         .arg(m_address.serviceName, portFile.fileName());
            return false;
        }
        static_cast<TcpSocket *>(socket)->connectToHost(
            QHostAddress(QHostAddress::LocalHost), port, QIODevice::ReadWrite);
    } else {
        static_cast<LocalSocket *>(socket)->connectToServer(path, QIODevice::ReadWrite);
    }
    if (!socket->waitForConnected(SocketInterface::ConnectTimeoutMs)) {
        *error = QStringLiteral("cannot connect to %1 at %2 (%3)")
                     .arg(m_address.serviceName, socket->peerName(),
                         socket->errorText().isEmpty() ? QStringLiteral("time-out")
                                                       : socket->errorText());
        return false;
    }
    return true;
}

CallOutcome ServiceClient::call(
    const QByteArray &method, const QList<SocketArgument> &values, int timeoutMs)
{
    m_waitingFor = m_nextCallId++;
    m_waiting = true;
    m_replied = false;
    m_reply = CallOutcome();

    m_callClock.start();
    if (!writeCallMessage(m_connection.writer(), CallWithReply, m_waitingFor, method,
            values.constData(), int(values.size()))
        || !m_connection.flushPending(SocketInterface::BlockingFlushTimeoutMs)) {
        m_waiting = false;
        return CallOutcome();
    }

    // A wait for the bytes to leave may have read the reply already.
    if (!m_replied && m_connection.isConnected()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    m_waiting = false;

    if (m_replied)
        return m_reply;
    CallOutcome outcome;
    outcome.kind = m_connection.isConnected() ? CallOutcome::TimedOut : CallOutcome::ConnectionLost;
    return outcome;
}

bool ServiceClient::send(
    const QByteArray &method, const QList<SocketArgument> &values, QString *error)
{
    // The process ends right after this: bytes still queued then would be lost, so the
    // call waits for them as long as a blocking call would.
    if (writeCallMessage(m_connection.writer(), CallWithoutReply, 0, method, values.constData(),
            int(values.size()))
        && m_connection.flushPending(SocketInterface::BlockingFlushTimeoutMs))
        return true;
    *error = QStringLiteral("the call did not reach %1 (%2)")
                 .arg(m_address.serviceName, m_connection.socket()->errorText());
    return false;
}

bool ServiceClient::subscribe(const QByteArray &signature, QString *error)
{
    if (writeSignalSubscriptionMessage(m_connection.writer(), signature)
        && m_connection.flushPending(SocketInterface::MessageFlushTimeoutMs))
        return true;
    *error = QStringLiteral("the subscription to %1 did not reach %2 (%3)")
                 .arg(QString::fromLatin1(signature), m_address.serviceName,
                     m_connection.socket()->errorText());
    return false;
}

void ServiceClient::onReadyRead()
{
    parseClientMessages(m_connection.receiveState(), m_connection.socket()->readAll(), *this);
}

void ServiceClient::onDisconnected()
{
    // A reply and the close may come in one go; the reply counts.
    onReadyRead();
    if (m_loop)
        m_loop->quit();
    emit disconnected();
}

void ServiceClient::returnValueReceived(
    quint16 callId, const SocketArgument &value, ReturnPath path)
{
    if (!m_waiting || callId != m_waitingFor)
        return;
    m_replied = true;
    m_reply.roundTripNsecs = m_callClock.nsecsElapsed();
    m_reply.value = value;
    switch (path) {
    case ReturnPath::FailureReply:
        m_reply.kind = CallOutcome::Failure;
        break;
    case ReturnPath::NoValue:
        m_reply.kind = CallOutcome::NoValue;
        break;
    case ReturnPath::Value:
        m_reply.kind = CallOutcome::Value;
        break;
    }
    if (m_loop)
        m_loop->quit();
}

void ServiceClient::signalReceived(
    const QByteArray &signature, const SocketArgument *values, int count)
{
    if (m_signalHandler)
        m_signalHandler(signature, values, count);
}
