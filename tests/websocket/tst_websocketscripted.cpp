#include "tests/addressspace.h"
#include "tests/logcapture.h"
#include "tests/ownsession.h"
#include "tests/websocket/websocketpeer.h"
#include "websocket/random.h"
#include "websocket/websocket.h"
#include "websocket/websocketframe.h"

#include <QtTest>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// The WebSocket client against a scripted TCP peer: the handshake and frames a well-behaved
// server never sends, byte for byte.
class tst_WebSocketScripted : public QObject
{
    Q_OBJECT

private slots:
    // First: a later test's signal spies would register the types themselves.
    void metaTypesRegisteredByName();
    void handshakeRequestBytes();
    void handshakeResponse_data();
    void handshakeResponse();
    void controlBytesOfTheReasonEscapedInTheLog();
    void handshakeResponseInPieces();
    void frameInTheSameReadAsThe101();
    void receivedFrames_data();
    void receivedFrames();
    void frameOverManyReads();
    void serverPingAnsweredWithMaskedPong();
    void sentTextFrames_data();
    void sentTextFrames();
    void maskingKeysDifferAcrossRefills();
    void maskingKeysFromTheGeneratorWhenUrandomFails();
    void framesKeepTheirOrderWhenTheKernelTakesPart();
    void serverClosingTcpEndsWithSocketError_data();
    void serverClosingTcpEndsWithSocketError();
    void pongLostWhenTheEndCameWithAFullRead_data();
    void pongLostWhenTheEndCameWithAFullRead();
    void failedSendToAClosedPeerLeftTheConnectionHanging();
    void connectionRefused();
    void silentServerTimesOut();
    void closeFromTheOwner();
    void openWhileOpenStartsAFreshHandshake();
    void closeFromAFrameReceiverDropsTheRestOfTheRead();
    void reopenFromAFrameReceiver();
    void frameReceiverRunningTheEventLoopLeftTheSocketDeaf();
    void bigFrameAgainstTheMemoryLeft_data();
    void bigFrameAgainstTheMemoryLeft();
    void pongsToAServerThatNeverReadsGrewWithoutBound();
    void readingResumesOnceTheServerTakesItsBytes_data();
    void readingResumesOnceTheServerTakesItsBytes();
};

namespace {

// What closeWithError writes: one Error line with one text.
bool hasDisconnectLine(const LogCapture &log, const QString &message)
{
    const QByteArray expected = "websocket disconnected, message:" + message.toUtf8() + ' ';
    for (const LogCapture::Line &line : LogCapture::lines()) {
        if (line.priority == (LOG_USER | LOG_ERR) && logBody(line.text) == expected
            && line.text.contains("websocket.cpp"))
            return true;
    }
    Q_UNUSED(log);
    return false;
}

// Waits until the peer's end and exactly the given number of bytes before it sit in the
// client's kernel buffer, so that its event loop meets all of them in one turn.
bool waitForEndQueuedAtClient(const WebSocket &socket, int bytes)
{
    const QList<QTcpSocket *> sockets
        = socket.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    if (sockets.size() != 1)
        return false;
    pollfd ended { int(sockets.first()->socketDescriptor()), POLLRDHUP, 0 };
    int queued = -1;
    for (int i = 0; i < 50; ++i) {
        ended.revents = 0;
        if (::poll(&ended, 1, 100) == 1 && (ended.revents & POLLRDHUP) != 0
            && ::ioctl(ended.fd, FIONREAD, &queued) == 0 && queued == bytes)
            return true;
    }
    qWarning("%d byte(s) and the end expected at the client, %d there", bytes, queued);
    return false;
}

// The bound on unsent bytes in the back-pressure cases, small so that little has to pass.
constexpr qint64 UnsentBound = 64 * 1024;
// Big enough to pass the kernel's buffers in a few hundred pings.
constexpr int BigPing = 32 * 1024;

qint64 unreadAtClient(const WebSocket &socket)
{
    QTcpSocket *own = clientSocket(socket);
    int queued = -1;
    return own && ::ioctl(int(own->socketDescriptor()), FIONREAD, &queued) == 0 ? queued : -1;
}

} // namespace

// Owners may carry the two kinds through queued connections and look them up by name.
void tst_WebSocketScripted::metaTypesRegisteredByName()
{
    WebSocket socket;
    QCOMPARE(QMetaType::fromName("WebSocket::Error"), QMetaType::fromType<WebSocket::Error>());
    QCOMPARE(QMetaType::fromName("WebSocket::PayloadType"),
        QMetaType::fromType<WebSocket::PayloadType>());
}

void tst_WebSocketScripted::handshakeRequestBytes()
{
    ScriptedPeer peer;
    WebSocket socket;
    WebSocketRequest request(peer.url());
    request.setHeaderLines({ QStringLiteral("Origin: test"), QStringLiteral("X-Extra: 1") });
    socket.open(request);

    const QByteArray received = peer.waitForRequest();
    const QByteArray key = ScriptedPeer::keyOf(received);
    QCOMPARE(key.size(), 24);
    QCOMPARE(QByteArray::fromBase64(key).size(), 16);
    const QByteArray expected
        = "GET /sock HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(peer.port())
        + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: "
        + key + "\r\nOrigin: test\r\nX-Extra: 1\r\n\r\n";
    QCOMPARE(received, expected);
}

void tst_WebSocketScripted::handshakeResponse_data()
{
    QTest::addColumn<QByteArray>("response"); // "%ACCEPT%" becomes the right accept value
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");

    const QByteArray head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
    QTest::newRow("valid 101") << head + "Sec-WebSocket-Accept: %ACCEPT%\r\n\r\n"
                               << true << 0 << QString();
    QTest::newRow("field names in other letter case")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept: %ACCEPT%\r\n\r\n")
        << true << 0 << QString();
    QTest::newRow("wrong accept value")
        << head + "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
        << false << int(WebSocket::ProtocolError) << "invalid Sec-WebSocket-Accept value";
    QTest::newRow("accept value only in other letter case")
        << head + "Sec-WebSocket-Accept: %accept%\r\n\r\n"
        << false << int(WebSocket::ProtocolError) << "invalid Sec-WebSocket-Accept value";
    QTest::newRow("no accept value")
        << head + "\r\n"
        << false << int(WebSocket::ProtocolError) << "invalid Sec-WebSocket-Accept value";
    QTest::newRow("503 Busy") << QByteArray("HTTP/1.1 503 Busy\r\n\r\n") << false
                              << int(WebSocket::ServiceUnavailable)
                              << "service not available; reason=Busy";
    QTest::newRow("404 Not Found")
        << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << false
        << int(WebSocket::ProtocolError)
        << "server answered with response code 404reason:Not Found";
    QTest::newRow("not HTTP") << QByteArray("220 smtp ready\r\n\r\n") << false
                              << int(WebSocket::ProtocolError) << "invalid handshake response";
    QTest::newRow("header line without a colon")
        << head + "Sec-WebSocket-Accept %ACCEPT%\r\n\r\n"
        << false << int(WebSocket::ProtocolError) << "invalid handshake response";
    QTest::newRow("header block that never ends")
        << head + QByteArray(20000, 'x') << false << int(WebSocket::ProtocolError)
        << "handshake response header exceeds 16384 bytes";
}

void tst_WebSocketScripted::handshakeResponse()
{
    QFETCH(QByteArray, response);
    QFETCH(bool, opens);
    QFETCH(int, error);
    QFETCH(QString, message);

    LogCapture log;
    ClientOn<ScriptedPeer> client;
    client.open();

    const QByteArray accept = ScriptedPeer::acceptFor(client.peer.waitForRequest());
    QVERIFY(!accept.isEmpty());
    QByteArray swapped = accept;
    for (char &c : swapped)
        c = QChar::isLower(c) ? char(QChar::toUpper(c)) : char(QChar::toLower(c));
    client.peer.send(response.replace("%ACCEPT%", accept).replace("%accept%", swapped));

    if (opens) {
        QVERIFY(client.signalLog.waitFor("connected"));
        QVERIFY(client.socket.isOpen());
        QCOMPARE(client.signalLog.events, QStringList { "connected" });
        return;
    }
    QVERIFY(client.signalLog.waitFor("disconnected"));
    QCOMPARE(client.signalLog.events,
        QStringList { QStringLiteral("disconnected %1 %2").arg(error).arg(message) });
    QVERIFY(!client.socket.isOpen());
    QVERIFY(hasDisconnectLine(log, message));
    // The socket is gone: the peer sees the connection end, and nothing it does afterwards
    // reaches the client any more.
    QVERIFY(client.peer.waitForDisconnect());
    spin(100);
    QCOMPARE(client.signalLog.events.size(), 1);
}

// The reason phrase is the peer's text: quoted raw, its escape sequences would act on the
// terminal of whoever reads the log. The signal still carries it as received.
void tst_WebSocketScripted::controlBytesOfTheReasonEscapedInTheLog()
{
    LogCapture log;
    ClientOn<ScriptedPeer> client;
    client.open();
    QVERIFY(!client.peer.waitForRequest().isEmpty());
    client.peer.send("HTTP/1.1 503 \x1b[2J\x07\x7f\tBusy\r\n\r\n");

    QVERIFY(client.signalLog.waitFor("disconnected"));
    QCOMPARE(client.signalLog.events,
        QStringList { QStringLiteral("disconnected %1 service not available; "
                                     "reason=\x1b[2J\x07\x7f\tBusy")
                          .arg(int(WebSocket::ServiceUnavailable)) });
    QVERIFY(hasDisconnectLine(
        log, QStringLiteral("service not available; reason=\\x1b[2J\\x07\\x7f\\x09Busy")));
}

void tst_WebSocketScripted::handshakeResponseInPieces()
{
    ClientOn<ScriptedPeer> client;
    client.open();

    const QByteArray response
        = ScriptedPeer::switchingProtocols(ScriptedPeer::acceptFor(client.peer.waitForRequest()));
    // Pieces that end inside the status line, inside a field name, and between CR and LF of
    // the final blank line.
    const QList<qsizetype> cuts = { 5, 40, response.size() - 1 };
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        client.peer.send(response.mid(from, cut - from));
        from = cut;
        spin(50);
        QVERIFY(client.signalLog.events.isEmpty());
    }
    client.peer.send(response.mid(from));
    QVERIFY(client.signalLog.waitFor("connected"));
    QVERIFY(client.socket.isOpen());
}

void tst_WebSocketScripted::frameInTheSameReadAsThe101()
{
    ClientOn<ScriptedPeer> client;
    client.open();
    QVERIFY(client.peer.acceptHandshake(ScriptedPeer::frame(0x81, "hello")));

    QVERIFY(client.signalLog.waitFor("frame"));
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "frame 1 5" }));
    QCOMPARE(client.signalLog.frames.first().second, QByteArray("hello"));
}

void tst_WebSocketScripted::receivedFrames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("frames"); // "<kind> <payload>"
    QTest::addColumn<QString>("message"); // empty: the connection stays open

    const auto f = &ScriptedPeer::frame;
    const QByteArray ping = QByteArray::fromHex("0100000000000000");
    QTest::newRow("two frames in one read")
        << f(0x81, "one") + f(0x82, "two") << QStringList { "1 one", "0 two" } << QString();
    QTest::newRow("16-bit length below 126")
        << QByteArray::fromHex("817e0005") + "hello" << QStringList { "1 hello" } << QString();
    QTest::newRow("close frame consumed without effect")
        << f(0x88, QByteArray::fromHex("03e8")) + f(0x81, "after") << QStringList { "1 after" }
        << QString();
    QTest::newRow("unknown opcode dropped")
        << f(0x83, "x") + f(0x81, "y") << QStringList { "1 y" } << QString();
    QTest::newRow("pong of 8 bytes with an unknown number ignored")
        << f(0x8a, ping) + f(0x81, "z") << QStringList { "1 z" } << QString();
    QTest::newRow("pong of 7 bytes")
        << f(0x8a, ping.left(7)) << QStringList() << "pong has invalid content length";
    QTest::newRow("FIN 0") << f(0x01, "part") << QStringList()
                           << "fragmented frames are currently not supported";
    QTest::newRow("MASK 1") << QByteArray::fromHex("818100000000") + "a" << QStringList()
                            << "server data must not be masked";
    QTest::newRow("64-bit length with upper half set") << QByteArray::fromHex(
        "817f0000000100000000") << QStringList() << "received frame is much too large";
    QTest::newRow("64-bit length 20971521") << QByteArray::fromHex("827f0000000001400001")
                                            << QStringList() << "received far to large frame";
    QTest::newRow("frames before a broken one are delivered")
        << f(0x81, "ok") + f(0x01, "part") + f(0x81, "never") << QStringList { "1 ok" }
        << "fragmented frames are currently not supported";
}

void tst_WebSocketScripted::receivedFrames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, frames);
    QFETCH(QString, message);

    LogCapture log;
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());
    client.peer.send(bytes);

    if (message.isEmpty()) {
        QVERIFY(client.signalLog.waitFor("frame", int(frames.size())));
        spin(100);
        QVERIFY(client.socket.isOpen());
        QCOMPARE(client.signalLog.count("disconnected"), 0);
    } else {
        QVERIFY(client.signalLog.waitFor("disconnected"));
        QCOMPARE(client.signalLog.errors.first(), qMakePair(WebSocket::ProtocolError, message));
        QVERIFY(hasDisconnectLine(log, message));
        QVERIFY(client.peer.waitForDisconnect());
    }
    QStringList seen;
    for (const auto &frame : client.signalLog.frames)
        seen << QStringLiteral("%1 %2").arg(frame.first).arg(QString::fromLatin1(frame.second));
    QCOMPARE(seen, frames);
}

void tst_WebSocketScripted::frameOverManyReads()
{
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    // The largest frame accepted, its header a byte at a time, then its payload in pieces.
    QByteArray payload(20971520, Qt::Uninitialized);
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char('a' + i % 26);
    const QByteArray bytes = ScriptedPeer::frame(0x82, payload);
    for (int i = 0; i < 10; ++i) {
        client.peer.send(bytes.mid(i, 1));
        spin(10);
    }
    QVERIFY(client.signalLog.frames.isEmpty());
    for (qsizetype at = 10; at < bytes.size(); at += 1 << 20)
        client.peer.send(bytes.mid(at, 1 << 20));

    QVERIFY(client.signalLog.waitFor("frame", 1, 20000));
    QCOMPARE(client.signalLog.frames.size(), 1);
    QCOMPARE(client.signalLog.frames.first().first, WebSocket::Binary);
    QVERIFY(client.signalLog.frames.first().second == payload);
    QVERIFY(client.socket.isOpen());
}

void tst_WebSocketScripted::serverPingAnsweredWithMaskedPong()
{
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    client.peer.send(ScriptedPeer::frame(0x89, "abc"));
    ClientFrame pong;
    QVERIFY(client.peer.waitForFrame(&pong));
    QCOMPARE(pong.first, quint8(0x8a));
    QVERIFY(pong.masked);
    QCOMPARE(pong.headerLength, 6);
    QCOMPARE(pong.payload, QByteArray("abc"));
    QVERIFY(client.signalLog.frames.isEmpty());
}

void tst_WebSocketScripted::sentTextFrames_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("headerLength");
    QTest::addColumn<QByteArray>("lengthBytes");

    QTest::newRow("empty") << 0 << 6 << QByteArray::fromHex("80");
    QTest::newRow("125 bytes") << 125 << 6 << QByteArray::fromHex("fd");
    QTest::newRow("126 bytes") << 126 << 8 << QByteArray::fromHex("fe007e");
    QTest::newRow("65535 bytes") << 65535 << 8 << QByteArray::fromHex("feffff");
    QTest::newRow("65536 bytes") << 65536 << 14 << QByteArray::fromHex("ff0000000000010000");
}

void tst_WebSocketScripted::sentTextFrames()
{
    QFETCH(int, size);
    QFETCH(int, headerLength);
    QFETCH(QByteArray, lengthBytes);

    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    QByteArray text(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        text[i] = char(i % 251);
    client.socket.sendText(text);
    client.socket.sendText(text);

    ClientFrame first;
    ClientFrame second;
    QVERIFY(client.peer.waitForFrame(&first));
    QVERIFY(client.peer.waitForFrame(&second));
    QCOMPARE(first.first, quint8(0x81));
    QCOMPARE(first.headerLength, headerLength);
    QCOMPARE(first.header.mid(1, lengthBytes.size()).toHex(), lengthBytes.toHex());
    QVERIFY(first.masked);
    QCOMPARE(first.payload, text);
    QCOMPARE(second.payload, text);
    // Every frame has a key of its own (equal by chance once in 2^32).
    QVERIFY(first.key != second.key);
}

void tst_WebSocketScripted::maskingKeysDifferAcrossRefills()
{
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    // A supply of kernel random bytes holds 1024 keys; these frames take keys from three.
    const int supply = 1024;
    const int frames = 2 * supply + 64;
    for (int i = 0; i < frames; ++i)
        client.socket.sendText(QByteArray());
    QList<QByteArray> keys;
    ClientFrame frame;
    for (int i = 0; i < frames; ++i) {
        QVERIFY(client.peer.waitForFrame(&frame));
        keys.append(frame.key);
    }
    // No key comes back: not among the frames around it (a refill that hands out a used key
    // again), nor at the same place of an earlier supply (a refill that brings back the same
    // bytes). Two keys agree by chance once in 2^32, about once in 200000 runs here.
    QStringList repeated;
    for (int i = 0; i < frames; ++i) {
        for (int back = 1; back <= 8 && back <= i; ++back) {
            if (keys.at(i) == keys.at(i - back))
                repeated << QStringLiteral("%1 = %2").arg(i).arg(i - back);
        }
        if (i >= supply && keys.at(i) == keys.at(i - supply))
            repeated << QStringLiteral("%1 = %2").arg(i).arg(i - supply);
    }
    QCOMPARE(repeated, QStringList());
}

// Without the kernel's random bytes (no descriptor left to open them), every key comes from the
// process's seeded generator, a fresh one per frame, and the kernel's supply is tried again for
// the next frame.
void tst_WebSocketScripted::maskingKeysFromTheGeneratorWhenUrandomFails()
{
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    const quint32 seed = 4711;
    QRandomGenerator expected(seed);
    QList<QByteArray> fallbackKeys;
    for (int frame = 0; frame < 3; ++frame) {
        QByteArray key;
        for (int i = 0; i < 4; ++i)
            key += char(expected.generate() & 0xff);
        fallbackKeys << key;
    }
    QByteArray nextFromGenerator;
    for (int i = 0; i < 4; ++i)
        nextFromGenerator += char(expected.generate() & 0xff);

    rlimit limit {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The lowest free descriptor number becomes the limit, so that no open can succeed.
    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit none = limit;
    none.rlim_cur = rlim_t(lowestFree);
    seedRandom(seed);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    for (int frame = 0; frame < 3; ++frame)
        client.socket.sendText("fallback");
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    client.socket.sendText("kernel");

    QList<QByteArray> keys;
    ClientFrame frame;
    for (int i = 0; i < 4; ++i) {
        QVERIFY(client.peer.waitForFrame(&frame));
        QCOMPARE(frame.payload, QByteArray(i < 3 ? "fallback" : "kernel"));
        keys << frame.key;
    }
    QCOMPARE(keys.mid(0, 3), fallbackKeys);
    // Once the kernel's bytes can be read again they cover the generator's (equal by chance
    // once in 2^32).
    QVERIFY(keys.at(3) != nextFromGenerator);
}

void tst_WebSocketScripted::framesKeepTheirOrderWhenTheKernelTakesPart()
{
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    // The peer reads nothing yet, so the kernel takes only the start of the large frame and the
    // client's socket keeps the rest. The peer then reads a little on its own, without the
    // client's event loop running, so the kernel has room again while the rest still waits:
    // the small frame must go behind it, not past it.
    QByteArray large(16 << 20, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i % 253);
    client.peer.setReading(false);
    client.socket.sendText(large);
    client.peer.setReading(true);
    for (int i = 0; i < 100 && client.peer.received().size() < (1 << 20); ++i)
        client.peer.socket()->waitForReadyRead(100);
    QVERIFY(client.peer.received().size() >= (1 << 20));
    client.socket.sendText("small");

    ClientFrame first;
    ClientFrame second;
    QVERIFY(client.peer.waitForFrame(&first, 20000));
    QVERIFY(client.peer.waitForFrame(&second));
    QVERIFY(first.payload == large);
    QCOMPARE(second.payload, QByteArray("small"));
}

void tst_WebSocketScripted::serverClosingTcpEndsWithSocketError_data()
{
    QTest::addColumn<int>("payloadSize");

    QTest::newRow("short last frame") << 4;
    // 4 header bytes and the payload fill the client's read of 64 KiB exactly, with the end
    // right behind them: the frame must still come first.
    QTest::newRow("last frame filling a whole read") << 65532;
}

void tst_WebSocketScripted::serverClosingTcpEndsWithSocketError()
{
    QFETCH(int, payloadSize);
    LogCapture log;
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    QTcpSocket *const peer = client.peer.socket();
    const QByteArray frame = ScriptedPeer::frame(0x81, QByteArray(payloadSize, 'x'));
    peer->write(frame);
    for (int i = 0; i < 50 && peer->bytesToWrite() > 0; ++i)
        peer->waitForBytesWritten(100);
    peer->disconnectFromHost();
    // Everything, and the end, waits at the client before its event loop sees any of it.
    QVERIFY(waitForEndQueuedAtClient(client.socket, int(frame.size())));

    QVERIFY(client.signalLog.waitFor("disconnected"));
    QCOMPARE(client.signalLog.events,
        (QStringList {
            "connected", QString("frame 1 %1").arg(payloadSize), "disconnected 2 socket error" }));

    const QList<QByteArray> bodies = { logBody(LogCapture::lines().value(0).text),
        logBody(LogCapture::lines().value(1).text) };
    QCOMPARE(bodies,
        (QList<QByteArray> { "socketError ", "websocket disconnected, message:socket error " }));
    QCOMPARE(LogCapture::lines().value(0).priority, LOG_USER | LOG_INFO);
    QCOMPARE(LogCapture::lines().value(1).priority, LOG_USER | LOG_ERR);
}

void tst_WebSocketScripted::pongLostWhenTheEndCameWithAFullRead_data()
{
    QTest::addColumn<int>("total");

    // The server's frames, a ping last, fill the client's reads of 64 KiB exactly, or run past
    // the most it reads in one turn (256 KiB).
    QTest::newRow("one full read") << 64 * 1024;
    QTest::newRow("two full reads") << 128 * 1024;
    QTest::newRow("the most of one turn") << 256 * 1024;
    QTest::newRow("more than one turn") << 256 * 1024 + 4000;
}

// Regression: when the frames before the server's half-close filled the client's reads exactly,
// the read that met the end came in the same turn and left the socket unconnected before the
// frames were handled, so the pong to the ping among them never went out.
void tst_WebSocketScripted::pongLostWhenTheEndCameWithAFullRead()
{
    QFETCH(int, total);
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    const QByteArray ping = ScriptedPeer::frame(0x89, "abc");
    // Header of 4 bytes up to 65535 payload bytes, 10 beyond.
    const int fillerPayload
        = total - int(ping.size()) - (total - ping.size() - 4 <= 0xffff ? 4 : 10);
    const QByteArray bytes = ScriptedPeer::frame(0x82, QByteArray(fillerPayload, 'f')) + ping;
    QCOMPARE(bytes.size(), total);
    QTcpSocket *const peer = client.peer.socket();
    // Room for all of it at the client while its event loop does not run.
    const QList<QTcpSocket *> sockets
        = client.socket.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(sockets.size(), 1);
    const int room = 4 << 20;
    QCOMPARE(::setsockopt(int(sockets.first()->socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE,
                 &room, sizeof room),
        0);
    peer->write(bytes);
    for (int i = 0; i < 50 && peer->bytesToWrite() > 0; ++i)
        peer->waitForBytesWritten(100);
    // The server stops sending but still reads.
    QCOMPARE(::shutdown(int(peer->socketDescriptor()), SHUT_WR), 0);
    QVERIFY(waitForEndQueuedAtClient(client.socket, total));

    ClientFrame pong;
    QVERIFY(client.peer.waitForFrame(&pong));
    QCOMPARE(pong.opcode(), 0xa);
    QCOMPARE(pong.payload, QByteArray("abc"));
    QVERIFY(client.signalLog.waitFor("disconnected"));
    QCOMPARE(client.signalLog.events,
        (QStringList { "connected", QString("frame 0 %1").arg(fillerPayload),
            "disconnected 2 socket error" }));
}

// Regression: a frame sent after the server had closed met its reset; the socket's failed write
// closed the descriptor without a signal, so the connection stayed open in name, deaf to the
// end and writing to a descriptor number that could belong to someone else by then.
void tst_WebSocketScripted::failedSendToAClosedPeerLeftTheConnectionHanging()
{
    LogCapture log;
    ClientOn<ScriptedPeer> client;
    // An owner that answers every frame at once.
    connect(&client.socket, &WebSocket::frameReceived, &client.socket,
        [&client]() { client.socket.sendText("answer"); });
    QVERIFY(client.openAccepted());

    const QByteArray frames = ScriptedPeer::frame(0x81, "one") + ScriptedPeer::frame(0x81, "two")
        + ScriptedPeer::frame(0x81, "three");
    client.peer.send(frames);
    client.peer.socket()->disconnectFromHost();
    QVERIFY(waitForEndQueuedAtClient(client.socket, int(frames.size())));

    QVERIFY(client.signalLog.waitFor("disconnected", 1, 3000));
    spin(100);
    QCOMPARE(client.signalLog.count("disconnected"), 1);
    QCOMPARE(client.signalLog.events.last(), QString("disconnected 2 socket error"));
    QVERIFY(hasDisconnectLine(log, QStringLiteral("socket error")));
    QVERIFY(!client.socket.isOpen());
}

void tst_WebSocketScripted::connectionRefused()
{
    quint16 port;
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    WebSocket socket;
    SignalLog signalLog(&socket);
    socket.open(WebSocketRequest(QUrl(QStringLiteral("ws://127.0.0.1:%1/sock").arg(port))));
    QVERIFY(signalLog.waitFor("disconnected"));
    QCOMPARE(signalLog.events, QStringList { "disconnected 2 socket error" });
}

void tst_WebSocketScripted::silentServerTimesOut()
{
    ClientOn<ScriptedPeer> client;
    QElapsedTimer elapsed;
    elapsed.start();
    client.open();
    QVERIFY(!client.peer.waitForRequest().isEmpty());

    QVERIFY(client.signalLog.waitFor("disconnected", 1, WebSocket::HandshakeTimeout + 5000));
    // Qt's coarse timers may fire up to 5 % early.
    QVERIFY(elapsed.elapsed() >= WebSocket::HandshakeTimeout * 95 / 100 - 50);
    QCOMPARE(client.signalLog.events,
        QStringList { "disconnected 2 no open connection within 10000 ms" });
    QVERIFY(client.peer.waitForDisconnect());
}

void tst_WebSocketScripted::closeFromTheOwner()
{
    LogCapture log;
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    client.socket.close();
    QCOMPARE(
        client.signalLog.events, (QStringList { "connected", "disconnected 0 disconnect called" }));
    QVERIFY(!client.socket.isOpen());
    QVERIFY(client.peer.waitForDisconnect());
    // No close frame goes out and nothing is logged.
    QCOMPARE(client.peer.received(), QByteArray());
    QVERIFY(LogCapture::lines().isEmpty());
    client.peer.send(ScriptedPeer::frame(0x81, "late"));
    spin(100);
    QCOMPARE(client.signalLog.events.size(), 2);
}

void tst_WebSocketScripted::openWhileOpenStartsAFreshHandshake()
{
    ClientOn<ScriptedPeer> client;
    client.open();
    const QByteArray firstRequest = client.peer.waitForRequest();
    client.peer.send(ScriptedPeer::switchingProtocols(ScriptedPeer::acceptFor(firstRequest)));
    QVERIFY(client.signalLog.waitFor("connected"));

    client.open();
    QVERIFY(!client.socket.isOpen());
    QVERIFY(client.peer.waitForConnection(2));
    const QByteArray secondRequest = client.peer.waitForRequest();
    QVERIFY(ScriptedPeer::keyOf(secondRequest) != ScriptedPeer::keyOf(firstRequest));
    QVERIFY(client.peer.waitForDisconnect(0));
    // An answer on the old connection is not seen; the new one opens.
    client.peer.send(ScriptedPeer::frame(0x81, "old"), 0);
    client.peer.send(ScriptedPeer::switchingProtocols(ScriptedPeer::acceptFor(secondRequest)));
    QVERIFY(client.signalLog.waitFor("connected", 2));
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "connected" }));
}

void tst_WebSocketScripted::closeFromAFrameReceiverDropsTheRestOfTheRead()
{
    ClientOn<ScriptedPeer> client;
    connect(&client.socket, &WebSocket::frameReceived, &client.socket,
        [&client]() { client.socket.close(); });
    QVERIFY(client.openAccepted());

    client.peer.send(ScriptedPeer::frame(0x81, "one") + ScriptedPeer::frame(0x81, "two"));
    QVERIFY(client.signalLog.waitFor("disconnected"));
    QVERIFY(client.peer.waitForDisconnect());
    QCOMPARE(client.signalLog.events,
        (QStringList { "connected", "frame 1 3", "disconnected 0 disconnect called" }));
}

void tst_WebSocketScripted::reopenFromAFrameReceiver()
{
    ClientOn<ScriptedPeer> client;
    const WebSocketRequest request(client.peer.url());
    connect(&client.socket, &WebSocket::frameReceived, &client.socket,
        [&client, request]() { client.socket.open(request); });
    client.socket.open(request);
    QVERIFY(client.accept());

    client.peer.send(ScriptedPeer::frame(0x81, "one") + ScriptedPeer::frame(0x81, "two"));
    QVERIFY(client.accept(2));
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "frame 1 3", "connected" }));
}

// Regression: a frame receiver that ran the event loop while more bytes came let the socket
// notice them inside its own readyRead(); it reported them neither then nor later, and the
// connection heard nothing more.
void tst_WebSocketScripted::frameReceiverRunningTheEventLoopLeftTheSocketDeaf()
{
    ClientOn<ScriptedPeer> client;
    bool waited = false;
    connect(&client.socket, &WebSocket::frameReceived, &client.socket, [&client, &waited]() {
        if (waited)
            return;
        waited = true;
        client.peer.send(ScriptedPeer::frame(0x81, "two"));
        spin(100);
    });
    QVERIFY(client.openAccepted());

    client.peer.send(ScriptedPeer::frame(0x81, "one"));
    QVERIFY(client.signalLog.waitFor("frame", 2, 2000));
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "frame 1 3", "frame 1 3" }));
}

void tst_WebSocketScripted::bigFrameAgainstTheMemoryLeft_data()
{
    QTest::addColumn<int>("growth"); // in MiB above what the client has once up
    QTest::addColumn<QStringList>("events");

    const QString frame = QStringLiteral("frame 0 %1").arg(MaxReceivedPayloadSize);
    // The connection ends as for a frame that broke the rules, and the client connects again
    // and goes on.
    QTest::newRow("no room for the frame")
        << 10
        << QStringList { "connected",
               "disconnected 1 no memory for a received frame of 20971520 bytes", "connected",
               "frame 1 5" };
    // Regression: the payload was copied out of the receive buffer, whose allocation had grown
    // past the frame's size, so a frame that fitted once was refused.
    QTest::newRow("room for the frame once")
        << 32 << QStringList { "connected", frame, "frame 1 5" };
}

// A frame of the largest size allowed against the memory left. In a process of its own, which
// running out of memory ended before.
void tst_WebSocketScripted::bigFrameAgainstTheMemoryLeft()
{
    SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_CAPPED();
    QFETCH(int, growth);
    QFETCH(QStringList, events);
    ScriptedPeer peer;
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    letAllocationsFail(environment);
    environment.insert(
        QStringLiteral("TESTCLIENT_ADDRESS_SPACE_GROWTH_MIB"), QString::number(growth));
    client.setProcessEnvironment(environment);
    useOwnSession(client);
    client.start(QStringLiteral(WEBSOCKET_TESTCLIENT_PATH), { peer.url().toString() });
    const auto stop = qScopeGuard([&client] {
        client.kill();
        client.waitForFinished(5000);
    });
    QStringList seen;
    QByteArray log;
    const auto waitForEvents = [&client, &seen, &log](int count) {
        waitUntil(
            [&]() {
                while (client.canReadLine())
                    seen << QString::fromUtf8(client.readLine().trimmed());
                return seen.size() >= count || client.state() == QProcess::NotRunning;
            },
            10000);
        log += client.readAllStandardError();
        if (seen.size() >= count)
            return true;
        qWarning(
            "the client's events: %s\nits log:\n%s", qPrintable(seen.join(", ")), log.constData());
        return false;
    };

    QVERIFY(peer.acceptHandshake());
    QVERIFY(waitForEvents(1));
    peer.send(ScriptedPeer::frame(0x82, QByteArray(int(MaxReceivedPayloadSize), 'x')));
    QVERIFY(waitForEvents(2));
    const bool ended = seen.last().startsWith(QStringLiteral("disconnected"));
    if (ended) {
        QVERIFY(peer.waitForConnection(2));
        QVERIFY(peer.acceptHandshake());
        QVERIFY(waitForEvents(3));
    }
    peer.send(ScriptedPeer::frame(0x81, "hello"));
    QVERIFY(waitForEvents(int(events.size())));
    QCOMPARE(seen, events);
    QCOMPARE(log.count("websocket disconnected, message:"), ended ? 1 : 0);
}

// Regression: every ping of a server that never read got its pong, and the pongs waited in memory
// until the connection ended.
void tst_WebSocketScripted::pongsToAServerThatNeverReadsGrewWithoutBound()
{
    LogCapture log;
    ClientOn<ScriptedPeer> client;
    QVERIFY(openToAPeerThatDoesNotRead(client, UnsentBound, 1000));
    QElapsedTimer paused;
    QVERIFY(pingUntilReadPaused(client.peer, client.socket, BigPing) > 0);
    paused.start();

    // What waits to be sent is the bound and the one pong that passed it; what the server
    // sends next waits in the kernel, unanswered.
    QTcpSocket *own = clientSocket(client.socket);
    QVERIFY(own);
    const qint64 unsent = own->bytesToWrite();
    QVERIFY2(unsent > UnsentBound && unsent <= UnsentBound + BigPing + 14,
        QByteArray::number(unsent).constData());
    client.peer.send(numberedPing(-1, BigPing) + ScriptedPeer::frame(0x81, "command"));
    QVERIFY(waitUntil([&]() { return unreadAtClient(client.socket) > BigPing; }, 2000));
    QCOMPARE(own->bytesToWrite(), unsent);
    QVERIFY(client.socket.isReadPaused());
    QCOMPARE(client.signalLog.events, QStringList { "connected" });

    QVERIFY(client.signalLog.waitFor("disconnected", 1, 5000));
    QVERIFY(paused.elapsed() >= 1000 * 95 / 100);
    const QString message = QStringLiteral(
        "more than 65536 bytes stayed unsent for 1000 ms: the server does not read");
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "disconnected 2 " + message }));
    QVERIFY(hasDisconnectLine(log, message));
    QCOMPARE(log.lines().size(), 1);
    QVERIFY(!client.socket.isReadPaused());
    // A peer that does not read would not notice.
    client.peer.setReading(true);
    QVERIFY(client.peer.waitForDisconnect());
}

void tst_WebSocketScripted::readingResumesOnceTheServerTakesItsBytes_data()
{
    QTest::addColumn<bool>("byResponse"); // or by pongs

    QTest::newRow("pongs passed the bound") << false;
    QTest::newRow("a big response passed the bound") << true;
}

// Nothing is lost to the pause: every ping is answered in order, and what waited in the kernel
// arrives once the server reads again, before the drain time-out.
void tst_WebSocketScripted::readingResumesOnceTheServerTakesItsBytes()
{
    QFETCH(bool, byResponse);
    ClientOn<ScriptedPeer> client;
    QVERIFY(openToAPeerThatDoesNotRead(client, UnsentBound, 1500));

    int pings = 0;
    QByteArray response;
    if (byResponse) {
        response = QByteArray(1 << 20, 'r');
        client.socket.sendText(response);
        QVERIFY(client.socket.isReadPaused());
    } else {
        pings = pingUntilReadPaused(client.peer, client.socket, BigPing);
        QVERIFY(pings > 0);
    }
    // Behind whatever the client has not read yet.
    client.peer.send(numberedPing(pings, 8) + ScriptedPeer::frame(0x81, "command"));
    ++pings;
    spin(200);
    QCOMPARE(client.signalLog.events, QStringList { "connected" });

    client.peer.setReading(true);
    ClientFrame frame;
    if (byResponse) {
        QVERIFY(client.peer.waitForFrame(&frame, 20000));
        QVERIFY(frame.payload == response);
    }
    for (int i = 0; i < pings; ++i) {
        QVERIFY(client.peer.waitForFrame(&frame, 10000));
        QCOMPARE(frame.opcode(), 0xa);
        QCOMPARE(qFromLittleEndian<qint64>(frame.payload.constData()), qint64(i));
    }
    QVERIFY(client.signalLog.waitFor("frame"));
    QVERIFY(!client.socket.isReadPaused());
    // The drain time-out stopped with the pause.
    spin(1700);
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "frame 1 7" }));
    QVERIFY(client.peer.received().isEmpty());
}

QTEST_GUILESS_MAIN(tst_WebSocketScripted)
#include "tst_websocketscripted.moc"
