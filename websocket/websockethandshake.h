#ifndef WEBSOCKET_WEBSOCKETHANDSHAKE_H
#define WEBSOCKET_WEBSOCKETHANDSHAKE_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// The client's side of the opening handshake of RFC 6455 section 4, on bytes alone.
class WebSocketHandshake
{
public:
    // The largest response header block accepted, closing blank line included. A server's 101
    // answer is a few hundred bytes; the bound keeps a server that never ends its header from
    // making the client buffer without limit.
    static constexpr int MaxResponseHeaderSize = 16384;

    // The port to connect to: the URL's own, else the default of RFC 6455 section 3 (80 for ws,
    // 443 for wss).
    static quint16 port(const QUrl &url);

    // The GET request that asks the server to switch to the WebSocket protocol. key is the 16
    // raw bytes of Sec-WebSocket-Key.
    static QByteArray request(
        const QUrl &url, const QStringList &headerLines, const QByteArray &key);

    // The Sec-WebSocket-Accept value a server must answer to the Base64 key text (RFC 6455
    // section 4.2.2): Base64 of SHA-1 over the key text and the protocol's GUID.
    static QByteArray acceptValue(const QByteArray &keyBase64);

    struct Verdict
    {
        enum Outcome {
            NeedMoreData, // the header block has not ended yet
            Accepted, // 101 with the right accept value: the connection is open
            Rejected, // anything else; message says why
            ServiceUnavailable, // 503: the server is there but will not serve now
        };
        Outcome outcome = NeedMoreData;
        // Accepted: the bytes of the header block, to be dropped from the front of the buffer;
        // what follows them are frames.
        int headerLength = 0;
        QString message;
    };

    // Judges the bytes received so far against the key sent (16 raw bytes).
    static Verdict evaluate(const QByteArray &received, const QByteArray &key);
};

#endif
