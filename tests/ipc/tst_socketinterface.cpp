/*
 * Exercises SocketInterface, the client side of the IPC framework, against two kinds of peer: a
 * real service process started per test by ServiceProcess, and a RawPeer that listens on a local
 * socket and lets the test read and write exact bytes. The helpers in the anonymous namespace
 * build replies and String16 values byte by byte and filter captured log lines by priority.
 * Receiver's slots stand in for objects bound to remote signals and record each delivery as text.
 * One busy table lives for the whole run, while each test function gets a fresh temporary folder
 * for socket and port files, and its service is stopped in cleanup.
 */
#include "ipc/socket.h"
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tests/hexbytes.h"
#include "tests/ipc/rawpeer.h"
#include "tests/ipc/servicefixture.h"
#include "tests/ipc/serviceprocess.h"
#include "tests/logcapture.h"
#include "tests/runname.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <unistd.h>

namespace {

// Every caller takes the segment name from this one function, so the busy table, the service
// process and the SocketTracker objects all work on the same segment.
QByteArray segmentName()
{
    return runname::of("tst_socketinterface_");
}

// The framework's messages, spelled out as a peer writes them.
QByteArray returnValue(quint16 callId, const QByteArray &valueBytes)
{
    // A reply is the five marker bytes, the call id in little-endian order, a byte 0x01, then the
    // value; for id 700 the two id bytes are 0xbc and 0x02.
    return hex("45bfd7a303") + char(callId & 0xff) + char(callId >> 8) + '\x01' + valueBytes;
}

QByteArray string16Value(const QByteArray &utf8)
{
    // The length is written as one byte followed by three zero bytes, so this builds a correct
    // value only for texts shorter than 256 bytes.
    return hex("01") + char(utf8.size()) + hex("000000") + utf8;
}

// A String16 value claiming `length` bytes, followed by `bytes` (which may be fewer).
QByteArray string16Claim(qint32 length, const QByteArray &bytes)
{
    // Unlike string16Value, the claimed length is independent of the bytes that follow, so a test
    // can claim more than it sends; 2000 becomes the little-endian bytes d0 07 00 00.
    char size[4];
    qToLittleEndian(length, size);
    return hex("01") + QByteArray(size, 4) + bytes;
}

// Keeps the text of each captured line with exactly this priority, in capture order; an empty list
// means no line had it.
QList<QByteArray> linesAt(const LogCapture &capture, int priority)
{
    QList<QByteArray> result;
    for (const LogCapture::Line &line : capture.lines()) {
        if (line.priority == priority)
            result << line.text;
    }
    return result;
}

} // namespace

// Slots that a remote signal is bound to; they record what reached them, in order.
class Receiver : public QObject
{
    Q_OBJECT

public:
    // Deliveries in arrival order, one entry per slot call, so tests can compare both the order
    // and the number of calls.
    QStringList calls;

public Q_SLOTS:
    void first(QString text, int number)
    {
        calls << QStringLiteral("first %1 %2").arg(text).arg(number);
    }
    void second(QString text) { calls << QStringLiteral("second ") + text; }
    void sync() { calls << QStringLiteral("sync"); }
    // Only the count and the total number of characters are recorded, so a batch of several MiB
    // compares as a short string: four values of 524288 characters give "batch 4 2097152".
    void batch(QStringList values)
    {
        calls
            << QStringLiteral("batch %1 %2").arg(values.size()).arg(values.join(QString()).size());
    }
};

// Each private slot below is a test function run by QtTest, bracketed by init and cleanup; data
// functions supply rows to the test of the same name.
class TestSocketInterface : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void blockingCalls_data();
    void blockingCalls();
    void messagesOnTheWire();
    void callIdsAreSharedAndWrap();
    void callbackGetsReturnValue();
    void replyTellsHowItCameBack_data();
    void replyTellsHowItCameBack();
    void signalHandlerSeesSignalsBesideBindings();
    void staleReplyForReusedCallId_data();
    void staleReplyForReusedCallId();
    void serviceClosesDuringBlockingWait();
    void serviceClosesAfterTheFirstReadinessWait();
    void slowReplyReportedAsError_data();
    void slowReplyReportedAsError();
    void signalDuringBlockingCallDeliveredAfterwards();
    void messageBeyondTheLimitClosesTheConnection_data();
    void messageBeyondTheLimitClosesTheConnection();
    void bigValuesAndSmallCallsKeepTheirOrder_data();
    void bigValuesAndSmallCallsKeepTheirOrder();
    void destroyedAndUnboundReceivers();
    void busyCycleLoggedByBlockingCall();
    void unconnectedInterfaces();
    void connectStepReports_data();
    void connectStepReports();

private:
    // Files of the current test's temporary folder, such as the RawPeer socket paths.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Created once in initTestCase with every name the tests use as client, service or third
    // party, so busy states set by the trackers can be seen across them.
    std::unique_ptr<OwnBusyTable> m_busyTable;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Started inside individual tests and stopped in cleanup, so a failing QVERIFY that returns
    // early still ends the process.
    ServiceProcess m_service;
};

void TestSocketInterface::initTestCase()
{
    m_busyTable = std::make_unique<OwnBusyTable>(
        segmentName(), "tst.client", "tst.echo", "tst.c", "tst.raw", "tst.raw2");
    // The same call is made again in cleanup, so each test function runs after it.
    limitBlockingWaits();
}

void TestSocketInterface::cleanupTestCase()
{
    m_busyTable.reset();
}

void TestSocketInterface::init()
{
    // A new folder per test function keeps socket and port files of one test away from the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestSocketInterface::cleanup()
{
    // Called before the service stops and the folder is removed, so it also runs after tests that
    // changed the wait slice.
    limitBlockingWaits();
    m_service.stop();
    m_dir.reset();
}

// Two transports times four slots gives eight rows; a void slot and a missing slot both come back
// as an Invalid value with empty debug text.
void TestSocketInterface::blockingCalls_data()
{
    QTest::addColumn<int>("socketType");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("argument"); // -1: none
    QTest::addColumn<int>("resultType");
    QTest::addColumn<QString>("result");

    for (int socketType : { 0, 1 }) {
        const QByteArray transport = socketType ? "tcp: " : "local: ";
        QTest::newRow(transport + "QString slot")
            << socketType << QByteArray("text") << -1 << int(String16) << "QString:hello";
        QTest::newRow(transport + "void slot")
            << socketType << QByteArray("nothing") << -1 << int(Invalid) << "";
        QTest::newRow(transport + "missing slot")
            << socketType << QByteArray("absent") << -1 << int(Invalid) << "";
        QTest::newRow(transport + "int slot")
            << socketType << QByteArray("echo") << 7 << int(Int32) << "int:7";
    }
}

void TestSocketInterface::blockingCalls()
{
    QFETCH(int, socketType);
    QFETCH(QByteArray, method);
    QFETCH(int, argument);
    QFETCH(int, resultType);
    QFETCH(QString, result);

    QVERIFY(m_service.start(socketType, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(socketType, "tst.echo", m_dir->path());
    QVERIFY(service.isConnected());

    LogCapture capture;
    // An argument of -1 selects the overload without arguments, so "text", "nothing" and "absent"
    // are called with none.
    const SocketArgument reply = argument < 0
        ? service.call(SocketInterface::Blocking, method)
        : service.call(SocketInterface::Blocking, method, SocketArgument(argument));
    QCOMPARE(int(reply.type()), resultType);
    QCOMPARE(reply.toDebugString(), result);
    // A successful blocking call must leave no error, log nothing, and leave the client's tracker
    // not busy once it returns.
    QVERIFY(!service.hasError());
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(!SocketTracker::instance()->isBusy());
}

void TestSocketInterface::messagesOnTheWire()
{
    RawPeer raw;
    QVERIFY(raw.listen(path("tst.raw")));
    // The last argument is the client name; the connection's first message, 12 bytes, is compared
    // whole before any call is made.
    SocketInterface service(0, "tst.raw", m_dir->path(), nullptr, "me");
    QVERIFY(raw.accept());
    QCOMPARE(raw.receive(12).toHex(),
        hex("45bfd7a305"
            "0202000000"
            "6d65")
            .toHex());

    // Without reply: no call id, and the call returns at once.
    SocketInterface::setNextCallId(40);
    // A non-blocking call with four arguments, one of them an Invalid SocketArgument, still
    // returns an Invalid value at once and advances the shared counter from 40 to 41.
    const SocketArgument result
        = service.call(SocketInterface::NonBlocking, "ping", SocketArgument(QStringLiteral("a")),
            SocketArgument(1), SocketArgument(), SocketArgument(2));
    QCOMPARE(result.type(), Invalid);
    QCOMPARE(SocketInterface::nextCallId(), quint16(41));
    QCOMPARE(raw.receive(22).toHex(),
        hex("45bfd7a301"
            "70696e6700"
            "010100000061"
            "0501000000"
            "00")
            .toHex());

    Receiver receiver;
    // The signature is sent normalized: the space in "QString, int" is gone from the 30 bytes the
    // peer receives, which are a 10-byte head followed by the 20 characters of
    // "changed(QString,int)".
    QVERIFY(service.connectSignal("changed(QString, int)", &receiver, "first(QString,int)"));
    QCOMPARE(raw.receive(30).toHex(),
        (hex("45bfd7a304"
             "0214000000")
            + "changed(QString,int)")
            .toHex());

    LogCapture capture;
    // A slot whose signature does not fit the signal is refused without a log line, while a slot
    // that does not exist logs one line; neither case writes anything to the peer.
    QVERIFY(!service.connectSignal("changed(QString)", &receiver, "first(QString,int)"));
    QVERIFY(!service.connectSignal("changed(QString)", &receiver, "missing(QString)"));
    QCOMPARE(capture.texts(), QList<QByteArray>({ "no such slot missing(QString)" }));
    QCOMPARE(raw.pending(), QByteArray());
}

void TestSocketInterface::callIdsAreSharedAndWrap()
{
    RawPeer first, second;
    QVERIFY(first.listen(path("tst.raw")));
    QVERIFY(second.listen(path("tst.raw2")));
    SocketInterface one(0, "tst.raw", m_dir->path());
    SocketInterface two(0, "tst.raw2", m_dir->path());
    QVERIFY(first.accept());
    QVERIFY(second.accept());

    // The counter is shared by all interfaces: the three calls carry ids 65534, 65535 and then 0
    // after the wrap, and the next id is 1.
    SocketInterface::setNextCallId(65534);
    const auto ignore = [](const SocketArgument &) {};
    QVERIFY(one.callWithCallback("m", {}, ignore));
    QVERIFY(two.callWithCallback("m", {}, ignore));
    QVERIFY(one.callWithCallback("m", {}, ignore));
    // Each call message is 10 bytes, with the id in the two bytes after the marker, low byte
    // first.
    QCOMPARE(first.receive(10).toHex(), hex("45bfd7a300feff6d0000").toHex());
    QCOMPARE(second.receive(10).toHex(), hex("45bfd7a300ffff6d0000").toHex());
    QCOMPARE(first.receive(10).toHex(), hex("45bfd7a30000006d0000").toHex());
    QCOMPARE(SocketInterface::nextCallId(), quint16(1));
}

void TestSocketInterface::callbackGetsReturnValue()
{
    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(0, "tst.echo", m_dir->path());
    QList<SocketArgument> echoed, failed;
    // callWithCallback returns before any reply arrives, so the tracker is not busy right after,
    // and the callbacks only run once QTRY spins the event loop.
    QVERIFY(service.callWithCallback(
        "echo", { SocketArgument(5) }, [&](const SocketArgument &value) { echoed << value; }));
    QVERIFY(service.callWithCallback(
        "absent", {}, [&](const SocketArgument &value) { failed << value; }));
    QVERIFY(!SocketTracker::instance()->isBusy());
    QTRY_COMPARE(echoed.size(), 1);
    QCOMPARE(echoed.at(0).toDebugString(), QString("int:5"));
    QTRY_COMPARE(failed.size(), 1);
    // A call to a slot the service lacks still reaches its callback, with an Invalid value.
    QCOMPARE(failed.at(0).type(), Invalid);
}

void TestSocketInterface::replyTellsHowItCameBack_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("path");
    QTest::addColumn<QString>("value");

    // The three rows cover the three ways a reply can return: a value, a void slot, and a failure
    // reply for a missing slot.
    QTest::newRow("value") << QByteArray("echo") << int(ReturnPath::Value) << "int:5";
    QTest::newRow("void slot") << QByteArray("nothing") << int(ReturnPath::NoValue) << "";
    QTest::newRow("failure reply") << QByteArray("absent") << int(ReturnPath::FailureReply) << "";
}

void TestSocketInterface::replyTellsHowItCameBack()
{
    QFETCH(QByteArray, method);
    QFETCH(int, path);
    QFETCH(QString, value);

    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(0, "tst.echo", m_dir->path());
    QList<int> paths;
    QList<SocketArgument> values;
    // Only echo takes the value; the other slots would not match a call that carries one.
    const QList<SocketArgument> arguments
        = method == "echo" ? QList<SocketArgument> { SocketArgument(5) } : QList<SocketArgument>();
    QVERIFY(
        service.callWithReply(method, arguments, [&](const SocketArgument &reply, ReturnPath how) {
            paths << int(how);
            values << reply;
        }));
    // The callback must run exactly once, with the path named in the row.
    QTRY_COMPARE(paths, QList<int>({ path }));
    QCOMPARE(values.at(0).toDebugString(), value);
}

void TestSocketInterface::signalHandlerSeesSignalsBesideBindings()
{
    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(0, "tst.echo", m_dir->path());
    Receiver receiver;
    // The signal is bound to a slot so that the test can check the handler and the binding both
    // get the same emission.
    QVERIFY(service.connectSignal("changed(QString, int)", &receiver, "second(QString)"));
    QStringList seen;
    service.setSignalHandler(
        [&](const QByteArray &signature, const SocketArgument *values, int count) {
            // The handler gets the normalized signature, a pointer to count values, and joins
            // their debug texts after it.
            QStringList texts { QString::fromLatin1(signature) };
            for (int i = 0; i < count; ++i)
                texts << values[i].toDebugString();
            seen << texts.join(QLatin1Char(' '));
        });

    // The empty reply callback is there only to make the service emit changed with these values.
    QVERIFY(service.callWithReply("emitChanged",
        { SocketArgument(QStringLiteral("x")), SocketArgument(3) },
        [](const SocketArgument &, ReturnPath) {}));
    QTRY_COMPARE(seen, QStringList({ "changed(QString,int) QString:x int:3" }));
    QTRY_COMPARE(receiver.calls, QStringList({ "second x" }));
}

void TestSocketInterface::staleReplyForReusedCallId_data()
{
    QTest::addColumn<bool>("staleCallback");
    QTest::newRow("value of a call that gave up") << false;
    QTest::newRow("callback of a call that got no reply") << true;
}

void TestSocketInterface::staleReplyForReusedCallId()
{
    QFETCH(bool, staleCallback);
    RawPeer raw;
    QVERIFY(raw.listen(path("tst.raw")));
    SocketInterface service(0, "tst.raw", m_dir->path());
    QVERIFY(raw.accept());
    // The same id is given to the old call, or to the stale reply, and to the new blocking call.
    const quint16 id = 700;

    bool oldCallbackCalled = false;
    if (staleCallback) {
        SocketInterface::setNextCallId(id);
        // The peer reads the 13-byte call message and never answers it, so the callback stays
        // registered under id 700 when the id is handed out again.
        QVERIFY(service.callWithCallback(
            "lost", {}, [&](const SocketArgument &) { oldCallbackCalled = true; }));
        QCOMPARE(raw.receive(13).size(), 13);
    } else {
        // A late reply: it lands in the table with nobody waiting for it.
        Receiver receiver;
        QVERIFY(service.connectSignal("sync()", &receiver, "sync()"));
        // The stale reply and a sync signal go out in one write; once the sync slot has run, the
        // stale reply has been read and stored with no caller waiting for it.
        raw.send(returnValue(id, string16Value("stale")) + hex("45bfd7a30273796e630000"));
        QTRY_COMPARE(receiver.calls, QStringList { "sync" });
    }

    // The reply to the new call with the same id is already on its way when the call starts.
    raw.send(returnValue(id, string16Value("fresh")));
    SocketInterface::setNextCallId(id);
    const SocketArgument reply = service.call(SocketInterface::Blocking, "again");
    QCOMPARE(reply.toDebugString(), QString("QString:fresh"));
    // The new call's reply must not be handed to the callback that was registered for the earlier
    // call with the same id.
    QVERIFY(!oldCallbackCalled);
}

void TestSocketInterface::serviceClosesDuringBlockingWait()
{
    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(0, "tst.echo", m_dir->path());
    QSignalSpy disconnected(&service, &SocketInterface::disconnected);
    // Log lines end with the peer's socket path, so the expected texts are built from it.
    const QByteArray peer = path("tst.echo").toLocal8Bit();

    LogCapture capture;
    QElapsedTimer clock;
    clock.start();
    // The service dies while handling "die"; the call must return Invalid soon after, log an error
    // naming the method and peer, and emit disconnected once.
    QCOMPARE(service.call(SocketInterface::Blocking, "die").type(), Invalid);
    // At once, not after the 20 s readiness wait.
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(linesAt(capture, LOG_USER | LOG_ERR).contains("missing return value die " + peer));
    QTRY_COMPARE(disconnected.count(), 1);
    QVERIFY(!SocketTracker::instance()->isBusy());

    // A dropped connection stays dropped; its calls fail.
    capture.clear();
    // After the drop no reconnect happens: the next call fails to write, sets lastError, and logs
    // the method and peer.
    QCOMPARE(service.call(SocketInterface::Blocking, "echo", SocketArgument(1)).type(), Invalid);
    QVERIFY(service.hasError());
    QCOMPARE(service.lastError(), QString("failed to write data"));
    QVERIFY(capture.contains("failed to call method echo " + peer));
}

void TestSocketInterface::serviceClosesAfterTheFirstReadinessWait()
{
    // Past the first readiness wait a failed wait alone does not end the call; a connection
    // that is gone does, instead of spinning on it until the 20-minute limit.
    const int slice = 300;
    // With 300 ms slices, "dieAfter" with 1300 ms keeps the service alive past the first readiness
    // wait before it closes.
    SocketInterface::setReturnValueWaitSlice(slice);
    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(0, "tst.echo", m_dir->path());
    LogCapture capture;
    QElapsedTimer clock;
    clock.start();
    const SocketArgument reply
        = service.call(SocketInterface::Blocking, "dieAfter", SocketArgument(slice + 1000));
    QCOMPARE(reply.type(), Invalid);
    // 30 s is far below the 20-minute limit the test comment names, so a call that kept waiting on
    // the closed connection would fail here.
    QVERIFY(clock.elapsed() < 30000);
    QVERIFY(capture.contains("missing return value dieAfter"));
}

void TestSocketInterface::slowReplyReportedAsError_data()
{
    QTest::addColumn<int>("socketType");
    QTest::newRow("local") << 0;
    QTest::newRow("tcp") << 1;
}

void TestSocketInterface::slowReplyReportedAsError()
{
    // The reply comes after several readiness waits have run out; the call still succeeded,
    // and callers that look at hasError must see that.
    QFETCH(int, socketType);
    const int slice = 300;
    SocketInterface::setReturnValueWaitSlice(slice);
    QVERIFY(m_service.start(socketType, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(socketType, "tst.echo", m_dir->path());
    QVERIFY(service.isConnected());

    LogCapture capture;
    const SocketArgument reply = service.call(
        SocketInterface::Blocking, "slowEcho", SocketArgument(7), SocketArgument(3 * slice + 100));
    QCOMPARE(reply.toDebugString(), QString("int:7"));
    QVERIFY2(!service.hasError(), qPrintable(service.lastError()));
    QCOMPARE(service.lastError(), QString());
    QVERIFY(capture.lines().isEmpty());
}

void TestSocketInterface::signalDuringBlockingCallDeliveredAfterwards()
{
    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(0, "tst.echo", m_dir->path());
    Receiver receiver;
    // Bound in the other order: delivery goes by slot index.
    QVERIFY(service.connectSignal("changed(QString, int)", &receiver, "second(QString)"));
    QVERIFY(service.connectSignal("changed(QString, int)", &receiver, "first(QString, int)"));

    const SocketArgument reply = service.call(SocketInterface::Blocking, "emitChanged",
        SocketArgument(QStringLiteral("x")), SocketArgument(3));
    QCOMPARE(reply.toDebugString(), QString("int:3"));
    // The signal reached the client during the blocking wait but no slot ran before the call
    // returned; QTRY then lets the queued deliveries happen.
    QVERIFY(receiver.calls.isEmpty());
    QTRY_COMPARE(receiver.calls, QStringList({ "first x 3", "second x" }));
}

void TestSocketInterface::messageBeyondTheLimitClosesTheConnection_data()
{
    QTest::addColumn<bool>("signal"); // or a reply
    QTest::addColumn<int>("claimed"); // bytes of the value

    // With the limit of 1024 set below, 900 bytes stay within it, while 2000 bytes exceed it both
    // as a reply and as a signal.
    QTest::newRow("reply within the limit") << false << 900;
    QTest::newRow("reply beyond the limit") << false << 2000;
    QTest::newRow("signal beyond the limit") << true << 2000;
}

// A client holds its services to a limit of its own. A message beyond it is not skipped: the
// rest of it, which may hold a marker, would be read as messages, and a call waiting for it
// would wait for its whole time-out.
void TestSocketInterface::messageBeyondTheLimitClosesTheConnection()
{
    QFETCH(bool, signal);
    QFETCH(int, claimed);
    const int limit = 1024;
    SocketInterface::setMessageSizeLimit(limit);
    // The guard resets the limit to 0 on every exit, including early returns from a failing
    // QVERIFY, so later tests run without this limit.
    const auto restore = qScopeGuard([] { SocketInterface::setMessageSizeLimit(0); });
    QCOMPARE(SocketInterface::messageSizeLimit(), limit);
    RawPeer raw;
    QVERIFY(raw.listen(path("tst.raw")));
    SocketInterface service(0, "tst.raw", m_dir->path());
    QVERIFY(raw.accept());
    Receiver receiver;
    QVERIFY(service.connectSignal("second(QString)", &receiver, "second(QString)"));
    QVERIFY(service.connectSignal("sync()", &receiver, "sync()"));
    // The two connectSignal messages are 10 + 15 and 10 + 6 bytes, 25 + 16 = 41, read off so that
    // later reads start clean.
    QCOMPARE(raw.receive(41).size(), 41);
    QSignalSpy disconnected(&service, &SocketInterface::disconnected);

    // The value's first bytes are a whole message, as a peer could plant one.
    const QByteArray planted = hex("45bfd7a30273796e630000");
    // The value is exactly `claimed` bytes: for 2000, the 11 planted bytes followed by 1989 'v'
    // bytes.
    const QByteArray value = planted + QByteArray(claimed - planted.size(), 'v');
    const quint16 id = 900;
    LogCapture capture;
    QElapsedTimer clock;
    clock.start();
    SocketArgument reply;
    if (signal) {
        // A signal message named "second" with one String16 argument; being beyond the limit, it
        // must close the connection instead of reaching the slot.
        raw.send(
            hex("45bfd7a302") + "second" + hex("00") + string16Claim(claimed, value) + hex("00"));
        QVERIFY(disconnected.wait(10000));
    } else {
        // The reply is on its way before the blocking call for id 900 starts, so the call either
        // gets the value or sees the connection close.
        raw.send(returnValue(id, string16Claim(claimed, value)));
        SocketInterface::setNextCallId(id);
        reply = service.call(SocketInterface::Blocking, "again");
    }
    // A short pause lets any message read out of the rejected value, such as the planted sync,
    // reach the receiver before the checks.
    QTest::qWait(50);
    QVERIFY(clock.elapsed() < 10000);

    const QByteArray closed = "a message from " + path("tst.raw").toLocal8Bit()
        + " of more than 1024 bytes: connection closed";
    // Within the limit the reply is the full value and nothing else changes: still connected,
    // nothing dropped, nothing logged.
    if (claimed <= limit) {
        QCOMPARE(reply.toString16(), QString::fromUtf8(value));
        QVERIFY(service.isConnected());
        QVERIFY(!service.droppedMessage());
        QCOMPARE(capture.lines().size(), 0);
        return;
    }
    QCOMPARE(reply.type(), Invalid);
    QVERIFY(!service.isConnected());
    QVERIFY(service.droppedMessage());
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(linesAt(capture, LOG_USER | LOG_ERR).contains(closed));
    // An empty list shows the planted sync message was never read as a message of its own.
    QVERIFY(receiver.calls.isEmpty());
}

void TestSocketInterface::bigValuesAndSmallCallsKeepTheirOrder_data()
{
    QTest::addColumn<int>("socketType");
    QTest::addColumn<bool>("serviceStopped");
    // Each transport runs once with a running service and once with a service that stays stopped
    // while the big values are sent.
    QTest::newRow("local") << 0 << false;
    QTest::newRow("local, service stopped during the big call") << 0 << true;
    QTest::newRow("tcp") << 1 << false;
    QTest::newRow("tcp, service stopped during the big call") << 1 << true;
}

// Values of several MiB go out partly straight to the kernel and partly through the socket's
// queue, and come back in many reads of a blocking wait; small calls must queue behind them
// and every byte must arrive once, in order, also when the service stops reading meanwhile.
void TestSocketInterface::bigValuesAndSmallCallsKeepTheirOrder()
{
    QFETCH(int, socketType);
    QFETCH(bool, serviceStopped);
    QVERIFY(m_service.start(socketType, m_dir->path(), "tst.echo", segmentName(), "database"));
    SocketInterface service(socketType, "tst.echo", m_dir->path());
    QVERIFY(service.isConnected());
    Receiver receiver;
    QVERIFY(service.connectSignal(
        "configValueBatchUpdate(QStringList)", &receiver, "batch(QStringList)"));

    // More than loopback TCP's kernel buffers take while the service does not read.
    QString big(8 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = QChar(char16_t(u'a' + (i * 7) % 26));
    // SIGSTOP makes the service stop reading, so part of the outgoing data has to wait in the
    // socket's queue.
    if (serviceStopped)
        QCOMPARE(::kill(pid_t(m_service.processId()), SIGSTOP), 0);
    LogCapture capture;
    service.call(SocketInterface::NonBlocking, "preset", SocketArgument(QStringLiteral("big")),
        SocketArgument(big));
    service.call(SocketInterface::NonBlocking, "preset", SocketArgument(QStringLiteral("small")),
        SocketArgument(QStringLiteral("s")));
    if (serviceStopped) {
        // Data still queued at this point shows that the two non-blocking calls returned before
        // the service read them.
        QVERIFY(service.socket()->bytesToWrite() > 0);
        QCOMPARE(::kill(pid_t(m_service.processId()), SIGCONT), 0);
    }

    // Both presets must have arrived in the order they were sent: the small value first, then the
    // big value returned whole.
    QCOMPARE(
        service
            .call(SocketInterface::Blocking, "storedValue", SocketArgument(QStringLiteral("small")))
            .toDebugString(),
        QString("QString:s"));
    const SocketArgument reply = service.call(
        SocketInterface::Blocking, "storedValue", SocketArgument(QStringLiteral("big")));
    QCOMPARE(reply.type(), String16);
    QVERIFY(reply.toString16() == big);
    QCOMPARE(
        service.call(SocketInterface::Blocking, "readCount").toDebugString(), QString("int:0"));

    // A signal of several MiB reaches the client inside the wait for a small reply.
    const QStringList values(4, big.left(512 * 1024));
    QCOMPARE(service.call(SocketInterface::Blocking, "batchUpdate", SocketArgument(values)).type(),
        Invalid);
    QCOMPARE(
        service
            .call(SocketInterface::Blocking, "storedValue", SocketArgument(QStringLiteral("small")))
            .toDebugString(),
        QString("QString:s"));
    QTRY_COMPARE(receiver.calls, QStringList { "batch 4 2097152" });
    QVERIFY2(!service.hasError(), qPrintable(service.lastError()));
    // Only the two non-blocking calls that met the stopped service waited in vain.
    QCOMPARE(linesAt(capture, LOG_USER | LOG_WARNING).size(), serviceStopped ? 2 : 0);
    QCOMPARE(linesAt(capture, LOG_USER | LOG_ERR), QList<QByteArray>());
}

void TestSocketInterface::destroyedAndUnboundReceivers()
{
    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    SocketInterface service(0, "tst.echo", m_dir->path());
    // Deleted before the signal is emitted, so its binding must not deliver to a destroyed object.
    auto *gone = new Receiver;
    Receiver twice, unbound;
    QVERIFY(service.connectSignal("changed(QString,int)", gone, "second(QString)"));
    QVERIFY(service.connectSignal("changed(QString,int)", &twice, "second(QString)"));
    // Binding the same slot twice is accepted and yields two deliveries per emission.
    QVERIFY(service.connectSignal("changed(QString,int)", &twice, "second(QString)"));
    QVERIFY(service.connectSignal("changed(QString,int)", &unbound, "second(QString)"));
    delete gone;
    // A binding can be removed once; the second attempt, a signal never bound, or a slot never
    // bound to it all return false.
    QVERIFY(service.disconnectSignal("changed(QString,int)", &unbound, "second(QString)"));
    QVERIFY(!service.disconnectSignal("changed(QString,int)", &unbound, "second(QString)"));
    QVERIFY(!service.disconnectSignal("other(QString)", &twice, "second(QString)"));
    QVERIFY(!service.disconnectSignal("changed(QString,int)", &twice, "sync()"));

    service.call(SocketInterface::Blocking, "emitChanged", SocketArgument(QStringLiteral("y")),
        SocketArgument(1));
    QTRY_COMPARE(twice.calls, QStringList({ "second y", "second y" }));
    // The pause gives any extra or late deliveries time to arrive, so the count of exactly two is
    // meaningful.
    QTest::qWait(50);
    QCOMPARE(twice.calls.size(), 2);
    QVERIFY(unbound.calls.isEmpty());
}

void TestSocketInterface::busyCycleLoggedByBlockingCall()
{
    QVERIFY(m_service.start(0, m_dir->path(), "tst.echo", segmentName()));
    // The service waits for tst.c, which waits for us: a call now closes the cycle.
    SocketTracker callee("tst.echo", false, segmentName().constData());
    SocketTracker third("tst.c", false, segmentName().constData());
    callee.setBusy(true, "tst.c");
    third.setBusy(true, "tst.client");

    SocketInterface service(0, "tst.echo", m_dir->path());
    LogCapture capture;
    const SocketArgument chain = service.call(
        SocketInterface::Blocking, "chainFrom", SocketArgument(QStringLiteral("tst.client")));
    // The call went ahead, and while it ran we were marked as waiting for the service.
    QCOMPARE(chain.toDebugString(), QString("QStringList:\"tst.echo\" "));
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_ERR);
    QCOMPARE(logBody(capture.lines().at(0).text),
        QByteArray("Blocking call to tst.echo chainFrom is probably unsafe, is waiting for: "
                   "tst.c -> tst.client "));
    // The client's tracker is cleared after the call; the two test trackers are cleared by hand so
    // the shared table is left with nothing busy.
    QVERIFY(!SocketTracker::instance()->isBusy());
    callee.setBusy(false);
    third.setBusy(false);
}

void TestSocketInterface::unconnectedInterfaces()
{
    LogCapture capture;
    // A TCP client needs the port file in the folder; with none, it logs the file's full path and
    // stays unconnected.
    SocketInterface noPortFile(1, "tst.none", m_dir->path());
    QVERIFY(!noPortFile.isConnected());
    QCOMPARE(capture.texts(),
        QList<QByteArray>({ "cannot open socket file: " + path("tst.none.port").toLocal8Bit() }));

    capture.clear();
    SocketInterface noService(0, "tst.none", m_dir->path());
    QVERIFY(!noService.isConnected());
    QVERIFY(noService.hasError());
    // A local socket with no listener leaves the error name as lastError.
    QCOMPARE(noService.lastError(), QString("ServerNotFoundError"));

    capture.clear();
    SocketInterface unsupported(7, "tst.none", m_dir->path());
    QVERIFY(!unsupported.isConnected());
    QCOMPARE(unsupported.call(SocketInterface::NonBlocking, "m").type(), Invalid);
    QVERIFY(unsupported.hasError());
    QCOMPARE(unsupported.lastError(), QString("failed to write data"));
    // Socket type 7 logs two lines at construction; the later call logs a third that has nothing
    // after the method name and its space.
    QCOMPARE(capture.texts(),
        QList<QByteArray>({ "invalid socket type", "undefined or unsupported socket type",
            "failed to call method m " }));
}

void TestSocketInterface::connectStepReports_data()
{
    QTest::addColumn<int>("socketType");
    QTest::addColumn<QByteArray>("portFile"); // null: none
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QList<QByteArray>>("logged");

    // The short file name is replaced by the full path in connectStepReports before comparing.
    const QByteArray noPortFile = "cannot open socket file: tst.echo.port";
    QTest::newRow("local socket") << 0 << QByteArray() << int(ConnectStart::Started) << true
                                  << QList<QByteArray>();
    QTest::newRow("tcp") << 1 << QByteArray("service's") << int(ConnectStart::Started) << true
                         << QList<QByteArray>();
    QTest::newRow("tcp, no port file") << 1 << QByteArray() << int(ConnectStart::NoPortFile)
                                       << false << QList<QByteArray>({ noPortFile });
    // A port file without a number still counts as started, but the port stays 0 and no connection
    // comes up.
    QTest::newRow("tcp, no number in the port file")
        << 1 << QByteArray("12ab") << int(ConnectStart::Started) << false << QList<QByteArray>();
    QTest::newRow("unsupported socket type")
        << 7 << QByteArray() << int(ConnectStart::UnsupportedType) << false
        << QList<QByteArray>({ "invalid socket type", "undefined or unsupported socket type" });
}

void TestSocketInterface::connectStepReports()
{
    QFETCH(int, socketType);
    QFETCH(QByteArray, portFile);
    QFETCH(int, status);
    QFETCH(bool, connected);
    QFETCH(QList<QByteArray>, logged);

    // The service listens in its own folder; the port file the client reads is written here.
    QTemporaryDir serviceDir;
    // Type 7 still gets a local service; a TCP service writes its port file in serviceDir, so the
    // client's folder has a port file only if this test writes one.
    QVERIFY(m_service.start(socketType == 7 ? 0 : socketType,
        socketType == 1 ? serviceDir.path() : m_dir->path(), "tst.echo", segmentName()));
    const QString portFileName = path("tst.echo.port");
    quint16 port = 0;
    if (portFile == "service's") {
        // The service's own port file is copied and read, so the port the client reports can be
        // compared with it.
        QVERIFY(QFile::copy(serviceDir.filePath("tst.echo.port"), portFileName));
        QFile file(portFileName);
        QVERIFY(file.open(QIODevice::ReadOnly));
        port = file.readAll().toUShort();
        QVERIFY(port != 0);
    } else if (!portFile.isNull()) {
        QFile file(portFileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(portFile);
    }

    LogCapture capture;
    SocketInterface service(socketType, "tst.echo", m_dir->path());
    const ConnectStart &start = service.connectStart();
    QCOMPARE(int(start.status), status);
    QCOMPARE(start.port, port);
    // Only TCP reports a port file name, and only the NoPortFile status carries a port file error.
    QCOMPARE(start.portFileName, socketType == 1 ? portFileName : QString());
    QCOMPARE(start.portFileError.isEmpty(), status != int(ConnectStart::NoPortFile));
    QCOMPARE(service.isConnected(), connected);
    QList<QByteArray> expected;
    for (const QByteArray &line : std::as_const(logged))
        expected << QByteArray(line).replace("tst.echo.port", portFileName.toLocal8Bit());
    QCOMPARE(capture.texts(), expected);
}

// Runs the tests with a QCoreApplication, without GUI, since only sockets and the event loop are
// needed.
QTEST_GUILESS_MAIN(TestSocketInterface)
#include "tst_socketinterface.moc"
