#ifndef WEBSOCKET_WEBSOCKET_H
#define WEBSOCKET_WEBSOCKET_H

#include "websocket/random.h"
#include "websocket/websocketreceivebuffer.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSharedDataPointer>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class QTcpSocket;
class WebSocketRequestData;

// Where a WebSocket connects: the endpoint's URL (scheme "ws" or "wss", host, port, path) and
// extra header lines for the opening handshake. Implicitly shared.
class WebSocketRequest
{
public:
    WebSocketRequest();
    explicit WebSocketRequest(const QUrl &url);
    WebSocketRequest(const WebSocketRequest &other);
    WebSocketRequest &operator=(const WebSocketRequest &other);
    ~WebSocketRequest();

    QUrl url() const;
    void setUrl(const QUrl &url);

    // Each a complete header field (name, colon, value) without line end.
    QStringList headerLines() const;
    void setHeaderLines(const QStringList &lines);

private:
    QSharedDataPointer<WebSocketRequestData> d;
};

// A client of the WebSocket protocol (RFC 6455, version 13) over TCP (ws) or TLS (wss):
// unfragmented text and binary frames, answers to the server's pings and keep-alive pings of its
// own. It never reconnects by itself; every end of a connection is reported once through
// disconnected(), and its owner decides what comes next.
class WebSocket : public QObject
{
    Q_OBJECT

public:
    enum Error {
        NoError = 0, // the owner called close()
        ProtocolError = 1, // the handshake response or a received frame broke the protocol
        SocketError = 2, // the TCP or TLS socket failed, or the server did not answer in time
        PingTimeout = 3, // no matching pong to a keep-alive ping
        ServiceUnavailable = 4, // the server answered the handshake with 503
    };
    Q_ENUM(Error)

    enum PayloadType { Binary = 0, Text = 1 };
    Q_ENUM(PayloadType)

    // How long connecting, the TLS handshake and the server's answer to the opening handshake
    // may take together. The same patience the keep-alive gives an open connection: a server
    // that accepts and then says nothing is dropped, and the owner's reconnection goes on.
    static constexpr int HandshakeTimeout = 10000;
    // The send and the receive buffer keep their allocation from frame to frame up to this
    // size; what an unusually large frame made them grow is given back once it is handled. A
    // received payload above it goes back to the kernel once its receivers have let go of it.
    static constexpr qsizetype KeptBufferSize = 256 * 1024;
    // What may wait in the socket for a server that does not read, before this connection stops
    // reading: every frame the server sends may cost a frame back (a ping its pong, a command
    // its response), so a server that sends and never reads would otherwise fill our memory.
    static constexpr qint64 DefaultMaxUnsentBytes = 1024 * 1024;
    // How long the unsent bytes may stay above the bound before the connection is given up: a
    // server that reads at all takes a few MiB in far less.
    static constexpr int UnsentDrainTimeout = 30000;

    explicit WebSocket(QObject *parent = nullptr);
    ~WebSocket() override;

    // Starts a connection; the outcome is signalled. A connection in progress or open is
    // dropped first, without a disconnected() signal for it.
    void open(const WebSocketRequest &request);
    // Sends one masked text frame if there is a connection; the caller checks isOpen().
    void sendText(const QByteArray &data);
    // Drops the connection at once; no close frame is sent.
    void close();
    void setPingEnabled(bool enabled);
    // Above this many unsent bytes the connection is not read until they drain; anything below
    // 1 gives the default.
    void setMaxUnsentBytes(qint64 bytes);
    qint64 maxUnsentBytes() const { return m_maxUnsentBytes; }
    // Tests shorten it; UnsentDrainTimeout unless set.
    void setUnsentDrainTimeout(int msecs) { m_drainTimer.setInterval(msecs); }

    bool isOpen() const { return m_open; }
    // Reading waits for the unsent bytes to drain below the bound.
    bool isReadPaused() const { return m_readPaused; }
    bool isPingEnabled() const { return m_pingEnabled; }
    // What the connection holds allocated for received bytes between reads.
    qsizetype receiveBufferCapacity() const { return m_receiveBuffer.capacity(); }

signals:
    void connected();
    void disconnected(WebSocket::Error error, QString message);
    void frameReceived(WebSocket::PayloadType payloadType, QByteArray data);

private slots:
    void socketStateChanged(QAbstractSocket::SocketState state);
    void socketEncrypted();
    void socketError(QAbstractSocket::SocketError error);
    void socketSSLErrors(QList<QSslError> errors);
    void socketReadyRead();
    void pingTimer();
    void pingTimeoutTimer();
    void handshakeTimer();

private:
    // Not a slot: the meta-object's members stay as they were.
    void socketBytesWritten();
    void sendHandshake();
    bool readPlain();
    qint64 readTls();
    void processHandshakeResponse();
    bool processFrame();
    void handlePong(const char *payload, int size);
    void sendFrame(quint8 opcode, const char *payload, qsizetype size);
    void writeFrame(const QByteArray &frame);
    bool writeToSocket(const char *data, qint64 size);
    // Not slots either, for the same reason.
    void unsentDrainTimer();
    qint64 unsentBytes() const;
    void checkUnsentBytes();
    void resumeReading();
    void resetBackPressure();
    void closeWithError(WebSocket::Error error, const QString &message);
    // After a failed allocation while receiving: the protocol error of the frame under way.
    void closeOutOfMemory();
    void releaseReceiveBuffer();
    void dropSocket(bool abortNow);

    bool m_open = false;
    WebSocketReceiveBuffer m_receiveBuffer;
    QTcpSocket *m_socket = nullptr;
    // The socket is a QSslSocket (scheme wss).
    bool m_tls = false;
    WebSocketRequest m_request;
    QByteArray m_handshakeKey;
    qint64 m_pingCounter = 1;
    QTimer m_pingTimer;
    QTimer m_pingTimeoutTimer;
    int m_pingInterval = 10000;
    int m_pingTimeout = 10000;
    bool m_pingEnabled = true;
    QTimer m_handshakeTimer;
    qint64 m_maxUnsentBytes = DefaultMaxUnsentBytes;
    QTimer m_drainTimer;
    bool m_readPaused = false;
    // A keep-alive ping went out while reading was paused, or its time-out was held: its pong
    // may be waiting unread in the kernel, so the time-out runs once reading resumes.
    bool m_pongTimeoutHeld = false;
    MaskingKeys m_maskingKeys;
    QByteArray m_sendBuffer;
    // What the kernel did not take of a big frame went to the socket's write buffer.
    bool m_trimWhenWritten = false;
};

#endif
