/*
 * Drives a SocketAdaptor subclass with hand-built wire messages from raw client sockets. It checks
 * the replies, signal messages and syslog lines the adaptor produces, byte for byte. The helpers
 * in the anonymous namespace build each message as four fixed header bytes, a byte for the kind of
 * message, then its fields, with integers low byte first. init makes a temporary directory and a
 * fresh TestAdaptor for every test, and connectClient waits until the adaptor has registered a new
 * connection, so later sends never race the accept. The last tests check the heartbeat pings that
 * a SocketAdaptorWithPing sends to a diagnosis adaptor.
 */
#include "ipc/socket.h"
#include "ipc/socketadaptor.h"
#include "ipc/socketadaptorwithping.h"
#include "ipc/socketinterface.h"
#include "ipc/socketserver.h"
#include "tests/hexbytes.h"
#include "tests/ipc/rawpeer.h"
#include "tests/ipc/servicefixture.h"
#include "tests/logcapture.h"
#include "tests/ownsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

// Low byte first: 0x01020304 becomes 04 03 02 01. The value is cast to quint32 before shifting, so
// negative values shift with defined results.
QByteArray littleEndian32(qint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((quint32(value) >> (8 * i)) & 0xff);
    return bytes;
}

// An Int32 value is its tag byte and the four value bytes, five bytes in all.
QByteArray int32Value(qint32 value)
{
    return hex("05") + littleEndian32(value);
}

// A byte-string value is its tag, a 32-bit length, then the bytes with no terminator;
// string8Value("7") is six bytes.
QByteArray string8Value(const QByteArray &bytes)
{
    return hex("02") + littleEndian32(bytes.size()) + bytes;
}

// Byte 0 after the header asks for a reply and 1 does not. Only a call with reply carries the
// 16-bit call id, low byte first, so 0x0102 gives 02 01. The name and the value list each end in a
// zero byte, so a call without values ends in two zeros.
QByteArray callMessage(
    bool reply, quint16 callId, const QByteArray &name, const QByteArray &values = QByteArray())
{
    QByteArray message = hex("45bfd7a3");
    message += char(reply ? 0 : 1);
    if (reply) {
        message += char(callId & 0xff);
        message += char(callId >> 8);
    }
    return message + name + '\0' + values + '\0';
}

// Names the client; the adaptor reports the name with clientConnected, and a second name replaces
// the first, as clientNames shows.
QByteArray clientNameMessage(const QByteArray &name)
{
    return hex("45bfd7a305") + string8Value(name);
}

// Subscribes the connection to the signal with this signature, such as changed(int).
QByteArray subscriptionMessage(const QByteArray &signature)
{
    return hex("45bfd7a304") + string8Value(signature);
}

// The 9-byte reply of a void slot.
QByteArray voidReply(quint16 callId)
{
    return hex("45bfd7a303") + char(callId & 0xff) + char(callId >> 8) + hex("0100");
}

} // namespace

// Records slot calls in calls, in the order the service ran them. runHook lets a test act from
// inside a running call. The using declarations open the protected connections and server to the
// tests.
class TestAdaptor : public SocketAdaptor
{
    Q_OBJECT

public:
    QStringList calls;
    std::function<void()> hook;

    QString serviceName() const override { return QStringLiteral("tst.service"); }
    using SocketAdaptor::connections;
    using SocketAdaptor::server;

public Q_SLOTS:
    void nothing() { calls << QStringLiteral("nothing"); }
    QString text() { return QStringLiteral("hello"); }
    // QVariant has no wire tag, so the reply carries no value and equals a void slot's reply, as
    // the untagged row shows.
    QVariant untagged() { return QVariant(1); }
    // Ten int parameters; a call with ten values is answered, one with eleven is dropped with a
    // log line.
    int sum(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j)
    {
        return a + b + c + d + e + f + g + h + i + j;
    }
    void record(int number) { calls << QString::number(number); }
    void runHook()
    {
        calls << QStringLiteral("hook");
        if (hook)
            hook();
    }
};

// setStage changes the stage value that the heartbeat pings carry.
class PingAdaptor : public SocketAdaptorWithPing
{
    Q_OBJECT

public:
    QString serviceName() const override { return QStringLiteral("tst.pinger"); }
    void setStage(int value) { stage = value; }
};

// Listens under the diagnosis service's name and records each ping as the service name, a blank
// and the stage, such as "tst.pinger 4".
class FakeDiagnosis : public SocketAdaptor
{
    Q_OBJECT

public:
    QStringList pings;
    QString serviceName() const override { return QStringLiteral("com.vux.zoru.diagnosis"); }

public Q_SLOTS:
    void ping(QString service, int stage)
    {
        pings << service + QLatin1Char(' ') + QString::number(stage);
    }
};

class TestSocketAdaptor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void replies_data();
    void replies();
    void invokeTimeoutAnswersIncompleteCall();
    void rpcClientJumpsTheQueue();
    void clientLeavesWithQueuedCall();
    void clientNames();
    void clientOverItsLimits_data();
    void clientOverItsLimits();
    void signalsToSubscribers_data();
    void signalsToSubscribers();
    void signalWithoutSubscribers();
    void failedWriteToOneSubscriberSparesTheOthers();
    void subscriberLeavingWhileSignalIsWritten_data();
    void subscriberLeavingWhileSignalIsWritten();
    void acceptedSocketsFreedAfterClientsLeave_data();
    void acceptedSocketsFreedAfterClientsLeave();
    void callBufferedBehindTimedOutCallRunsWithoutMoreBytes();
    void tcpPortFile();
    void localSocketForOwnerOnly();
    void heartbeat_data();
    void heartbeat();
    void heartbeatLostAfterDiagnosisRestart_data();
    void heartbeatLostAfterDiagnosisRestart();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // A raw client connected to the adaptor and accepted by it.
    std::unique_ptr<RawPeer> connectClient();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestAdaptor> m_adaptor;
};

void TestSocketAdaptor::initTestCase()
{
    // The heartbeat's pings lock the interface to the diagnosis service; a fault that leaves
    // that lock taken, or frees the interface under it, fails here in seconds.
    limitBlockingWaits();
}

void TestSocketAdaptor::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_adaptor = std::make_unique<TestAdaptor>();
}

void TestSocketAdaptor::cleanup()
{
    // The adaptor goes first, then the directory its socket files live in.
    m_adaptor.reset();
    m_dir.reset();
}

std::unique_ptr<RawPeer> TestSocketAdaptor::connectClient()
{
    auto client = std::make_unique<RawPeer>();
    // The count before connecting tells this client's connection apart from earlier ones.
    const int before = m_adaptor->connections().size();
    if (!client->connectTo(path("tst.service")))
        return nullptr;
    // Waits up to about ten seconds (1000 × 10 ms) for the adaptor to accept. nullptr lets the
    // caller fail with QVERIFY instead of hanging.
    for (int i = 0; i < 1000 && m_adaptor->connections().size() == before; ++i)
        QTest::qWait(10);
    if (m_adaptor->connections().size() == before)
        return nullptr;
    return client;
}

void TestSocketAdaptor::replies_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("logged");
    QTest::addColumn<QStringList>("calls");

    // ten gets Int32 values 1 to 10 and eleven gets 11; prepending ten makes eleven the values 1
    // to 11 in order.
    QByteArray ten, eleven;
    for (int i = 1; i <= 11; ++i)
        (i <= 10 ? ten : eleven) += int32Value(i);
    eleven.prepend(ten);

    // The call id 0x0102 travels low byte first and comes back unchanged in the reply.
    QTest::newRow("void slot with reply") << callMessage(true, 0x0102, "nothing")
                                          << hex("45bfd7a303020101"
                                                 "00")
                                          << QByteArray() << QStringList { "nothing" };
    QTest::newRow("void slot without reply") << callMessage(false, 0, "nothing") << QByteArray()
                                             << QByteArray() << QStringList { "nothing" };
    QTest::newRow("QString slot") << callMessage(true, 0x0102, "text")
                                  << hex("45bfd7a303020101"
                                         "0105000000"
                                         "68656c6c6f")
                                  << QByteArray() << QStringList();
    QTest::newRow("return type without a tag")
        << callMessage(true, 7, "untagged") << voidReply(7) << QByteArray() << QStringList();
    // The reply's one Int32 value is the sum of 1 to 10, which is 55.
    QTest::newRow("ten values") << callMessage(true, 8, "sum", ten)
                                << hex("45bfd7a303080001"
                                       "0537000000")
                                << QByteArray() << QStringList();
    // No reply was asked for, so too many values give only a log line and no bytes.
    QTest::newRow("eleven values are dropped")
        << callMessage(false, 0, "sum", eleven) << QByteArray()
        << QByteArray("more than 10 arguments!!!") << QStringList();
    // A missing slot still gets a reply when one was asked for, shorter than a void reply. The log
    // names the signature built from the values.
    QTest::newRow("missing slot with reply")
        << callMessage(true, 0x0102, "absent") << hex("45bfd7a303020100")
        << QByteArray("invalid signature absent()") << QStringList();
    QTest::newRow("missing slot without reply")
        << callMessage(false, 0, "absent") << QByteArray()
        << QByteArray("invalid signature absent()") << QStringList();
    // record takes int, so a byte-string value builds record(QByteArray), which matches nothing;
    // values are never converted to the parameter types.
    QTest::newRow("slot with other parameter types")
        << callMessage(true, 3, "record", string8Value("7")) << hex("45bfd7a303030000")
        << QByteArray("invalid signature record(QByteArray)") << QStringList();
    // Slots inherited from QObject, or from the adaptor's base class in the next row, are refused
    // like a missing one.
    QTest::newRow("QObject's deleteLater is not callable")
        << callMessage(true, 3, "deleteLater") << hex("45bfd7a303030000")
        << QByteArray("invalid signature deleteLater()") << QStringList();
    QTest::newRow("the framework's own slots are not callable")
        << callMessage(true, 3, "onPendingCallTimer") << hex("45bfd7a303030000")
        << QByteArray("invalid signature onPendingCallTimer()") << QStringList();
    // The name is the peer's: its control bytes are quoted as \xNN, UTF-8 as it is.
    QTest::newRow("control bytes in a missing slot's name")
        << callMessage(true, 3, "a\x1b[2J\x07\x7f\r\nb") << hex("45bfd7a303030000")
        << QByteArray("invalid signature a\\x1b[2J\\x07\\x7f\\x0d\\x0ab()") << QStringList();
    QTest::newRow("multi-byte characters in a missing slot's name")
        << callMessage(true, 3, "gr\xc3\xbc\xc3\x9f") << hex("45bfd7a303030000")
        << QByteArray("invalid signature gr\xc3\xbc\xc3\x9f()") << QStringList();
    // clientConnected is a signal of the adaptor; even with a matching value type it cannot be
    // called.
    QTest::newRow("signals are not callable")
        << callMessage(true, 3, "clientConnected", hex("0101000000") + "x")
        << hex("45bfd7a303030000") << QByteArray("invalid signature clientConnected(QString)")
        << QStringList();
}

void TestSocketAdaptor::replies()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, logged);
    QFETCH(QStringList, calls);

    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    auto client = connectClient();
    QVERIFY(client);

    LogCapture capture;
    // The second call's reply shows that nothing else was sent in between.
    client->send(message + callMessage(true, 0x0909, "nothing"));
    const QByteArray expected = reply + voidReply(0x0909);
    // Comparing as hex makes a mismatch print readable bytes.
    QCOMPARE(client->receive(expected.size()).toHex(), expected.toHex());
    // The expected list ends with the trailing nothing call.
    QCOMPARE(m_adaptor->calls, calls + QStringList { "nothing" });
    QCOMPARE(
        capture.texts(), logged.isEmpty() ? QList<QByteArray>() : QList<QByteArray> { logged });
}

void TestSocketAdaptor::invokeTimeoutAnswersIncompleteCall()
{
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    auto client = connectClient();
    QVERIFY(client);

    LogCapture capture;
    // chopped(1) drops the final zero byte, so the call never completes. The service waits for the
    // rest until its invoke time-out, which the 15 s allowance covers. It then answers with the
    // 8-byte failure reply for id 0x0303.
    client->send(callMessage(true, 0x0303, "record", int32Value(1)).chopped(1));
    QCOMPARE(client->receive(8, 15000).toHex(), hex("45bfd7a303030300").toHex());
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_ERR);
    QCOMPARE(logBody(capture.lines().at(0).text),
        QByteArray("Failed to invoke record probably due to an invalid signature "));
    // record never ran, since its call was never complete.
    QVERIFY(m_adaptor->calls.isEmpty());

    // The connection goes on with the next message.
    client->send(callMessage(true, 4, "nothing"));
    QCOMPARE(client->receive(9).toHex(), voidReply(4).toHex());
}

void TestSocketAdaptor::rpcClientJumpsTheQueue()
{
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    auto normal = connectClient();
    auto rpc = connectClient();
    QVERIFY(normal && rpc);
    // The spy starts after both clients are connected, so it counts only names sent from here on.
    QSignalSpy connected(m_adaptor.get(), &SocketAdaptor::clientConnected);

    // Both arrive before the service reads either.
    normal->send(callMessage(false, 0, "record", int32Value(1))
        + callMessage(false, 0, "record", int32Value(2)));
    // rpc names itself first; the service then runs its three calls before the other client's two,
    // though the other client's bytes were sent first.
    rpc->send(clientNameMessage("rpc") + callMessage(false, 0, "record", int32Value(10))
        + callMessage(false, 0, "record", int32Value(11))
        + callMessage(true, 5, "record", int32Value(12)));
    // The reply to the third rpc call shows those calls ran; QTRY then waits for the other
    // client's two.
    QCOMPARE(rpc->receive(9).toHex(), voidReply(5).toHex());
    QTRY_COMPARE(m_adaptor->calls.size(), 5);
    QCOMPARE(m_adaptor->calls, QStringList({ "10", "11", "12", "1", "2" }));
    // Only the named client raised clientConnected; the unnamed one did not.
    QCOMPARE(connected.count(), 1);
    QCOMPARE(connected.at(0).at(0).toString(), QString("rpc"));
}

void TestSocketAdaptor::clientLeavesWithQueuedCall()
{
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    auto staying = connectClient();
    auto leaving = connectClient();
    QVERIFY(staying && leaving);
    QSignalSpy disconnected(m_adaptor.get(), &SocketAdaptor::clientDisconnected);

    // While the service runs the first call, the other client sends its call and goes; three
    // more calls come before it, so the service sees it gone before running its call.
    m_adaptor->hook = [&] {
        // This call asks for a reply that can no longer be delivered. It still runs, recording 7,
        // and nothing is logged for it.
        leaving->send(clientNameMessage("leaving") + callMessage(true, 6, "record", int32Value(7)));
        leaving->close();
    };
    LogCapture capture;
    staying->send(callMessage(false, 0, "runHook") + callMessage(false, 0, "record", int32Value(1))
        + callMessage(false, 0, "record", int32Value(2))
        + callMessage(false, 0, "record", int32Value(3)));
    QTRY_COMPARE(m_adaptor->calls.size(), 5);
    // hook runs first, then the three records the staying client had queued, and only then the
    // leaving client's 7.
    QCOMPARE(m_adaptor->calls, QStringList({ "hook", "1", "2", "3", "7" }));
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(disconnected.at(0).at(0).toString(), QString("leaving"));
    // Only the staying client's connection remains.
    QCOMPARE(m_adaptor->connections().size(), 1);
    QVERIFY(capture.lines().isEmpty());
}

void TestSocketAdaptor::clientNames()
{
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    QSignalSpy connected(m_adaptor.get(), &SocketAdaptor::clientConnected);
    QSignalSpy disconnected(m_adaptor.get(), &SocketAdaptor::clientDisconnected);

    auto unnamed = connectClient();
    QVERIFY(unnamed);
    // This client never sends a name, so its leaving raises no clientDisconnected; the count of 1
    // below comes from the named client.
    unnamed->close();
    QTRY_COMPARE(m_adaptor->connections().size(), 0);

    auto named = connectClient();
    QVERIFY(named);
    // Two names in a row give clientConnected twice, and the later name is the one reported when
    // the client leaves.
    named->send(clientNameMessage("alpha") + clientNameMessage("beta"));
    QTRY_COMPARE(connected.count(), 2);
    QCOMPARE(connected.at(1).at(0).toString(), QString("beta"));
    named->close();
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(disconnected.at(0).at(0).toString(), QString("beta"));
}

void TestSocketAdaptor::clientOverItsLimits_data()
{
    QTest::addColumn<QByteArray>("messages");
    QTest::addColumn<QByteArray>("logged");
    const QByteArray none;
    // A call with the 200-byte string is 223 bytes: 4 header bytes, 1 kind byte, 7 for "record"
    // and its zero, 5 for the Int32, 205 for the string and 1 closing zero. That is under the
    // limit of 256; with 300 bytes the call is 323.
    QTest::newRow("a call at the size limit")
        << callMessage(false, 0, "record", int32Value(1) + string8Value(QByteArray(200, 'v')))
        << none;
    QTest::newRow("a call beyond the size limit")
        << callMessage(false, 0, "record", int32Value(1) + string8Value(QByteArray(300, 'v')))
        << QByteArray("closing the connection of a client: a message of more than 256 bytes");
    // a() twice counts once, so two distinct signatures stay within the limit of 2.
    QTest::newRow("subscriptions at the limit, one of them twice")
        << subscriptionMessage("a()") + subscriptionMessage("b()") + subscriptionMessage("a()")
        << none;
    QTest::newRow("subscriptions beyond the limit")
        << subscriptionMessage("a()") + subscriptionMessage("b()") + subscriptionMessage("c()")
        << QByteArray("closing the connection of a client: more than 2 subscriptions");
    // Eight bytes is at the limit, nine is over it.
    QTest::newRow("a client name at the limit") << clientNameMessage("12345678") << none;
    QTest::newRow("a client name beyond the limit")
        << clientNameMessage("123456789")
        << QByteArray("closing the connection of a client: a client name of more than 8 bytes");
}

// What one client may make the service hold is bounded; beyond it, that client is closed and
// the rest of what it sent is not looked at.
void TestSocketAdaptor::clientOverItsLimits()
{
    QFETCH(QByteArray, messages);
    QFETCH(QByteArray, logged);
    m_adaptor->setMessageSizeLimit(256);
    m_adaptor->setSubscriptionLimit(2);
    m_adaptor->setClientNameLimit(8);
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    LogCapture log;
    auto client = connectClient();
    QVERIFY(client);
    // A trailing record(7) shows whether anything after the tested messages was still handled.
    client->send(messages + callMessage(false, 0, "record", int32Value(7)));
    if (logged.isEmpty()) {
        QTRY_VERIFY(m_adaptor->calls.contains(QStringLiteral("7")));
        QCOMPARE(m_adaptor->connections().size(), 1);
        return;
    }
    // Over a limit, the adaptor drops the connection, the client's socket closes and record(7)
    // never runs.
    QTRY_COMPARE(m_adaptor->connections().size(), 0);
    QTRY_COMPARE(client->socket()->state(), QLocalSocket::UnconnectedState);
    QVERIFY(!m_adaptor->calls.contains(QStringLiteral("7")));
    int lines = 0;
    // The log line is matched as a substring and must appear exactly once.
    for (const QByteArray &text : log.texts())
        lines += text.contains(logged) ? 1 : 0;
    QCOMPARE(lines, 1);
}

void TestSocketAdaptor::signalsToSubscribers_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("message");

    // The expected message holds the kind byte, the name with its zero, each value with its tag,
    // and a closing zero.
    QTest::newRow("string and int")
        << QByteArray("changed") << QVariantList { QStringLiteral("x"), 5 }
        << QByteArray("changed(QString,int)")
        << hex("45bfd7a302"
               "6368616e67656400"
               "010100000078"
               "0505000000"
               "00");
    QTest::newRow("double") << QByteArray("level") << QVariantList { 1.0 }
                            << QByteArray("level(double)")
                            << hex("45bfd7a302"
                                   "6c6576656c00"
                                   "0f0000000000001800"
                                   "00");
    // Without values the signature has empty parentheses and the message holds only the name and
    // the closing zero.
    QTest::newRow("no values") << QByteArray("reset") << QVariantList() << QByteArray("reset()")
                               << hex("45bfd7a302"
                                      "726573657400"
                                      "00");
}

void TestSocketAdaptor::signalsToSubscribers()
{
    QFETCH(QByteArray, name);
    QFETCH(QVariantList, values);
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, message);

    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    std::vector<std::unique_ptr<RawPeer>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectClient());
        QVERIFY(clients.back());
    }
    // The third subscribes to something else; twice subscribed is still one subscription.
    for (int i = 0; i < 3; ++i) {
        const QByteArray subscription = subscriptionMessage(i < 2 ? signature : "other()");
        // The reply to the trailing call shows the service read both subscriptions before the
        // signal goes out.
        clients[i]->send(subscription + subscription + callMessage(true, 1, "nothing"));
        QCOMPARE(clients[i]->receive(9).toHex(), voidReply(1).toHex());
    }

    // emitSignal takes three values. Unused ones stay default-constructed, and the signatures show
    // they are left out.
    SocketArgument arguments[3];
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &value = values.at(i);
        // Values other than QString and int become double, so 1.0 yields level(double).
        if (value.typeId() == QMetaType::QString)
            arguments[i] = SocketArgument(value.toString());
        else if (value.typeId() == QMetaType::Int)
            arguments[i] = SocketArgument(value.toInt());
        else
            arguments[i] = SocketArgument(value.toDouble());
    }
    LogCapture capture;
    m_adaptor->emitSignal(name, arguments[0], arguments[1], arguments[2]);
    QCOMPARE(clients[0]->receive(message.size()).toHex(), message.toHex());
    QCOMPARE(clients[1]->receive(message.size()).toHex(), message.toHex());
    // The third client subscribed only to other(), so nothing waits for it.
    QCOMPARE(clients[2]->pending(), QByteArray());
    QVERIFY(capture.lines().isEmpty());
}

void TestSocketAdaptor::signalWithoutSubscribers()
{
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    auto client = connectClient();
    QVERIFY(client);
    LogCapture capture;
    // No connection subscribed, so the signal goes nowhere; a warning names changed(int) and the
    // client receives nothing.
    m_adaptor->emitSignal("changed", SocketArgument(1));
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).priority, LOG_USER | LOG_WARNING);
    QCOMPARE(
        capture.lines().at(0).text, QByteArray("emitted signal with no subscribers changed(int)"));
    QCOMPARE(client->pending(), QByteArray());
}

void TestSocketAdaptor::failedWriteToOneSubscriberSparesTheOthers()
{
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    std::map<QByteArray, std::unique_ptr<RawPeer>> clients;
    for (const char *name : { "a", "b" }) {
        clients[name] = connectClient();
        QVERIFY(clients[name]);
        clients[name]->send(clientNameMessage(name) + subscriptionMessage("changed(int)")
            + callMessage(true, 1, "nothing"));
        QCOMPARE(clients[name]->receive(9).toHex(), voidReply(1).toHex());
    }

    // The first client in the service's order goes away, and the service has not noticed
    // yet: its socket is closed, but the connection is still there.
    SocketConnection *first = m_adaptor->connections().first();
    Socket *broken = first->socket();
    // Cutting every signal from the socket to the adaptor is what keeps the adaptor from learning
    // of the close.
    disconnect(broken, nullptr, m_adaptor.get(), nullptr);
    const QByteArray brokenName = first->receiveState().clientName;
    const QByteArray otherName = brokenName == "a" ? "b" : "a";
    QSignalSpy gone(broken, &Socket::disconnected);
    clients[brokenName]->close();
    // The socket itself has now seen the close, so writing the signal to it fails.
    QTRY_COMPARE(gone.count(), 1);

    LogCapture capture;
    m_adaptor->emitSignal("changed", SocketArgument(3));
    const QByteArray message = hex("45bfd7a302"
                                   "6368616e67656400"
                                   "0503000000"
                                   "00");
    QCOMPARE(clients[otherName]->receive(message.size()).toHex(), message.toHex());
    // The other subscriber still gets the message; the failure is only logged.
    QVERIFY(capture.texts().contains("failed to send signal changed(int)"));
}

void TestSocketAdaptor::subscriberLeavingWhileSignalIsWritten_data()
{
    QTest::addColumn<int>("leaving");
    QTest::newRow("first in the service's order") << 0;
    QTest::newRow("middle") << 1;
    QTest::newRow("last") << 2;
}

// Waiting for a subscriber's bytes to leave notices its peer has gone and drops the connection
// right there, in the middle of the loop over the subscribers.
void TestSocketAdaptor::subscriberLeavingWhileSignalIsWritten()
{
    QFETCH(int, leaving);
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    std::map<QByteArray, std::unique_ptr<RawPeer>> clients;
    for (const char *name : { "a", "b", "c" }) {
        clients[name] = connectClient();
        QVERIFY(clients[name]);
        clients[name]->send(clientNameMessage(name) + subscriptionMessage("changed(int)")
            + callMessage(true, 1, "nothing"));
        QCOMPARE(clients[name]->receive(9).toHex(), voidReply(1).toHex());
    }
    // Picks by position in the adaptor's own order, so each row puts the leaving client at a
    // different place in the loop over subscribers.
    const QByteArray leavingName
        = m_adaptor->connections().values().at(leaving)->receiveState().clientName;
    QSignalSpy disconnected(m_adaptor.get(), &SocketAdaptor::clientDisconnected);
    // The service gets no chance to notice before the signal goes out.
    clients[leavingName]->close();

    m_adaptor->emitSignal("changed", SocketArgument(3));
    // No event loop has run since the close, so one clientDisconnected and two remaining
    // connections show the drop happened inside emitSignal.
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(m_adaptor->connections().size(), 2);
    const QByteArray message = hex("45bfd7a302"
                                   "6368616e67656400"
                                   "0503000000"
                                   "00");
    // Both remaining subscribers get the signal wherever the leaving one sat in the loop.
    for (auto &client : clients) {
        if (client.first != leavingName)
            QCOMPARE(client.second->receive(message.size()).toHex(), message.toHex());
    }
}

void TestSocketAdaptor::acceptedSocketsFreedAfterClientsLeave_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}

// The Qt server owns what it accepted; it frees such a socket only through the hook on the
// wrapper's destruction, which the connection must leave in place when it deletes the wrapper.
void TestSocketAdaptor::acceptedSocketsFreedAfterClientsLeave()
{
    QFETCH(bool, tcp);
    const int cycles = 20;
    quint16 port = 0;
    if (tcp) {
        QVERIFY(m_adaptor->listenTcp(m_dir->path(), 0));
        // Port 0 picks a free port; the cast to TcpServer gives access to serverPort.
        port = static_cast<TcpServer *>(m_adaptor->server())->serverPort();
    } else {
        QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    }
    // Counts the Qt sockets still children of the server, which must fall to 0 once all cycles are
    // done.
    const auto liveQtSockets = [&] {
        return tcp ? m_adaptor->server()->findChildren<QTcpSocket *>().size()
                   : m_adaptor->server()->findChildren<QLocalSocket *>().size();
    };

    // Twenty cycles of connect, call and leave; a socket kept each time would leave 20 children.
    for (int i = 0; i < cycles; ++i) {
        std::unique_ptr<QIODevice> client;
        if (tcp) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket->waitForConnected(10000));
            client = std::move(socket);
        } else {
            auto socket = std::make_unique<QLocalSocket>();
            socket->connectToServer(path("tst.service"));
            QVERIFY(socket->waitForConnected(10000));
            client = std::move(socket);
        }
        QTRY_COMPARE(m_adaptor->connections().size(), 1);
        // The reply to this call is never read; the client just goes.
        client->write(callMessage(true, 1, "nothing"));
        QTRY_COMPARE(m_adaptor->calls.size(), i + 1);
        client.reset();
        QTRY_COMPARE(m_adaptor->connections().size(), 0);
    }
    QTRY_COMPARE(liveQtSockets(), 0);
}

// The rest of a broken call with reply swallows what comes behind it until its time-out; what
// is left in the buffer then is parsed at once, not when some later byte arrives.
void TestSocketAdaptor::callBufferedBehindTimedOutCallRunsWithoutMoreBytes()
{
    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    auto client = connectClient();
    QVERIFY(client);

    // A string said to be 1000 bytes long, then a complete call.
    client->send(callMessage(true, 0x0303, "record").chopped(1) + hex("02e8030000")
        + callMessage(true, 4, "nothing"));
    // The announced 1000 bytes swallow the following nothing call as string data until the
    // time-out; then the broken call with id 0x0303 gets its failure reply.
    QCOMPARE(client->receive(8, 15000).toHex(), hex("45bfd7a303030300").toHex());
    // Only 3 s and no further bytes sent, so the nothing call must be parsed straight from the
    // buffer.
    QCOMPARE(client->receive(9, 3000).toHex(), voidReply(4).toHex());
    // record never ran; only the call behind it did.
    QCOMPARE(m_adaptor->calls, QStringList { "nothing" });
}

void TestSocketAdaptor::tcpPortFile()
{
    // A link planted under the file's name is replaced, not written through.
    const QString portFile = path("tst.service.port");
    QFile victim(path("victim"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("untouched");
    victim.close();
    // With the link in place, a write through it would land in victim.
    QVERIFY(QFile::link(victim.fileName(), portFile));

    QVERIFY(m_adaptor->listenTcp(m_dir->path(), 0));
    // listenTcp left a regular file where the link was.
    QVERIFY(!QFileInfo(portFile).isSymLink());
    QFile file(portFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray digits = file.readAll();
    bool number = false;
    const quint16 port = digits.toUShort(&number);
    QVERIFY(number && port != 0);
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("untouched"));
    // Only the port file and victim remain in the directory.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::System),
        QStringList({ "tst.service.port", "victim" }));

    // The port read from the file is the one the server listens on: a text call over it gets the
    // hello reply.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(10000));
    client.write(callMessage(true, 2, "text"));
    const QByteArray expected = hex("45bfd7a303020001"
                                    "0105000000"
                                    "68656c6c6f");
    QTRY_COMPARE_WITH_TIMEOUT(client.bytesAvailable(), qint64(expected.size()), 10000);
    QCOMPARE(client.readAll().toHex(), expected.toHex());
}

void TestSocketAdaptor::localSocketForOwnerOnly()
{
    // A stale file of an earlier run is replaced.
    QFile stale(path("tst.service"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    // With mask 0022, a socket made with mode 0777 would come out 0755. The expected 0700 shows
    // the adaptor sets owner-only access itself.
    const mode_t mask = umask(0022);

    QVERIFY(m_adaptor->listenLocal(m_dir->path()));
    struct stat status;
    QCOMPARE(stat(QFile::encodeName(path("tst.service")).constData(), &status), 0);
    QVERIFY(S_ISSOCK(status.st_mode));
    QCOMPARE(status.st_mode & 0777, mode_t(0700));
    QCOMPARE(umask(mask), mode_t(0022)); // the process's own mask is back

    auto client = connectClient();
    QVERIFY(client);
    // The stale plain file was replaced by a socket that clients can reach.
    client->send(callMessage(true, 1, "nothing"));
    QCOMPARE(client->receive(9).toHex(), voidReply(1).toHex());
}

void TestSocketAdaptor::heartbeat_data()
{
    QTest::addColumn<QString>("socketType");
    QTest::newRow("local") << "local";
    QTest::newRow("tcp") << "tcp";
}

void TestSocketAdaptor::heartbeat()
{
    QFETCH(QString, socketType);
    setSocketSettings(m_dir->path(), socketType);
    const bool tcp = socketType == QLatin1String("tcp");
    // Logged each time the pinger cannot reach the diagnosis service.
    const QByteArray failure = "Failed to connect to diagnosis, retrying with heartbeat";

    LogCapture capture;
    PingAdaptor pinger;
    // 100 ms ticks keep several retries within QTRY's default wait.
    pinger.setHeartbeatInterval(100);
    QVERIFY(tcp ? pinger.listenTcp(m_dir->path(), 0) : pinger.listenLocal(m_dir->path()));
    QVERIFY(capture.texts().contains(failure));
    // With no diagnosis service there is no interface to it.
    QVERIFY(!pinger.diagnosisInterface());
    // Every tick tries again while the diagnosis service is away.
    QTRY_VERIFY(capture.texts().count(failure) >= 3);

    FakeDiagnosis diagnosis;
    QVERIFY(tcp ? diagnosis.listenTcp(m_dir->path(), 0) : diagnosis.listenLocal(m_dir->path()));
    QTRY_VERIFY(!diagnosis.pings.isEmpty());
    // The first ping carries 255, since setStage has not yet been called.
    QCOMPARE(diagnosis.pings.first(), QString("tst.pinger 255"));
    pinger.setStage(4);
    // Each ping reads the stage anew, so a later ping carries 4.
    QTRY_COMPARE(diagnosis.pings.last(), QString("tst.pinger 4"));
}

void TestSocketAdaptor::heartbeatLostAfterDiagnosisRestart_data()
{
    // The same local and tcp rows as heartbeat.
    heartbeat_data();
}

void TestSocketAdaptor::heartbeatLostAfterDiagnosisRestart()
{
    QFETCH(QString, socketType);
    setSocketSettings(m_dir->path(), socketType);
    const bool tcp = socketType == QLatin1String("tcp");
    // Returns nullptr when listening fails, so QVERIFY can report it.
    const auto startDiagnosis = [&] {
        auto diagnosis = std::make_unique<FakeDiagnosis>();
        if (!(tcp ? diagnosis->listenTcp(m_dir->path(), 0) : diagnosis->listenLocal(m_dir->path())))
            diagnosis.reset();
        return diagnosis;
    };

    auto diagnosis = startDiagnosis();
    QVERIFY(diagnosis);
    PingAdaptor pinger;
    pinger.setHeartbeatInterval(100);
    QVERIFY(tcp ? pinger.listenTcp(m_dir->path(), 0) : pinger.listenLocal(m_dir->path()));
    QTRY_VERIFY(!diagnosis->pings.isEmpty());

    // The service goes and comes back; the old connection is gone for good.
    diagnosis.reset();
    // Three heartbeat ticks of 100 ms pass with the service gone.
    QTest::qWait(300);
    diagnosis = startDiagnosis();
    QVERIFY(diagnosis);
    pinger.setStage(4);
    // At least three pings reach the new service, so the pinger reconnected rather than keep the
    // old connection; the last ping carries stage 4.
    QTRY_VERIFY_WITH_TIMEOUT(diagnosis->pings.size() >= 3, 10000);
    QCOMPARE(diagnosis->pings.last(), QString("tst.pinger 4"));
}

TEST_MAIN_WITH_OWN_SETTINGS(TestSocketAdaptor)

#include "tst_socketadaptor.moc"
