#include "tests/logcapture.h"
#include "tests/websocket/websocketpeer.h"
#include "websocket/websocket.h"

#include <QtTest>

#include <poll.h>
#include <sys/socket.h>

// The keep-alive cycle against a scripted peer, on the real 10-second timers: these tests take
// about a minute, so they have an executable of their own that runs beside the others.
class tst_WebSocketKeepAlive : public QObject
{
    Q_OBJECT

private slots:
    void pingCycleAcrossAReconnection();
    void switchingPingsOnAndOff();
    void failedPingEndedTheConnectionTwice();
    void pingTimeoutWaitsWhileReadingIsPaused_data();
    void pingTimeoutWaitsWhileReadingIsPaused();
};

namespace {

// The first ping comes one interval after the handshake; coarse timers may fire 5 % early.
constexpr int PingWait = 10000 * 105 / 100 + 2000;

QByteArray pingNumber(qint64 number)
{
    char bytes[8];
    qToLittleEndian<qint64>(number, bytes);
    return QByteArray(bytes, 8);
}

} // namespace

void tst_WebSocketKeepAlive::pingCycleAcrossAReconnection()
{
    LogCapture log;
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    // The first ping after construction carries the number 1, masked like every client frame.
    QElapsedTimer elapsed;
    elapsed.start();
    ClientFrame ping;
    QVERIFY(client.peer.waitForFrame(&ping, PingWait));
    QVERIFY(elapsed.elapsed() >= 9000);
    QCOMPARE(ping.first, quint8(0x89));
    QVERIFY(ping.masked);
    QCOMPARE(ping.headerLength, 6);
    QCOMPARE(ping.payload.toHex(), QByteArray("0100000000000000"));

    // The matching pong stops the time-out and starts the next interval.
    client.peer.send(ScriptedPeer::frame(0x8a, ping.payload));
    QVERIFY(client.peer.waitForFrame(&ping, PingWait));
    QCOMPARE(ping.payload, pingNumber(2));

    // A pong with an older number is ignored: the time-out still ends the connection.
    elapsed.restart();
    client.peer.send(ScriptedPeer::frame(0x8a, pingNumber(1)));
    QVERIFY(client.signalLog.waitFor("disconnected", 1, PingWait));
    QVERIFY(elapsed.elapsed() >= 9000);
    QCOMPARE(
        client.signalLog.events, (QStringList { "connected", "disconnected 3 ping timed out" }));
    QVERIFY(log.contains("websocket disconnected, message:ping timed out"));
    QVERIFY(client.peer.waitForDisconnect());

    // After a reconnection the numbers go on.
    client.open();
    QVERIFY(client.accept(2));
    QVERIFY(client.peer.waitForFrame(&ping, PingWait));
    QCOMPARE(ping.payload, pingNumber(3));

    // close while the ping awaits its pong: no time-out follows.
    client.socket.close();
    spin(PingWait);
    QCOMPARE(client.signalLog.events,
        (QStringList { "connected", "disconnected 3 ping timed out", "connected",
            "disconnected 0 disconnect called" }));
}

void tst_WebSocketKeepAlive::switchingPingsOnAndOff()
{
    ScriptedPeer peer;
    WebSocket silent;
    WebSocket enabledLater;
    SignalLog silentLog(&silent);
    SignalLog laterLog(&enabledLater);
    silent.setPingEnabled(false);
    enabledLater.setPingEnabled(false);

    silent.open(WebSocketRequest(peer.url()));
    QVERIFY(peer.acceptHandshake());
    QVERIFY(silentLog.waitFor("connected"));
    enabledLater.open(WebSocketRequest(peer.url()));
    QVERIFY(peer.waitForConnection(2));
    QVERIFY(peer.acceptHandshake());
    QVERIFY(laterLog.waitFor("connected"));

    // Switched on while open, the ping timer starts.
    enabledLater.setPingEnabled(true);
    ClientFrame ping;
    QVERIFY(peer.waitForFrame(&ping, PingWait, 1));
    QCOMPARE(ping.opcode(), 9);
    QCOMPARE(ping.payload, pingNumber(1));
    // Switched off while a ping awaits its pong, no time-out follows.
    enabledLater.setPingEnabled(false);
    spin(PingWait);

    QVERIFY(peer.received(0).isEmpty());
    QVERIFY(peer.received(1).isEmpty());
    QCOMPARE(silentLog.events, QStringList { "connected" });
    QCOMPARE(laterLog.events, QStringList { "connected" });
}

// Regression: a ping whose write failed ended the connection at once, and its time-out, started
// after the write, ended it a second time ten seconds later.
void tst_WebSocketKeepAlive::failedPingEndedTheConnectionTwice()
{
    ClientOn<ScriptedPeer> client;
    QVERIFY(client.openAccepted());

    // The server resets the connection; the reset reaches the client before its event loop
    // does, and the ping is due in that very pass.
    QTcpSocket *const peer = client.peer.socket();
    const linger reset { 1, 0 };
    QCOMPARE(
        ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset),
        0);
    peer->abort();
    const QList<QTcpSocket *> sockets
        = client.socket.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(sockets.size(), 1);
    pollfd ended { int(sockets.first()->socketDescriptor()), 0, 0 };
    QCOMPARE(::poll(&ended, 1, 5000), 1);
    QVERIFY(QMetaObject::invokeMethod(&client.socket, "pingTimer", Qt::DirectConnection));
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "disconnected 2 socket error" }));

    spin(PingWait);
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "disconnected 2 socket error" }));
}

void tst_WebSocketKeepAlive::pingTimeoutWaitsWhileReadingIsPaused_data()
{
    QTest::addColumn<bool>("pingFirst");
    QTest::newRow("ping sent before the pause") << true;
    QTest::newRow("ping sent while paused") << false;
}

// While the unsent bytes keep the client from reading, a pong may wait unread in the kernel: the
// ping's time-out runs only once reading resumes, and then in full.
void tst_WebSocketKeepAlive::pingTimeoutWaitsWhileReadingIsPaused()
{
    QFETCH(bool, pingFirst);
    ClientOn<ScriptedPeer> client;
    QVERIFY(openToAPeerThatDoesNotRead(client, 64 * 1024, 10 * PingWait));
    const auto ping = [&client] {
        QMetaObject::invokeMethod(&client.socket, "pingTimer", Qt::DirectConnection);
    };
    if (pingFirst)
        ping();
    const int size = 32 * 1024;
    const int sent = pingUntilReadPaused(client.peer, client.socket, size);
    QVERIFY(sent > 0);
    if (!pingFirst)
        ping();
    // The kernel may take a little more of the client's bytes now and then; what it reads
    // then pauses it again at once.
    for (int i = 0; i < 32; ++i)
        client.peer.send(numberedPing(sent + i, size));

    spin(PingWait);
    QCOMPARE(client.signalLog.events, QStringList { "connected" });
    client.peer.setReading(true);
    QVERIFY(waitUntil([&client] { return !client.socket.isReadPaused(); }));
    QElapsedTimer resumed;
    resumed.start();
    QVERIFY(client.signalLog.waitFor("disconnected", 1, PingWait));
    QVERIFY(resumed.elapsed() >= 9000);
    QCOMPARE(
        client.signalLog.events, (QStringList { "connected", "disconnected 3 ping timed out" }));
}

QTEST_GUILESS_MAIN(tst_WebSocketKeepAlive)
#include "tst_websocketkeepalive.moc"
