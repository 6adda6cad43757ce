#include "websocket/websockethandshake.h"

#include "websocket/httpresponseheader.h"

#include <QCryptographicHash>

namespace {

// RFC 6455 section 1.3: the GUID a server appends to the key before hashing.
const char AcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

quint16 WebSocketHandshake::port(const QUrl &url)
{
    return quint16(url.port(url.scheme() == QLatin1String("wss") ? 443 : 80));
}

QByteArray WebSocketHandshake::request(
    const QUrl &url, const QStringList &headerLines, const QByteArray &key)
{
    // An empty path would make the request line "GET  HTTP/1.1"; RFC 6455 section 3 names "/"
    // for it. The path goes out percent-encoded, so a blank in it cannot split the request line.
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";

    // QUrl gives an IPv6 address without its brackets, but Host needs them (RFC 7230 section
    // 5.4, RFC 3986 section 3.2.2) or its colons run into the port's.
    QByteArray host = url.host().toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';

    QByteArray text;
    text.reserve(256);
    text += "GET " + path + " HTTP/1.1\r\n";
    text += "Host: " + host + ':' + QByteArray::number(port(url)) + "\r\n";
    text += "Connection: Upgrade\r\n";
    text += "Upgrade: websocket\r\n";
    text += "Sec-WebSocket-Version: 13\r\n";
    text += "Sec-WebSocket-Key: " + key.toBase64() + "\r\n";
    for (const QString &line : headerLines)
        text += line.toLatin1() + "\r\n";
    text += "\r\n";
    return text;
}

QByteArray WebSocketHandshake::acceptValue(const QByteArray &keyBase64)
{
    return QCryptographicHash::hash(keyBase64 + AcceptGuid, QCryptographicHash::Sha1).toBase64();
}

WebSocketHandshake::Verdict WebSocketHandshake::evaluate(
    const QByteArray &received, const QByteArray &key)
{
    Verdict verdict;
    const qsizetype end = received.indexOf("\r\n\r\n");
    const qsizetype headerLength = end < 0 ? -1 : end + 4;
    if (headerLength > MaxResponseHeaderSize
        || (headerLength < 0 && received.size() > MaxResponseHeaderSize)) {
        verdict.outcome = Verdict::Rejected;
        verdict.message = QStringLiteral("handshake response header exceeds %1 bytes")
                              .arg(MaxResponseHeaderSize);
        return verdict;
    }
    if (headerLength < 0)
        return verdict;

    // The header is text of one byte per character that ends at a NUL byte, should one come.
    QByteArray block = received.left(headerLength);
    const qsizetype nul = block.indexOf('\0');
    if (nul >= 0)
        block.truncate(nul);

    HttpResponseHeader header;
    if (!header.parse(block)) {
        verdict.outcome = Verdict::Rejected;
        verdict.message = QStringLiteral("invalid handshake response");
        return verdict;
    }

    switch (header.statusCode()) {
    case 101:
        // Byte for byte: Base64 is case-sensitive, so a value that differs only in letter case
        // is a different digest.
        if (header.value("Sec-WebSocket-Accept") != acceptValue(key.toBase64())) {
            verdict.outcome = Verdict::Rejected;
            verdict.message = QStringLiteral("invalid Sec-WebSocket-Accept value");
            return verdict;
        }
        verdict.outcome = Verdict::Accepted;
        verdict.headerLength = int(headerLength);
        return verdict;
    case 503:
        verdict.outcome = Verdict::ServiceUnavailable;
        verdict.message = QStringLiteral("service not available; reason=")
            + QString::fromLatin1(header.reasonPhrase());
        return verdict;
    default:
        verdict.outcome = Verdict::Rejected;
        verdict.message = QStringLiteral("server answered with response code ")
            + QString::number(header.statusCode()) + QStringLiteral("reason:")
            + QString::fromLatin1(header.reasonPhrase());
        return verdict;
    }
}
