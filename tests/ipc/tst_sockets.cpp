#include "callwire/callprotocol.h"
#include "callwire/messageparser.h"
#include "ipc/socket.h"
#include "ipc/socketserver.h"
#include "ipc/socketwriter.h"

#include "tests/ipc/fakesocket.h"
#include "tests/logcapture.h"

#include <QtTest>

#include <thread>

#include <algorithm>
#include <csignal>
#include <malloc.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int WaitMsecs = 5000;

// A listening server of one transport, a client connected to it and the accepted end.
struct Connection
{
    std::unique_ptr<SocketServer> server;
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> accepted;
    QString peerName;
};

// "local" and "tcp" serve the accepted end through a Qt socket; "descriptor" is a local
// connection whose accepted end is served from its descriptor, as a service serves its clients.
bool open(const QString &transport, const QString &dir, Connection &connection)
{
    if (transport == "local" || transport == "descriptor") {
        const QString path = dir + "/service";
        auto server = std::make_unique<LocalServer>(transport == "local"
                ? LocalServer::Serving::QtSocket
                : LocalServer::Serving::Descriptor);
        if (!server->listen(path))
            return false;
        auto client = std::make_unique<LocalSocket>();
        client->connectToServer(path, QIODevice::ReadWrite);
        connection.client = std::move(client);
        connection.server = std::move(server);
        connection.peerName = path;
    } else {
        auto server = std::make_unique<TcpServer>();
        if (!server->listen(QHostAddress::LocalHost, 0))
            return false;
        auto client = std::make_unique<TcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, server->serverPort(), QIODevice::ReadWrite);
        connection.peerName = "127.0.0.1:" + QString::number(server->serverPort());
        connection.client = std::move(client);
        connection.server = std::move(server);
    }
    if (!connection.client->waitForConnected(WaitMsecs))
        return false;
    QSignalSpy pending(connection.server.get(), &SocketServer::newConnection);
    if (pending.isEmpty() && !pending.wait(WaitMsecs))
        return false;
    connection.accepted.reset(connection.server->nextPendingConnection());
    return connection.accepted != nullptr;
}

template <typename QtSocket> QtSocket *acceptedQtSocket(SocketServer &server)
{
    const QList<QtSocket *> sockets = server.findChildren<QtSocket *>();
    return sockets.size() == 1 ? sockets.first() : nullptr;
}

QAbstractSocket::SocketState stateOf(QObject *socket)
{
    if (auto *local = qobject_cast<QLocalSocket *>(socket))
        return QAbstractSocket::SocketState(local->state());
    return qobject_cast<QTcpSocket *>(socket)->state();
}

// Handlers that keep what the parsers found, for the round trip over a real connection.
struct CallCollector : ServiceMessageHandler
{
    QByteArrayList calls;
    void callNameParsed() override { }
    void callReceived(const ReceivedCall &call) override
    {
        calls << call.signature() + " " + QByteArray::number(call.callId) + " "
                + call.values[0].toDebugString().toUtf8();
    }
    void clientNameReceived(const QByteArray &) override { }
};

struct ReplyCollector : ClientMessageHandler
{
    QByteArrayList replies;
    void returnValueReceived(quint16 callId, const SocketArgument &value, ReturnPath) override
    {
        replies << QByteArray::number(callId) + " " + value.toDebugString().toUtf8();
    }
    void signalReceived(const QByteArray &, const SocketArgument *, int) override { }
};

// Reads count bytes from a descriptor on a thread of its own, so that the test thread can
// block in a flush or a readiness wait while the other end drains; then writes the answer, as
// a peer that replies only to a whole request.
class DescriptorReader
{
public:
    DescriptorReader(qintptr descriptor, qsizetype count, const QByteArray &answer = QByteArray())
        : m_thread([this, descriptor, count, answer] { run(int(descriptor), count, answer); })
    { }
    ~DescriptorReader() { take(); }
    Q_DISABLE_COPY(DescriptorReader)

    QByteArray take()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }

private:
    void run(int descriptor, qsizetype count, const QByteArray &answer)
    {
        QDeadlineTimer deadline(4 * WaitMsecs);
        char chunk[64 * 1024];
        while (m_received.size() < count && !deadline.hasExpired()) {
            pollfd readable { descriptor, POLLIN, 0 };
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (got > 0)
                m_received.append(chunk, got);
        }
        if (m_received.size() == count && !answer.isEmpty())
            (void)::send(descriptor, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
    }

    QByteArray m_received;
    std::thread m_thread;
};

// Holds SIGPIPE back on this thread while it lives, so that a write that raised it shows as a
// pending signal instead of ending the test run (ctest ignores the signal; the service does not).
class SigpipeCatcher
{
public:
    SigpipeCatcher()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeCatcher()
    {
        raised();
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    Q_DISABLE_COPY(SigpipeCatcher)

    // Whether SIGPIPE was raised since the last look; takes it.
    bool raised()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGPIPE))
            return false;
        const timespec none { 0, 0 };
        sigtimedwait(&m_pipe, nullptr, &none);
        return true;
    }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
};

QByteArray pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) % 251);
    return bytes;
}

qintptr acceptedDescriptor(const QString &transport, Connection &c)
{
    if (transport == "descriptor")
        return c.accepted->descriptor();
    if (transport == "local")
        return acceptedQtSocket<QLocalSocket>(*c.server)->socketDescriptor();
    return acceptedQtSocket<QTcpSocket>(*c.server)->socketDescriptor();
}

// The accepted end goes away at once, unread bytes and all.
void abortAccepted(const QString &transport, Connection &c)
{
    if (transport == "descriptor")
        c.accepted->abort();
    else if (transport == "local")
        acceptedQtSocket<QLocalSocket>(*c.server)->abort();
    else
        acceptedQtSocket<QTcpSocket>(*c.server)->abort();
}

} // namespace

class TestSockets : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void bytesCrossBothWays_data();
    void bytesCrossBothWays();
    void callAndReplyCrossARealConnection_data();
    void callAndReplyCrossARealConnection();
    void readinessWait_data();
    void readinessWait();
    void partialSendOnAFullBufferKeepsEveryByteInOrder_data();
    void partialSendOnAFullBufferKeepsEveryByteInOrder();
    void readinessWaitSendsWhatIsStillQueued_data();
    void readinessWaitSendsWhatIsStillQueued();
    void bytesOfWaitsAndOfTheEventLoopKeepTheirOrder_data();
    void bytesOfWaitsAndOfTheEventLoopKeepTheirOrder();
    void bigValueLeavesFromWhereItLies_data();
    void bigValueLeavesFromWhereItLies();
    void peerEndingSeenByAReadinessWait_data();
    void peerEndingSeenByAReadinessWait();
    void writeToAClosedPeerRaisesNoSigpipe();
    void acceptedEndSendingToAPeerThatHasGone_data();
    void acceptedEndSendingToAPeerThatHasGone();
    void pausedReadingLeavesTheBytesWithThePeer_data();
    void pausedReadingLeavesTheBytesWithThePeer();
    void connectErrors_data();
    void connectErrors();
    void peerLeaving_data();
    void peerLeaving();
    void errorNames_data();
    void errorNames();
    void errorValueWithoutName();
    void ownedSocketIsDeletedWithItsWrapper();
    void acceptedSocket_data();
    void acceptedSocket();
    void noPendingConnection();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSockets::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestSockets::bytesCrossBothWays_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("local") << "local";
    QTest::newRow("tcp") << "tcp";
    QTest::newRow("local, served from the descriptor") << "descriptor";
}

void TestSockets::bytesCrossBothWays()
{
    QFETCH(QString, transport);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    QCOMPARE(c.client->peerName(), c.peerName);
    QCOMPARE(c.accepted->peerName(), QString());
    QVERIFY(c.client->isValid());
    QVERIFY(c.accepted->isValid());

    QSignalSpy readyRead(c.accepted.get(), &Socket::readyRead);
    QCOMPARE(c.client->write("hello", 5), qint64(5));
    QVERIFY(c.client->waitForBytesWritten(WaitMsecs) || c.client->bytesToWrite() == 0);
    QVERIFY(readyRead.wait(WaitMsecs));
    QVERIFY(c.accepted->hasBytesAvailable());
    QCOMPARE(c.accepted->readAll(), QByteArray("hello"));
    QVERIFY(!c.accepted->hasBytesAvailable());

    QCOMPARE(c.accepted->write("back", 4), qint64(4));
    QVERIFY(c.accepted->waitForBytesWritten(WaitMsecs));
    QVERIFY(c.client->waitForReadyRead(WaitMsecs));
    QCOMPARE(c.client->readAll(), QByteArray("back"));
    QCOMPARE(c.client->errorText(), QString());
}

void TestSockets::callAndReplyCrossARealConnection_data()
{
    bytesCrossBothWays_data();
}

void TestSockets::callAndReplyCrossARealConnection()
{
    QFETCH(QString, transport);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));

    SocketWriter clientWriter(c.client.get());
    const SocketArgument values[] = { SocketArgument(128) };
    QVERIFY(writeCallMessage(clientWriter, CallWithReply, 7, "run", values, 1));
    QVERIFY(clientWriter.flushPending(WaitMsecs));

    ReceiveState serviceState;
    CallCollector service;
    QSignalSpy serviceRead(c.accepted.get(), &Socket::readyRead);
    QDeadlineTimer deadline(WaitMsecs);
    while (service.calls.isEmpty() && !deadline.hasExpired()) {
        if (!c.accepted->hasBytesAvailable())
            serviceRead.wait(100);
        parseServiceMessages(serviceState, c.accepted->readAll(), service);
    }
    QCOMPARE(service.calls, QByteArrayList { "run(int) 7 int:128" });

    SocketWriter serviceWriter(c.accepted.get());
    QVERIFY(writeReturnValueMessage(serviceWriter, 7, true, SocketArgument(QString("done"))));
    QVERIFY(serviceWriter.flushPending(WaitMsecs));

    ReceiveState clientState;
    ReplyCollector client;
    deadline = QDeadlineTimer(WaitMsecs);
    while (client.replies.isEmpty() && !deadline.hasExpired()) {
        if (!c.client->hasBytesAvailable())
            c.client->waitForReadyRead(100);
        parseClientMessages(clientState, c.client->readAll(), client);
    }
    QCOMPARE(client.replies, QByteArrayList { "7 QString:done" });
}

void TestSockets::readinessWait_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("closedError");
    QTest::newRow("local") << "local"
                           << "PeerClosedError";
    QTest::newRow("tcp") << "tcp"
                         << "RemoteHostClosedError";
    QTest::newRow("local, served from the descriptor") << "descriptor"
                                                       << "PeerClosedError";
}

void TestSockets::readinessWait()
{
    // A blocking call's wait for its reply: the bytes, a wait that runs out and the end of the
    // stream each come out as the Qt socket's own wait reports them.
    QFETCH(QString, transport);
    QFETCH(QString, closedError);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    QSignalSpy errors(c.client.get(), &Socket::error);
    QSignalSpy readyRead(c.client.get(), &Socket::readyRead);
    QSignalSpy disconnected(c.client.get(), &Socket::disconnected);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!c.client->waitForReadyRead(100));
    QVERIFY(clock.elapsed() >= 90);
    QCOMPARE(c.client->errorText(), QString("SocketTimeoutError"));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(readyRead.size(), 0);

    QCOMPARE(c.accepted->write("reply", 5), qint64(5));
    QVERIFY(c.accepted->waitForBytesWritten(WaitMsecs));
    QVERIFY(c.client->waitForReadyRead(WaitMsecs));
    QCOMPARE(readyRead.size(), 1);
    QVERIFY(c.client->hasBytesAvailable());
    QCOMPARE(c.client->readAll(), QByteArray("reply"));
    QVERIFY(!c.client->hasBytesAvailable());

    abortAccepted(transport, c);
    QVERIFY(!c.client->waitForReadyRead(WaitMsecs));
    QCOMPARE(c.client->errorText(), closedError);
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(readyRead.size(), 1);
}

void TestSockets::partialSendOnAFullBufferKeepsEveryByteInOrder_data()
{
    bytesCrossBothWays_data();
}

void TestSockets::partialSendOnAFullBufferKeepsEveryByteInOrder()
{
    QFETCH(QString, transport);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    SocketWriter writer(c.client.get());

    // Nobody reads yet, so the kernel takes only what its buffers hold and the rest waits in
    // the Qt socket; what follows must queue behind it.
    const QByteArray big = pattern(16 * 1024 * 1024, 1);
    QVERIFY(writer.writeBytes(big.constData(), big.size()));
    QVERIFY(c.client->bytesToWrite() > 0);
    QVERIFY(writer.writeBytes("after"));

    // Then a message held back whole and larger than the buffers, and a write that goes out at
    // once.
    const SocketArgument values[] = { SocketArgument(pattern(4 * 1024 * 1024, 2)) };
    FakeSocket recorder;
    SocketWriter recordingWriter(&recorder);
    QVERIFY(writeCallMessage(recordingWriter, CallWithReply, 9, "bulk", values, 1));
    const QByteArray expected = big + "after" + recorder.written() + "tail";

    DescriptorReader reader(acceptedDescriptor(transport, c), expected.size());
    QVERIFY(writer.flushPending(WaitMsecs));
    QCOMPARE(c.client->bytesToWrite(), qint64(0));
    QVERIFY(writeCallMessage(writer, CallWithReply, 9, "bulk", values, 1));
    QVERIFY(writer.flushPending(WaitMsecs));
    QVERIFY(writer.writeBytes("tail"));
    QVERIFY(writer.flushPending(WaitMsecs));
    const QByteArray received = reader.take();
    QCOMPARE(received.size(), expected.size());
    // A mismatch as its position, not as megabytes of hexadecimal.
    const auto mismatch = std::mismatch(received.cbegin(), received.cend(), expected.cbegin());
    QCOMPARE(mismatch.first - received.cbegin(), expected.size());
}

void TestSockets::readinessWaitSendsWhatIsStillQueued_data()
{
    bytesCrossBothWays_data();
}

// A wait for the answer that only watched for bytes to read would never send the rest of a
// request that the kernel could not take at once, and the peer would never answer.
void TestSockets::readinessWaitSendsWhatIsStillQueued()
{
    QFETCH(QString, transport);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    const QByteArray request = pattern(16 * 1024 * 1024, 3);
    QCOMPARE(c.client->write(request.constData(), request.size()), qint64(request.size()));
    QVERIFY(c.client->bytesToWrite() > 0);

    DescriptorReader peer(acceptedDescriptor(transport, c), request.size(), "answer");
    QByteArray answer;
    QDeadlineTimer deadline(2 * WaitMsecs);
    while (answer.size() < 6 && !deadline.hasExpired()) {
        if (c.client->waitForReadyRead(int(deadline.remainingTime())))
            answer += c.client->readAll();
    }
    QCOMPARE(answer, QByteArray("answer"));
    QCOMPARE(peer.take().size(), request.size());
}

void TestSockets::bigValueLeavesFromWhereItLies_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("list");
    QTest::newRow("local, one byte array") << "local" << false;
    QTest::newRow("tcp, one byte array") << "tcp" << false;
    QTest::newRow("local, a list of small strings") << "local" << true;
    QTest::newRow("local served from the descriptor, one byte array") << "descriptor" << false;
}

// A big call to a peer that reads slowly costs the value and a slice, not a second and a third
// copy of it (the message assembled first, then Qt's buffer).
void TestSockets::bigValueLeavesFromWhereItLies()
{
    QFETCH(QString, transport);
    QFETCH(bool, list);
    Connection connection;
    QVERIFY(open(transport, m_dir->path(), connection));
    const int Size = (list ? 8 : 16) * 1024 * 1024;
    QStringList strings;
    for (int i = 0; !list || i < Size / 16; ++i) {
        if (!list)
            break;
        strings << QStringLiteral("%1").arg(i, 15, 10, QLatin1Char('0'));
    }
    const SocketArgument value
        = list ? SocketArgument(strings) : SocketArgument(QByteArray(Size, 'v'));

    SocketWriter writer(connection.client.get());
    const auto allocated = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t before = allocated();
    QVERIFY(writeCallMessage(writer, CallWithReply, 9, "take", &value, 1));
    const size_t grown = allocated() - before;
    QVERIFY(connection.client->bytesToWrite() > Size / 2);
    // Beyond the value: its encoded form for the list (it exists nowhere else), a slice in
    // Qt's buffer for the array, which the queue refers to.
    QVERIFY2(
        grown < size_t((list ? Size : 0) + 3 * 1024 * 1024), qPrintable(QString::number(grown)));
    if (!list)
        QVERIFY2(!value.toString8().isDetached(), "the queue refers to the value");

    // The peer reads it all, in order, and the queue lets go of the value.
    CallCollector calls;
    ReceiveState state;
    const QDeadlineTimer deadline(30000);
    while (calls.calls.isEmpty() && !deadline.hasExpired()) {
        // The writing end moves on in the event loop, the same thread.
        QCoreApplication::processEvents();
        connection.accepted->waitForReadyRead(10);
        parseServiceMessages(state, connection.accepted->readAll(), calls);
    }
    QCOMPARE(calls.calls.size(), 1);
    QVERIFY(calls.calls.first().startsWith(list ? "take(QStringList) 9" : "take(QByteArray) 9"));
    QCOMPARE(connection.client->bytesToWrite(), qint64(0));
    if (!list)
        QVERIFY(value.toString8().isDetached());
}

void TestSockets::bytesOfWaitsAndOfTheEventLoopKeepTheirOrder_data()
{
    bytesCrossBothWays_data();
}

// Bytes that a readiness wait read itself and bytes that the Qt socket read from the event
// loop wait side by side until the next readAll(), which must give them in arrival order.
void TestSockets::bytesOfWaitsAndOfTheEventLoopKeepTheirOrder()
{
    QFETCH(QString, transport);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    SocketWriter peer(c.accepted.get());
    QSignalSpy readyRead(c.client.get(), &Socket::readyRead);

    QVERIFY(peer.writeBytes("1") && peer.flushPending(WaitMsecs));
    QVERIFY(c.client->waitForReadyRead(WaitMsecs));
    QVERIFY(peer.writeBytes("2") && peer.flushPending(WaitMsecs));
    QVERIFY(readyRead.wait(WaitMsecs));
    // The socket holds bytes now: a wait that read past them would put "3" before "2".
    QVERIFY(peer.writeBytes("3") && peer.flushPending(WaitMsecs));
    QVERIFY(c.client->waitForReadyRead(WaitMsecs));
    QCOMPARE(c.client->readAll(), QByteArray("123"));
    QVERIFY(!c.client->hasBytesAvailable());
    QCOMPARE(readyRead.size(), 3);
}

void TestSockets::peerEndingSeenByAReadinessWait_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("closedError");
    for (const char *ending : { "closes with bytes of ours unread", "shuts its side down" }) {
        QTest::addRow("local, peer %s", ending) << "local" << ending << "PeerClosedError";
        QTest::addRow("tcp, peer %s", ending) << "tcp" << ending << "RemoteHostClosedError";
        QTest::addRow("local served from the descriptor, peer %s", ending)
            << "descriptor" << ending << "PeerClosedError";
    }
    QTest::newRow("tcp, peer resets") << "tcp"
                                      << "resets"
                                      << "RemoteHostClosedError";
}

// How the peer ends decides whether the kernel reports the end of the stream or a reset to
// the first read; the bytes sent before the end come out first, and then the end as the Qt
// socket reports it, at once.
void TestSockets::peerEndingSeenByAReadinessWait()
{
    QFETCH(QString, transport);
    QFETCH(QString, ending);
    QFETCH(QString, closedError);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    QSignalSpy errors(c.client.get(), &Socket::error);
    QSignalSpy disconnected(c.client.get(), &Socket::disconnected);
    const int peer = int(acceptedDescriptor(transport, c));

    if (ending == "closes with bytes of ours unread") {
        SocketWriter writer(c.client.get());
        QVERIFY(writer.writeBytes("unread") && writer.flushPending(WaitMsecs));
    }
    QCOMPARE(::send(peer, "reply", 5, MSG_NOSIGNAL), ssize_t(5));
    if (ending == "shuts its side down") {
        QCOMPARE(::shutdown(peer, SHUT_WR), 0);
    } else {
        if (ending == "resets") {
            const linger reset { 1, 0 };
            QCOMPARE(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
        // The bytes of ours are in the peer's kernel buffer, not read by its Qt socket.
        abortAccepted(transport, c);
    }

    QElapsedTimer clock;
    clock.start();
    QVERIFY(c.client->waitForReadyRead(WaitMsecs));
    QCOMPARE(c.client->readAll(), QByteArray("reply"));
    QVERIFY(!c.client->waitForReadyRead(WaitMsecs));
    QVERIFY(clock.elapsed() < WaitMsecs);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(c.client->errorText(), closedError);
    QCOMPARE(disconnected.size(), 1);
    QVERIFY(!c.client->hasBytesAvailable());
}

// A write that meets a peer that has gone must fail as the Qt socket reports it, not end the
// process: the service does not ignore SIGPIPE.
void TestSockets::writeToAClosedPeerRaisesNoSigpipe()
{
    Connection c;
    QVERIFY(open("local", m_dir->path(), c));
    QSignalSpy disconnected(c.client.get(), &Socket::disconnected);
    acceptedQtSocket<QLocalSocket>(*c.server)->abort();
    // The client has not heard of it: no event loop ran since.
    QVERIFY(c.client->isValid());

    SigpipeCatcher sigpipe;
    SocketWriter writer(c.client.get());
    QVERIFY(writer.writeBytes("call"));
    writer.flushPending(WaitMsecs);
    QVERIFY(!sigpipe.raised());
    QCOMPARE(c.client->errorText(), QString("PeerClosedError"));
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, WaitMsecs);
}

void TestSockets::acceptedEndSendingToAPeerThatHasGone_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("local") << "local";
    QTest::newRow("local, served from the descriptor") << "descriptor";
}

// A service's reply to a client that has gone: the bytes are taken, and the failure comes
// from the event loop as the socket's error and its end, not as a SIGPIPE.
void TestSockets::acceptedEndSendingToAPeerThatHasGone()
{
    QFETCH(QString, transport);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    // Not reading, the accepted end learns of the peer's end from its send alone.
    c.accepted->setReadPaused(true);
    QSignalSpy errors(c.accepted.get(), &Socket::error);
    QSignalSpy disconnected(c.accepted.get(), &Socket::disconnected);
    c.client.reset();

    SigpipeCatcher sigpipe;
    QCOMPARE(c.accepted->write("late", 4), qint64(4));
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, WaitMsecs);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(c.accepted->errorText(), QString("PeerClosedError"));
    QVERIFY(!sigpipe.raised());
}

void TestSockets::pausedReadingLeavesTheBytesWithThePeer_data()
{
    acceptedEndSendingToAPeerThatHasGone_data();
}

// Back-pressure of a service: while its end of a client's connection is paused, what the
// client sends waits in the kernel (a Qt socket takes one byte at most), and comes once the
// reading resumes.
void TestSockets::pausedReadingLeavesTheBytesWithThePeer()
{
    QFETCH(QString, transport);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    c.accepted->setReadPaused(true);
    const QByteArray sent = pattern(64 * 1024, 4);
    QCOMPARE(c.client->write(sent.constData(), sent.size()), qint64(sent.size()));
    QVERIFY(SocketWriter(c.client.get()).flushPending(WaitMsecs));
    QTest::qWait(100);
    QByteArray received = c.accepted->readAll();
    QVERIFY2(received.size() <= 1, qPrintable(QString::number(received.size())));

    c.accepted->setReadPaused(false);
    QSignalSpy readyRead(c.accepted.get(), &Socket::readyRead);
    QDeadlineTimer deadline(WaitMsecs);
    while (received.size() < sent.size() && !deadline.hasExpired()) {
        if (!c.accepted->hasBytesAvailable())
            readyRead.wait(100);
        received += c.accepted->readAll();
    }
    QCOMPARE(received, sent);
}

void TestSockets::connectErrors_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("error");

    QTest::newRow("local name nobody listens on") << "local"
                                                  << "ServerNotFoundError";
    QTest::newRow("stale local socket file") << "stale"
                                             << "ConnectionRefusedError";
    QTest::newRow("closed tcp port") << "tcp"
                                     << "ConnectionRefusedError";
}

void TestSockets::connectErrors()
{
    QFETCH(QString, transport);
    QFETCH(QString, error);

    std::unique_ptr<Socket> socket;
    const QString path = m_dir->path() + "/nobody";
    if (transport == "tcp") {
        quint16 port = 0;
        {
            TcpServer server;
            QVERIFY(server.listen(QHostAddress::LocalHost, 0));
            port = server.serverPort();
        }
        auto tcp = std::make_unique<TcpSocket>();
        QSignalSpy spy(tcp.get(), &Socket::error);
        tcp->connectToHost(QHostAddress::LocalHost, port, QIODevice::ReadWrite);
        QVERIFY(!tcp->waitForConnected(WaitMsecs));
        socket = std::move(tcp);
    } else {
        if (transport == "stale") {
            // A socket file whose listener is gone, as a crashed service leaves it.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(fd >= 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            qstrncpy(
                address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ::close(fd);
        }
        auto local = std::make_unique<LocalSocket>();
        local->connectToServer(path, QIODevice::ReadWrite);
        QVERIFY(!local->waitForConnected(WaitMsecs));
        QCOMPARE(local->peerName(), path);
        socket = std::move(local);
    }
    QTRY_COMPARE_WITH_TIMEOUT(socket->errorText(), error, WaitMsecs);
    QVERIFY(!socket->isValid());
}

void TestSockets::peerLeaving_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("error");
    QTest::newRow("local") << "local"
                           << "PeerClosedError";
    QTest::newRow("tcp") << "tcp"
                         << "RemoteHostClosedError";
    QTest::newRow("local, served from the descriptor") << "descriptor"
                                                       << "PeerClosedError";
}

void TestSockets::peerLeaving()
{
    QFETCH(QString, transport);
    QFETCH(QString, error);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));

    QSignalSpy errors(c.accepted.get(), &Socket::error);
    QSignalSpy disconnected(c.accepted.get(), &Socket::disconnected);
    c.client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, WaitMsecs);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), error);
    QCOMPARE(c.accepted->errorText(), error);
}

void TestSockets::errorNames_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");

    const QStringList localNames { "ConnectionRefusedError", "PeerClosedError",
        "ServerNotFoundError", "SocketAccessError", "SocketResourceError", "SocketTimeoutError",
        "DatagramTooLargeError", "ConnectionError", "UnknownSocketError", "UnknownSocketError",
        "UnsupportedSocketOperationError" };
    for (int value = 0; value < localNames.size(); ++value)
        QTest::addRow("local %d", value) << true << value << localNames.at(value);
    QTest::newRow("local -1") << true << -1 << "UnknownSocketError";
    QTest::newRow("local 11") << true << 11 << "UnknownSocketError";
    QTest::newRow("local operation error")
        << true << int(QLocalSocket::OperationError) << "UnknownSocketError";

    const QStringList tcpNames { "ConnectionRefusedError", "RemoteHostClosedError",
        "HostNotFoundError", "SocketAccessError", "SocketResourceError", "SocketTimeoutError",
        "DatagramTooLargeError", "NetworkError", "AddressInUseError",
        "SocketAddressNotAvailableError", "UnsupportedSocketOperationError",
        "UnfinishedSocketOperationError", "ProxyAuthenticationRequiredError",
        "SslHandshakeFailedError", "ProxyConnectionRefusedError", "ProxyConnectionClosedError",
        "ProxyConnectionTimeoutError", "ProxyNotFoundError", "ProxyProtocolError" };
    for (int value = 0; value < tcpNames.size(); ++value)
        QTest::addRow("tcp %d", value) << false << value << tcpNames.at(value);
    QTest::newRow("tcp -1") << false << -1 << "UnknownSocketError";
    QTest::newRow("tcp operation error")
        << false << int(QAbstractSocket::OperationError) << "UnknownSocketError";
    QTest::newRow("tcp temporary error")
        << false << int(QAbstractSocket::TemporaryError) << "UnknownSocketError";
}

void TestSockets::errorNames()
{
    QFETCH(bool, local);
    QFETCH(int, value);
    QFETCH(QString, name);
    QCOMPARE(local ? LocalSocket::errorName(value) : TcpSocket::errorName(value), name);
}

void TestSockets::errorValueWithoutName()
{
    auto *qtLocal = new QLocalSocket;
    LocalSocket local(qtLocal, true);
    QSignalSpy localErrors(&local, &Socket::error);
    emit qtLocal->errorOccurred(QLocalSocket::LocalSocketError(8));
    QCOMPARE(localErrors.size(), 1);
    QCOMPARE(localErrors.first().first().toString(), QString("UnknownSocketError"));
    QCOMPARE(local.errorText(), QString("UnknownSocketError"));

    auto *qtTcp = new QTcpSocket;
    TcpSocket tcp(qtTcp, true);
    QSignalSpy tcpErrors(&tcp, &Socket::error);
    emit qtTcp->errorOccurred(QAbstractSocket::UnknownSocketError);
    QCOMPARE(tcpErrors.size(), 1);
    QCOMPARE(tcp.errorText(), QString("UnknownSocketError"));
}

void TestSockets::ownedSocketIsDeletedWithItsWrapper()
{
    QPointer<QLocalSocket> local = new QLocalSocket;
    QPointer<QTcpSocket> tcp = new QTcpSocket;
    {
        LocalSocket localWrapper(local, true);
        TcpSocket tcpWrapper(tcp, true);
    }
    QVERIFY(local.isNull());
    QVERIFY(tcp.isNull());
}

void TestSockets::acceptedSocket_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("wrapperGoesFirst");
    QTest::newRow("local, wrapper destroyed while connected") << "local" << true;
    QTest::newRow("local, peer leaves first") << "local" << false;
    QTest::newRow("tcp, wrapper destroyed while connected") << "tcp" << true;
    QTest::newRow("tcp, peer leaves first") << "tcp" << false;
}

// The wrapper of an accepted connection leaves the Qt socket to its server, but the server
// releases it once the wrapper is gone and the peer has left, so dead sockets do not pile up.
void TestSockets::acceptedSocket()
{
    QFETCH(QString, transport);
    QFETCH(bool, wrapperGoesFirst);
    Connection c;
    QVERIFY(open(transport, m_dir->path(), c));
    QPointer<QObject> qtSocket = transport == "local"
        ? static_cast<QObject *>(acceptedQtSocket<QLocalSocket>(*c.server))
        : static_cast<QObject *>(acceptedQtSocket<QTcpSocket>(*c.server));
    QVERIFY(qtSocket);

    if (wrapperGoesFirst) {
        c.accepted.reset();
        QCoreApplication::processEvents();
        QVERIFY(qtSocket);
        QCOMPARE(stateOf(qtSocket), QAbstractSocket::ConnectedState);
        auto *device = qobject_cast<QIODevice *>(qtSocket.data());
        QCOMPARE(c.client->write("still", 5), qint64(5));
        QTRY_COMPARE_WITH_TIMEOUT(device->bytesAvailable(), qint64(5), WaitMsecs);
        c.client.reset();
    } else {
        QSignalSpy disconnected(c.accepted.get(), &Socket::disconnected);
        c.client.reset();
        QVERIFY(disconnected.wait(WaitMsecs));
        QVERIFY(qtSocket);
        c.accepted.reset();
    }
    QTRY_VERIFY_WITH_TIMEOUT(qtSocket.isNull(), WaitMsecs);
}

void TestSockets::noPendingConnection()
{
    LocalServer local;
    QVERIFY(local.listen(m_dir->path() + "/idle"));
    QVERIFY(!local.nextPendingConnection());
    TcpServer tcp;
    QVERIFY(tcp.listen(QHostAddress::LocalHost, 0));
    QVERIFY(tcp.serverPort() != 0);
    QVERIFY(!tcp.nextPendingConnection());
}

QTEST_GUILESS_MAIN(TestSockets)
#include "tst_sockets.moc"
