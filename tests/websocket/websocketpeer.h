#ifndef TESTS_WEBSOCKET_WEBSOCKETPEER_H
#define TESTS_WEBSOCKET_WEBSOCKETPEER_H

#include "websocket/websocket.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QList>
#include <QPointer>
#include <QSslServer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <functional>

#include <sys/socket.h>

// Runs the event loop as exec() would, deferred deletions included, until the condition holds
// or the time is up. A repeating timer wakes the loop to look at the clock.
inline bool waitUntil(const std::function<bool()> &condition, int milliseconds = 5000)
{
    QDeadlineTimer deadline(milliseconds);
    QTimer tick;
    tick.start(20);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Runs the event loop for a while, for checks that something does not happen.
inline void spin(int milliseconds)
{
    waitUntil([]() { return false; }, milliseconds);
}

// One frame as the client sent it, unmasked.
struct ClientFrame
{
    quint8 first = 0; // FIN, RSV and opcode
    bool masked = false;
    int headerLength = 0;
    QByteArray header;
    QByteArray key;
    QByteArray payload;

    bool fin() const { return first & 0x80; }
    int rsv() const { return (first >> 4) & 7; }
    int opcode() const { return first & 0x0f; }
};

// A server of the test's own on 127.0.0.1 that plays any script, above all the ones a
// well-behaved WebSocket server never would.
class ScriptedPeer : public QObject
{
public:
    // With a TLS configuration, over wss: the script plays on the decrypted bytes.
    explicit ScriptedPeer(const QSslConfiguration *tls = nullptr)
    {
        if (tls) {
            auto *server = new QSslServer(this);
            server->setSslConfiguration(*tls);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        m_server->listen(QHostAddress::LocalHost, 0);
        // A TLS connection is pending only once its handshake is done, after newConnection().
        const auto take = [this]() {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                m_connections.append(socket);
                m_received.append(QByteArray());
                const int index = int(m_connections.size()) - 1;
                // Paused, the byte the socket's buffer still takes stays there: taken, it would
                // make room for the next one, and the peer would go on reading a byte at a time.
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, index]() {
                    if (!(m_paused && socket == this->socket()))
                        m_received[index] += socket->readAll();
                });
            }
        };
        QObject::connect(m_server, &QTcpServer::newConnection, this, take);
        QObject::connect(m_server, &QTcpServer::pendingConnectionAvailable, this, take);
    }

    QUrl url(const QString &path = QStringLiteral("/sock")) const
    {
        const QString scheme
            = qobject_cast<QSslServer *>(m_server) ? QStringLiteral("wss") : QStringLiteral("ws");
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(scheme)
                        .arg(m_server->serverPort())
                        .arg(path));
    }
    quint16 port() const { return m_server->serverPort(); }
    int connectionCount() const { return int(m_connections.size()); }
    // The latest connection, or the one with the given index.
    QTcpSocket *socket(int index = -1) const
    {
        return m_connections.value(index < 0 ? m_connections.size() - 1 : index);
    }
    QByteArray &received(int index = -1)
    {
        return m_received[index < 0 ? m_received.size() - 1 : index];
    }

    bool waitForConnection(int count = 1, int milliseconds = 5000)
    {
        return waitUntil([&]() { return connectionCount() >= count; }, milliseconds);
    }

    // Waits for the opening handshake request on the latest connection and takes it out of the
    // received bytes.
    QByteArray waitForRequest(int milliseconds = 5000)
    {
        if (!waitForConnection(1, milliseconds))
            return QByteArray();
        if (!waitUntil([&]() { return received().contains("\r\n\r\n"); }, milliseconds))
            return QByteArray();
        const qsizetype end = received().indexOf("\r\n\r\n") + 4;
        const QByteArray request = received().left(end);
        received().remove(0, end);
        return request;
    }

    static QByteArray keyOf(const QByteArray &request)
    {
        for (const QByteArray &line : request.split('\n')) {
            if (line.startsWith("Sec-WebSocket-Key: "))
                return line.mid(19).trimmed();
        }
        return QByteArray();
    }
    static QByteArray acceptFor(const QByteArray &request)
    {
        return QCryptographicHash::hash(
            keyOf(request) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
            .toBase64();
    }
    static QByteArray switchingProtocols(const QByteArray &accept)
    {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: "
            + accept + "\r\n\r\n";
    }

    // Answers the latest request with a valid 101, followed by extra bytes in the same write.
    bool acceptHandshake(const QByteArray &after = QByteArray())
    {
        const QByteArray request = waitForRequest();
        if (request.isEmpty())
            return false;
        send(switchingProtocols(acceptFor(request)) + after);
        return true;
    }

    // Stops reading from the latest connection, so the kernel's buffers fill up, or goes on.
    void setReading(bool reading)
    {
        m_paused = !reading;
        socket()->setReadBufferSize(reading ? 0 : 1);
        if (reading)
            received() += socket()->readAll();
    }

    void send(const QByteArray &bytes, int index = -1)
    {
        QTcpSocket *target = socket(index);
        target->write(bytes);
        target->flush();
    }

    // Takes the next whole client frame from the latest connection. A connection that closes
    // first brings none: the wait ends at once and shows what had arrived.
    bool waitForFrame(ClientFrame *frame, int milliseconds = 5000, int index = -1)
    {
        QPointer<QTcpSocket> target = socket(index);
        bool closed = false;
        const bool taken = waitUntil(
            [&]() {
                if (takeFrame(received(index), frame))
                    return true;
                closed = !target || target->state() == QAbstractSocket::UnconnectedState;
                return closed;
            },
            milliseconds);
        if (taken && !closed)
            return true;
        qWarning("no whole client frame (%s); received %lld byte(s): %s",
            closed ? "the connection closed" : "time is up", qint64(received(index).size()),
            received(index).left(64).toHex(' ').constData());
        return false;
    }

    bool waitForDisconnect(int index = -1, int milliseconds = 5000)
    {
        QPointer<QTcpSocket> target = socket(index);
        return waitUntil(
            [&]() { return !target || target->state() == QAbstractSocket::UnconnectedState; },
            milliseconds);
    }

    static bool takeFrame(QByteArray &bytes, ClientFrame *frame)
    {
        if (bytes.size() < 2)
            return false;
        const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
        qsizetype at = 2;
        quint64 length = data[1] & 0x7f;
        if (length == 126) {
            if (bytes.size() < 4)
                return false;
            length = qFromBigEndian<quint16>(data + 2);
            at = 4;
        } else if (length == 127) {
            if (bytes.size() < 10)
                return false;
            length = qFromBigEndian<quint64>(data + 2);
            at = 10;
        }
        frame->first = data[0];
        frame->masked = data[1] & 0x80;
        if (frame->masked) {
            if (bytes.size() < at + 4)
                return false;
            frame->key = bytes.mid(at, 4);
            at += 4;
        } else {
            frame->key.clear();
        }
        if (quint64(bytes.size() - at) < length)
            return false;
        frame->headerLength = int(at);
        frame->header = bytes.left(at);
        frame->payload = bytes.mid(at, qsizetype(length));
        for (qsizetype i = 0; frame->masked && i < frame->payload.size(); ++i)
            frame->payload[i] = char(frame->payload[i] ^ frame->key[i % 4]);
        bytes.remove(0, at + qsizetype(length));
        return true;
    }

    // A frame as a server sends it: unmasked, with the shortest length form unless told.
    static QByteArray frame(quint8 first, const QByteArray &payload)
    {
        QByteArray bytes(1, char(first));
        if (payload.size() < 126) {
            bytes += char(payload.size());
        } else if (payload.size() <= 0xffff) {
            bytes += char(126);
            bytes += char(payload.size() >> 8);
            bytes += char(payload.size() & 0xff);
        } else {
            bytes += char(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes += char((quint64(payload.size()) >> shift) & 0xff);
        }
        return bytes + payload;
    }

private:
    QTcpServer *m_server = nullptr;
    QList<QTcpSocket *> m_connections;
    QList<QByteArray> m_received;
    bool m_paused = false;
};

// The client's own TCP socket, while it has one.
inline QTcpSocket *clientSocket(const WebSocket &socket)
{
    const QList<QTcpSocket *> sockets
        = socket.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    return sockets.size() == 1 ? sockets.first() : nullptr;
}

// Fixed, small kernel buffers between client and server: autotuning would otherwise let the
// kernel take more while a case runs, and it would take many MiB before the client's own bound
// is met.
inline bool fixKernelBuffers(const WebSocket &socket, QTcpSocket *peer)
{
    QTcpSocket *own = clientSocket(socket);
    const int size = 64 * 1024;
    return own && peer
        && ::setsockopt(int(own->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &size, sizeof size)
        == 0
        && ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &size, sizeof size)
        == 0;
}

// A ping whose payload starts with its number (little-endian, 8 bytes), filled up to size.
inline QByteArray numberedPing(qint64 number, int size)
{
    QByteArray payload(size, 'p');
    qToLittleEndian<qint64>(number, payload.data());
    return ScriptedPeer::frame(0x89, payload);
}

// The peer sends numbered pings while the client answers them, until the client stops reading
// because its unsent pongs passed its bound (the peer reads nothing meanwhile). Returns how many
// were sent, 0 if the client never stopped within the bytes and the time given.
inline int pingUntilReadPaused(ScriptedPeer &peer, const WebSocket &socket, int size,
    qint64 maxBytes = 64 << 20, int milliseconds = 20000)
{
    int sent = 0;
    const bool paused = waitUntil(
        [&]() {
            if (socket.isReadPaused())
                return true;
            // A few at a time, so the client sees the pause before the peer runs far ahead.
            if (qint64(sent) * size < maxBytes && peer.socket()->bytesToWrite() < 4 * size)
                peer.send(numberedPing(sent++, size));
            return false;
        },
        milliseconds);
    return paused ? sent : 0;
}

// Everything a WebSocket signals, in order, as text: "connected", "frame <kind> <size>",
// "disconnected <kind> <message>".
class SignalLog : public QObject
{
public:
    explicit SignalLog(WebSocket *socket)
    {
        QObject::connect(socket, &WebSocket::connected, this,
            [this]() { events.append(QStringLiteral("connected")); });
        QObject::connect(socket, &WebSocket::frameReceived, this,
            [this](WebSocket::PayloadType type, const QByteArray &data) {
                events.append(QStringLiteral("frame %1 %2").arg(type).arg(data.size()));
                frames.append({ type, data });
            });
        QObject::connect(socket, &WebSocket::disconnected, this,
            [this](WebSocket::Error error, const QString &message) {
                events.append(QStringLiteral("disconnected %1 %2").arg(error).arg(message));
                errors.append({ error, message });
            });
    }

    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &event : events)
            n += event.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // A disconnection ends a wait for anything else at once: nothing more arrives on that
    // connection.
    bool waitFor(const QString &prefix, int times = 1, int milliseconds = 5000)
    {
        const QString disconnected = QStringLiteral("disconnected");
        const bool awaitsEnd = prefix.startsWith(disconnected);
        const int endsBefore = count(disconnected);
        waitUntil(
            [&]() {
                return count(prefix) >= times || (!awaitsEnd && count(disconnected) > endsBefore);
            },
            milliseconds);
        if (count(prefix) >= times)
            return true;
        qWarning("waited for %d \"%s\" in vain; the socket signalled: %s", times,
            qPrintable(prefix), qPrintable(events.join(QStringLiteral(", "))));
        return false;
    }

    QStringList events;
    QList<QPair<WebSocket::PayloadType, QByteArray>> frames;
    QList<QPair<WebSocket::Error, QString>> errors;
};

// A client with the log of its signals and the peer it talks to (a ScriptedPeer, or a server of
// Qt's in a test of its own): where most cases start.
template <typename Peer> struct ClientOn
{
    template <typename... PeerArguments>
    explicit ClientOn(const PeerArguments &...arguments)
        : peer(arguments...)
    { }

    void open() { socket.open(WebSocketRequest(peer.url())); }
    bool openConnected(int milliseconds = 5000)
    {
        open();
        return signalLog.waitFor(QStringLiteral("connected"), 1, milliseconds);
    }

    // The scripted peer's side of an opening: it takes the given connection and accepts the
    // handshake, up to the client's "connected" signal for that connection.
    bool accept(int connection = 1)
    {
        if (!peer.waitForConnection(connection) || !peer.acceptHandshake()) {
            qWarning("the peer saw no handshake request on connection %d", connection);
            return false;
        }
        return signalLog.waitFor(QStringLiteral("connected"), connection);
    }
    bool openAccepted()
    {
        open();
        return accept();
    }

    Peer peer;
    WebSocket socket;
    SignalLog signalLog { &socket };
};

// Opens the client's connection with its unsent bytes bounded to `bound`, across small kernel
// buffers, to a peer that reads nothing from then on.
inline bool openToAPeerThatDoesNotRead(
    ClientOn<ScriptedPeer> &client, qint64 bound, int drainTimeoutMs)
{
    client.socket.setMaxUnsentBytes(bound);
    client.socket.setUnsentDrainTimeout(drainTimeoutMs);
    if (!client.openAccepted() || !fixKernelBuffers(client.socket, client.peer.socket()))
        return false;
    client.peer.setReading(false);
    return true;
}

#endif
