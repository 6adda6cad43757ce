/*
 * Wraps one SocketInterface connection for a single zctl command. open creates the interface,
 * connects its disconnect and signal paths, and turns each way the connection can fail into a
 * one-line reason. open must succeed first: call, send and subscribe all use the interface it
 * creates. call sends one call with reply and waits in a local event loop with a timer of its own.
 * replyReceived stores the answer under the call's serial, and m_loop lets a reply or a disconnect
 * end the wait early. send and subscribe only write and flush.
 */
#include "tools/zctl/serviceclient.h"

#include "callwire/callprotocol.h"
#include "ipc/socket.h"

#include <QEventLoop>
#include <QTimer>

ServiceClient::ServiceClient(const ServiceAddress &address)
    : m_address(address)
{ }

ServiceClient::~ServiceClient() = default;

bool ServiceClient::open(QString *error)
{
    m_interface = std::make_unique<SocketInterface>(
        m_address.socketType, m_address.serviceName, m_address.socketDir);
    connect(
        m_interface.get(), &SocketInterface::disconnected, this, &ServiceClient::onDisconnected);
    m_interface->setSignalHandler(
        [this](const QByteArray &signature, const SocketArgument *values, int count) {
            if (m_signalHandler)
                m_signalHandler(signature, values, count);
        });

    // The checks run in this order: unsafe folder, unreadable port file, TCP port 0, then no
    // connection; the first that applies gives the reason.
    const ConnectStart &start = m_interface->connectStart();
    if (start.status == ConnectStart::UnsafeFolder) {
        *error = QStringLiteral("cannot reach %1: refusing the socket folder %2: it %3")
                     .arg(m_address.serviceName, m_address.socketDir, start.folderError);
        return false;
    }
    if (start.status == ConnectStart::NoPortFile) {
        *error = QStringLiteral("cannot reach %1: cannot read %2 (%3)")
                     .arg(m_address.serviceName, start.portFileName, start.portFileError);
        return false;
    }
    // Port 0 is what the file gives for anything but a number.
    if (m_address.socketType == 1 && start.port == 0) {
        *error = QStringLiteral("cannot reach %1: %2 holds no port number")
                     .arg(m_address.serviceName, start.portFileName);
        return false;
    }
    if (!m_interface->isConnected()) {
        const Socket *socket = m_interface->socket();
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
    // The serial counts calls; as a quint16 it wraps from 65535 to 0.
    const quint16 serial = ++m_serial;
    m_waiting = true;
    m_replied = false;
    m_reply = CallOutcome();

    m_callClock.start();
    // If the call cannot be queued, or its bytes do not leave in time, the default outcome NotSent
    // is returned without waiting.
    if (!m_interface->callWithReply(method, values,
            [this, serial](const SocketArgument &value, ReturnPath path) {
                replyReceived(serial, value, path);
            })
        || !m_interface->flushPending(SocketInterface::BlockingFlushTimeoutMs)) {
        m_waiting = false;
        return CallOutcome();
    }

    // A wait for the bytes to leave may have read the reply already.
    if (!m_replied && m_interface->isConnected()) {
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
    // Without a reply, a live connection means the timer ended the wait (TimedOut); otherwise the
    // disconnect did (ConnectionLost).
    outcome.kind = m_interface->isConnected() ? CallOutcome::TimedOut : CallOutcome::ConnectionLost;
    return outcome;
}

bool ServiceClient::send(
    const QByteArray &method, const QList<SocketArgument> &values, QString *error)
{
    // The process ends right after this: bytes still queued then would be lost, so the
    // call waits for them as long as a blocking call would.
    m_interface->call(SocketInterface::NonBlocking, method, values);
    if (!m_interface->hasError()
        && m_interface->flushPending(SocketInterface::BlockingFlushTimeoutMs))
        return true;
    *error = QStringLiteral("the call did not reach %1 (%2)")
                 .arg(m_address.serviceName, m_interface->socket()->errorText());
    return false;
}

bool ServiceClient::subscribe(const QByteArray &signature, QString *error)
{
    // connectSignal binds slots of local objects; this client takes every signal through its
    // handler, so it only sends the subscription.
    if (writeSignalSubscriptionMessage(m_interface->writer(), signature)
        && m_interface->flushPending(SocketInterface::MessageFlushTimeoutMs))
        return true;
    *error = QStringLiteral("the subscription to %1 did not reach %2 (%3)")
                 .arg(QString::fromLatin1(signature), m_address.serviceName,
                     m_interface->socket()->errorText());
    return false;
}

void ServiceClient::onDisconnected()
{
    if (m_loop)
        m_loop->quit();
    emit disconnected();
}

void ServiceClient::replyReceived(quint16 serial, const SocketArgument &value, ReturnPath path)
{
    // A reply that comes while no call waits, or carries an older serial, such as the answer to a
    // call that timed out, is dropped.
    if (!m_waiting || serial != m_serial)
        return;
    m_replied = true;
    // Measured from just before the call was handed to the interface until this callback.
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
