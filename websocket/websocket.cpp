#include "websocket/websocket.h"

#include "logging/logging.h"
#include "logging/ratelimit.h"
#include "websocket/random.h"
#include "websocket/websocketframe.h"
#include "websocket/websockethandshake.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUuid>
#include <QtEndian>

#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

class WebSocketRequestData : public QSharedData
{
public:
    QUrl url;
    QStringList headerLines;
};

WebSocketRequest::WebSocketRequest()
    : d(new WebSocketRequestData)
{ }

WebSocketRequest::WebSocketRequest(const QUrl &url)
    : d(new WebSocketRequestData)
{
    d->url = url;
}

WebSocketRequest::WebSocketRequest(const WebSocketRequest &other) = default;
WebSocketRequest &WebSocketRequest::operator=(const WebSocketRequest &other) = default;
WebSocketRequest::~WebSocketRequest() = default;

QUrl WebSocketRequest::url() const
{
    return d->url;
}

void WebSocketRequest::setUrl(const QUrl &url)
{
    d->url = url;
}

QStringList WebSocketRequest::headerLines() const
{
    return d->headerLines;
}

void WebSocketRequest::setHeaderLines(const QStringList &lines)
{
    d->headerLines = lines;
}

namespace {

// A plain connection reads into the receive buffer this much room at a time: a small frame
// takes one read(2), a large one few.
constexpr qsizetype ReadChunkSize = 64 * 1024;

// Gives the heap's free pages back to the kernel after a big block is freed. glibc keeps freed
// blocks below its mmap threshold in the heap, and raises that threshold to the size of every
// mapped block freed (up to 32 MiB on 64-bit systems): after one big frame, the next one's
// memory stayed resident once freed. The trim walks the whole heap, so it follows big blocks
// only.
void trimHeap()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace

WebSocket::WebSocket(QObject *parent)
    : QObject(parent)
{
    m_pingTimer.setSingleShot(true);
    m_pingTimeoutTimer.setSingleShot(true);
    m_handshakeTimer.setSingleShot(true);
    m_drainTimer.setSingleShot(true);
    connect(&m_pingTimer, &QTimer::timeout, this, &WebSocket::pingTimer);
    connect(&m_pingTimeoutTimer, &QTimer::timeout, this, &WebSocket::pingTimeoutTimer);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &WebSocket::handshakeTimer);
    connect(&m_drainTimer, &QTimer::timeout, this, &WebSocket::unsentDrainTimer);
    m_pingTimer.setInterval(m_pingInterval);
    m_pingTimeoutTimer.setInterval(m_pingTimeout);
    m_handshakeTimer.setInterval(HandshakeTimeout);
    m_drainTimer.setInterval(UnsentDrainTimeout);
    // Registered under the names Q_ENUM gives them, "WebSocket::Error" and
    // "WebSocket::PayloadType". Spelling the names out would make Qt parse and normalise them
    // on every construction, code that a process of ours otherwise never runs.
    qRegisterMetaType<WebSocket::Error>();
    qRegisterMetaType<WebSocket::PayloadType>();
}

WebSocket::~WebSocket()
{
    // The socket is a child and would be deleted by ~QObject, but by then this object is no
    // longer a WebSocket: signals it sends while closing must not reach the slots here.
    if (m_socket) {
        m_socket->disconnect(this);
        delete m_socket;
        m_socket = nullptr;
    }
}

void WebSocket::open(const WebSocketRequest &request)
{
    if (m_socket)
        dropSocket(true);
    // Nothing of an open connection may carry over: with the open flag left set the server's
    // answer would be read as frames, and a pending ping time-out would end the new connection.
    m_open = false;
    m_pingTimer.stop();
    m_pingTimeoutTimer.stop();
    resetBackPressure();
    releaseReceiveBuffer();
    m_handshakeKey.clear();
    m_request = request;

    const QUrl url = request.url();
    const QString host = url.host();
    const quint16 port = WebSocketHandshake::port(url);
    m_tls = url.scheme() == QLatin1String("wss");
    if (m_tls) {
        auto *socket = new QSslSocket(this);
        m_socket = socket;
        connect(socket, &QSslSocket::stateChanged, this, &WebSocket::socketStateChanged);
        connect(socket, &QSslSocket::encrypted, this, &WebSocket::socketEncrypted);
        connect(socket, &QSslSocket::errorOccurred, this, &WebSocket::socketError);
        connect(socket, &QSslSocket::sslErrors, this, &WebSocket::socketSSLErrors);
        connect(socket, &QSslSocket::readyRead, this, &WebSocket::socketReadyRead);
        connect(socket, &QSslSocket::bytesWritten, this, &WebSocket::socketBytesWritten);
        // What it encrypted waits in its own buffer until the network takes it.
        connect(socket, &QSslSocket::encryptedBytesWritten, this, &WebSocket::socketBytesWritten);
        m_handshakeTimer.start();
        socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite);
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::stateChanged, this, &WebSocket::socketStateChanged);
        connect(m_socket, &QTcpSocket::errorOccurred, this, &WebSocket::socketError);
        connect(m_socket, &QTcpSocket::readyRead, this, &WebSocket::socketReadyRead);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &WebSocket::socketBytesWritten);
        m_handshakeTimer.start();
        // Unbuffered: socketReadyRead() reads the kernel's bytes itself (see readPlain()).
        m_socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
}

void WebSocket::sendText(const QByteArray &data)
{
    sendFrame(WebSocketOpcode::Text, data.constData(), data.size());
}

void WebSocket::close()
{
    if (m_socket)
        dropSocket(true);
    m_open = false;
    releaseReceiveBuffer();
    m_pingTimer.stop();
    m_pingTimeoutTimer.stop();
    m_handshakeTimer.stop();
    resetBackPressure();
    emit disconnected(NoError, QStringLiteral("disconnect called"));
}

void WebSocket::setPingEnabled(bool enabled)
{
    if (enabled == m_pingEnabled)
        return;
    if (!enabled) {
        m_pingTimer.stop();
        m_pingTimeoutTimer.stop();
        m_pongTimeoutHeld = false;
    } else if (m_open) {
        m_pingTimer.start();
    }
    m_pingEnabled = enabled;
}

void WebSocket::socketStateChanged(QAbstractSocket::SocketState state)
{
    if (state != QAbstractSocket::ConnectedState)
        return;
    // Every frame is small and goes out on its own, answered or not; Nagle's algorithm could
    // only hold one back until the previous one is acknowledged. SO_KEEPALIVE stays off: the
    // pings find a dead peer within seconds, and with pings switched off the owner has chosen
    // not to have idle connections probed.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A TLS connection sends its request once encrypted, not when TCP is up.
    if (!m_tls)
        sendHandshake();
}

void WebSocket::socketEncrypted()
{
    sendHandshake();
}

void WebSocket::socketError(QAbstractSocket::SocketError)
{
    const LogEvent event; // with the line of the close that follows
    CDEBUG_LIMITED(LogKind::CloudConnection, Info) << "socketError";
    closeWithError(SocketError, QStringLiteral("socket error"));
}

void WebSocket::socketSSLErrors(QList<QSslError>)
{
    // Deliberately not ignored: the socket aborts its handshake and reports the failure through
    // errorOccurred(), which ends the connection in socketError().
}

void WebSocket::socketReadyRead()
{
    QTcpSocket *const socket = m_socket;
    // Paused, the bytes wait in the kernel. A plain socket that is not read switches its
    // notifier off on its second notice, so the loop does not spin meanwhile.
    if (!socket || m_readPaused)
        return;
    bool ended = false;
    try {
        for (;;) {
            qint64 got = 0;
            if (m_tls)
                got = readTls();
            else
                ended = !readPlain();
            if (!m_open)
                processHandshakeResponse();
            // Frames read already wait in the buffer too once the unsent bytes pass the bound:
            // each may add a frame of its size to them.
            while (m_open && !m_readPaused && !m_receiveBuffer.isEmpty()) {
                if (!processFrame())
                    break;
            }
            // A TLS socket holds what it decrypted and does not signal it again: what waited
            // behind a big frame is read now. A plain one signals again while the kernel holds
            // bytes.
            if (got <= 0 || socket != m_socket || m_readPaused || socket->bytesAvailable() <= 0)
                break;
        }
    } catch (const std::bad_alloc &) {
        // A frame up to the size limit may still not fit in the memory left. Thrown through the
        // event loop, that would end the process; dropped as a frame that broke the rules, it
        // ends this connection only, and the owner connects again.
        if (socket == m_socket)
            closeOutOfMemory();
        else
            CDEBUG(::Error) << "no memory for a received frame of a connection already ended";
        return;
    }
    if (m_receiveBuffer.shrink(KeptBufferSize))
        trimHeap();
    if (socket != m_socket)
        return;
    // The frames that came before the end are handled first, as they would be had the socket
    // reported the end itself; unless one of them already ended or replaced this connection.
    if (ended) {
        socketError(socket->error());
        return;
    }
    // A receiver of ours that ran the event loop (a modal wait, say) let the socket see more
    // bytes inside its own readyRead(), which it does not emit again; the second such notice
    // switched its notifier off for good. A read of nothing makes it listen again, without a
    // system call, and what waits is reported on the next pass. Not while paused: resuming
    // does that.
    if (!m_tls && !m_readPaused) {
        char none;
        socket->read(&none, 0);
    }
}

// The socket's write buffer frees what a big frame left in it once the peer has taken it all.
void WebSocket::socketBytesWritten()
{
    if (!m_socket)
        return;
    if (m_readPaused && unsentBytes() <= m_maxUnsentBytes)
        resumeReading();
    const qint64 unsent = m_socket->bytesToWrite();
    if (!m_trimWhenWritten || unsent > 0)
        return;
    m_trimWhenWritten = false;
    trimHeap();
}

// Reads what the kernel holds for a plain connection into the receive buffer. The socket is
// unbuffered: its own read-ahead asks the kernel how much there is (an ioctl) before every
// read and copies the bytes once more, where a small frame needs a single read(2). Returns
// false once the connection has ended (closed by the peer or failed); an unbuffered socket
// does not signal that itself. Stops after KeptBufferSize bytes, so that a peer that never
// stops sending cannot keep the event loop here: the socket's notifier calls again. Stops too
// when a big frame is complete, which must be taken before anything behind it is read.
bool WebSocket::readPlain()
{
    qsizetype total = 0;
    for (;;) {
        qsizetype room = 0;
        char *const to = m_receiveBuffer.prepareRead(ReadChunkSize, &room);
        if (room == 0)
            return true;
        const qint64 got = m_socket->read(to, room);
        m_receiveBuffer.finishRead(got);
        if (got < 0)
            return false;
        total += got;
        if (got < room || total >= KeptBufferSize)
            return true;
        // A full read may have taken the last bytes before the peer's end. Reading on would
        // meet the end now, and the socket would be unconnected while the frames just read are
        // handled, so that a pong or an answer to them could no longer go out. The end waits
        // for the next turn, as a buffered socket would report it.
        if (m_socket->bytesAvailable() <= 0)
            return true;
    }
}

// Reads what a TLS socket holds, decrypted, into the receive buffer: one read's room at a time,
// so that a big frame fills its own allocation. Returns the bytes read.
qint64 WebSocket::readTls()
{
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0)
        return 0;
    qsizetype room = 0;
    char *const to = m_receiveBuffer.prepareRead(ReadChunkSize, &room);
    const qint64 got = room > 0 ? m_socket->read(to, qMin<qint64>(room, available)) : 0;
    m_receiveBuffer.finishRead(got);
    return got;
}

void WebSocket::pingTimer()
{
    if (!m_socket || !m_open)
        return;
    char payload[8];
    qToLittleEndian<qint64>(m_pingCounter, payload);
    ++m_pingCounter;
    sendFrame(WebSocketOpcode::Ping, payload, sizeof payload);
    // A write the socket fails ends the connection inside sendFrame(); a time-out started
    // after that would end it once more.
    if (!m_open)
        return;
    if (m_readPaused)
        m_pongTimeoutHeld = true;
    else
        m_pingTimeoutTimer.start();
}

void WebSocket::pingTimeoutTimer()
{
    closeWithError(PingTimeout, QStringLiteral("ping timed out"));
}

void WebSocket::handshakeTimer()
{
    closeWithError(
        SocketError, QStringLiteral("no open connection within %1 ms").arg(HandshakeTimeout));
}

void WebSocket::sendHandshake()
{
    if (!m_socket)
        return;
    m_handshakeKey = QUuid::createUuid().toRfc4122();
    m_socket->write(
        WebSocketHandshake::request(m_request.url(), m_request.headerLines(), m_handshakeKey));
    m_socket->flush();
}

void WebSocket::processHandshakeResponse()
{
    const WebSocketHandshake::Verdict verdict
        = WebSocketHandshake::evaluate(m_receiveBuffer.bytes(), m_handshakeKey);
    switch (verdict.outcome) {
    case WebSocketHandshake::Verdict::NeedMoreData:
        return;
    case WebSocketHandshake::Verdict::Accepted:
        // Everything that belongs to the new state is in place before connected() goes out: a
        // receiver may close or reopen from inside it.
        m_open = true;
        m_handshakeTimer.stop();
        m_receiveBuffer.startFrames(verdict.headerLength);
        if (m_pingEnabled)
            m_pingTimer.start();
        emit connected();
        return;
    case WebSocketHandshake::Verdict::ServiceUnavailable:
        closeWithError(ServiceUnavailable, verdict.message);
        return;
    case WebSocketHandshake::Verdict::Rejected:
        closeWithError(ProtocolError, verdict.message);
        return;
    }
}

bool WebSocket::processFrame()
{
    // The payload is taken out with the frame before anything is emitted: a receiver may close
    // or reopen, which empties the buffer under us.
    QByteArray payload;
    const WebSocketFrameReader::Frame frame = m_receiveBuffer.takeFrame(&payload);
    if (frame.status == WebSocketFrameReader::Broken) {
        closeWithError(ProtocolError, frame.error);
        return false;
    }
    if (frame.status == WebSocketFrameReader::NeedMoreData)
        return false;

    switch (frame.opcode) {
    case WebSocketOpcode::Text:
        emit frameReceived(Text, payload);
        break;
    case WebSocketOpcode::Binary:
        emit frameReceived(Binary, payload);
        break;
    case WebSocketOpcode::Ping:
        sendFrame(WebSocketOpcode::Pong, payload.constData(), payload.size());
        break;
    case WebSocketOpcode::Pong:
        handlePong(payload.constData(), payload.size());
        break;
    default:
        // Close frames and unknown opcodes: the server ends a connection by closing TCP.
        break;
    }
    // Unless a receiver kept it, the payload is freed here.
    if (payload.capacity() > KeptBufferSize) {
        payload = QByteArray();
        trimHeap();
    }
    return true;
}

void WebSocket::handlePong(const char *payload, int size)
{
    if (size != 8) {
        closeWithError(ProtocolError, QStringLiteral("pong has invalid content length"));
        return;
    }
    // Only the answer to the last ping counts; an older one says nothing about now.
    if (qFromLittleEndian<qint64>(payload) != m_pingCounter - 1)
        return;
    m_pingTimeoutTimer.stop();
    if (m_pingEnabled)
        m_pingTimer.start();
}

void WebSocket::sendFrame(quint8 opcode, const char *payload, qsizetype size)
{
    if (!m_socket)
        return;
    quint8 key[4];
    m_maskingKeys.next(key);
    WebSocketFrameWriter::clientFrame(&m_sendBuffer, opcode, payload, size, key);
    writeFrame(m_sendBuffer);
    // The buffer is kept for the next frame, unless an unusually large one made it large.
    if (m_sendBuffer.capacity() > KeptBufferSize) {
        m_sendBuffer = QByteArray();
        trimHeap();
    }
    checkUnsentBytes();
}

void WebSocket::setMaxUnsentBytes(qint64 bytes)
{
    m_maxUnsentBytes = bytes > 0 ? bytes : DefaultMaxUnsentBytes;
}

// Back-pressure on a server that sends and does not read: past the bound, what it sends waits
// in the kernel until it has taken enough of ours. The pings go on; a pong that cannot be read
// is no sign of a dead server, so the ping time-out waits for reading to resume, and the drain
// time-out judges the server meanwhile.
void WebSocket::checkUnsentBytes()
{
    if (!m_socket || !m_open || m_readPaused || unsentBytes() <= m_maxUnsentBytes)
        return;
    m_readPaused = true;
    m_drainTimer.start();
    if (m_pingTimeoutTimer.isActive()) {
        m_pingTimeoutTimer.stop();
        m_pongTimeoutHeld = true;
    }
    // A TLS socket reads and decrypts on its own; bounded, it leaves the rest in the kernel too.
    if (m_tls)
        m_socket->setReadBufferSize(ReadChunkSize);
}

qint64 WebSocket::unsentBytes() const
{
    if (!m_socket)
        return 0;
    // A TLS socket counts only what it has yet to encrypt.
    const qint64 encrypted
        = m_tls ? static_cast<const QSslSocket *>(m_socket)->encryptedBytesToWrite() : 0;
    return m_socket->bytesToWrite() + encrypted;
}

void WebSocket::resumeReading()
{
    m_readPaused = false;
    m_drainTimer.stop();
    if (std::exchange(m_pongTimeoutHeld, false))
        m_pingTimeoutTimer.start();
    if (m_tls)
        m_socket->setReadBufferSize(0);
    // From the event loop: this runs inside a write, possibly one made while a frame is being
    // handled. What waits in the buffer or the kernel is taken there, as on a notice.
    QMetaObject::invokeMethod(
        this,
        [this, socket = QPointer<QTcpSocket>(m_socket)]() {
            if (socket && socket == m_socket)
                socketReadyRead();
        },
        Qt::QueuedConnection);
}

void WebSocket::resetBackPressure()
{
    m_readPaused = false;
    m_pongTimeoutHeld = false;
    m_drainTimer.stop();
}

void WebSocket::unsentDrainTimer()
{
    closeWithError(SocketError,
        QStringLiteral("more than %1 bytes stayed unsent for %2 ms: the server does not read")
            .arg(m_maxUnsentBytes)
            .arg(m_drainTimer.interval()));
}

// The whole frame in one write. On a plain TCP socket with nothing of ours still queued in it,
// the frame goes straight to the kernel with one send(2): QTcpSocket's own write path switches
// its write notifier on and off for every frame, two wake-ups of the event loop that cost more
// than the frame itself. What the kernel does not take at once, and every frame over TLS, goes
// through the socket as usual, which also reports any error.
void WebSocket::writeFrame(const QByteArray &frame)
{
    qsizetype sent = 0;
    if (m_socket->state() == QAbstractSocket::ConnectedState && m_socket->bytesToWrite() == 0
        && !m_tls) {
        const ssize_t written = ::send(int(m_socket->socketDescriptor()), frame.constData(),
            size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0)
            sent = written;
    }
    if (sent == frame.size())
        return;
    if (!writeToSocket(frame.constData() + sent, frame.size() - sent))
        return;
    if (frame.size() - sent > KeptBufferSize)
        m_trimWhenWritten = true;
    // Out now rather than on the next pass of the event loop: a request-and-answer peer would
    // otherwise wait a loop pass for every frame.
    m_socket->flush();
}

// Writes through the socket, and ends the connection if the socket fails the write. A buffered
// socket reports that through errorOccurred(); the unbuffered plain one only returns -1, having
// closed its descriptor already, and would otherwise stay connected in name with nothing left
// to report the end (the peer's reset, after it had closed, say).
bool WebSocket::writeToSocket(const char *data, qint64 size)
{
    if (m_socket->write(data, size) >= 0 || m_tls)
        return true;
    socketError(m_socket->error());
    return false;
}

void WebSocket::closeOutOfMemory()
{
    QString message = QStringLiteral("no memory for the handshake response");
    if (m_open) {
        // The frame under way is the one at the front, unless it was handled already (a pong
        // that did not fit).
        const WebSocketFrameReader::Frame frame
            = WebSocketFrameReader::read(m_receiveBuffer.bytes());
        message = QStringLiteral("no memory for a received frame");
        if (frame.headerLength > 0)
            message += QStringLiteral(" of %1 bytes").arg(frame.payloadLength);
    }
    // Given back first: the log line and the owner's reconnection need memory too.
    releaseReceiveBuffer();
    closeWithError(ProtocolError, message);
}

void WebSocket::releaseReceiveBuffer()
{
    const bool big = m_receiveBuffer.capacity() > KeptBufferSize;
    m_receiveBuffer.clear();
    if (big)
        trimHeap();
}

void WebSocket::closeWithError(WebSocket::Error error, const QString &message)
{
    // The message may quote the peer: the reason phrase of its handshake response.
    CDEBUG_LIMITED(LogKind::CloudConnection, ::Error)
        << "websocket disconnected, message:" + escapeControlBytes(message.toUtf8());
    m_pingTimer.stop();
    m_pingTimeoutTimer.stop();
    m_handshakeTimer.stop();
    resetBackPressure();
    m_open = false;
    if (m_socket)
        dropSocket(false);
    releaseReceiveBuffer();
    m_handshakeKey.clear();
    emit disconnected(error, message);
}

// Detaches the socket from this object and leaves its deletion to the event loop: every caller
// may run inside one of the socket's own signals (an error, or a frame whose receiver closes or
// reopens), where deleting it at once would pull it from under its caller. The owner's close
// and reopen end the connection at once all the same; QAbstractSocket allows that from inside
// its signals.
void WebSocket::dropSocket(bool abortNow)
{
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    if (abortNow)
        socket->abort();
    socket->deleteLater();
}
