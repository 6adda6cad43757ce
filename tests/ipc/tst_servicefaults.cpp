// A service in a process of its own, faced with what its surroundings do wrong: a client that
// stops reading, a flood of calls, descriptors that run out, more clients than it keeps, memory
// that runs out.
#include "ipc/socketadaptor.h"
#include "ipc/socketinterface.h"
#include "tests/hexbytes.h"
#include "tests/ipc/servicefixture.h"
#include "tests/ipc/serviceprocess.h"
#include "tests/runname.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char ServiceName[] = "tst.echo";
// A second service, for the first to call.
const char BlobsName[] = "tst.blobs";

QByteArray segmentName()
{
    return runname::of("tst_servicefaults_");
}

QByteArray int32(qint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((quint32(value) >> (8 * i)) & 0xff);
    return bytes;
}

// A call of blob(int) with reply, asking for `size` bytes back.
QByteArray blobCall(quint16 callId, int size)
{
    return hex("45bfd7a300") + char(callId & 0xff) + char(callId >> 8) + "blob" + '\0' + hex("05")
        + int32(size) + '\0';
}

const QByteArray NothingCall = hex("45bfd7a301") + "nothing" + hex("0000");

// A call of echo with reply and one String8 value of `size` bytes.
QByteArray bigCall(int size)
{
    return hex("45bfd7a300") + hex("0100") + "echo" + '\0' + hex("02") + int32(size)
        + QByteArray(size, 'x') + '\0';
}

// A client of raw bytes that reads only when told to: a connection that stops reading.
class RawClient
{
public:
    ~RawClient() { close(); }
    bool connect(int socketType, const QString &dir)
    {
        const QString path = dir + QLatin1Char('/') + QLatin1String(ServiceName);
        if (socketType == 0) {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(path);
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()) + 1);
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            return ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        }
        QFile portFile(path + QLatin1String(".port"));
        if (!portFile.open(QIODevice::ReadOnly))
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(portFile.readAll().toUShort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    // What the kernel takes now, without waiting.
    qint64 send(const QByteArray &bytes)
    {
        const ssize_t sent
            = ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent < 0 ? 0 : sent;
    }
    // Sends all of it, waiting for room as needed; false if the service closed the connection
    // first or did not take it within msecs.
    bool sendAll(const QByteArray &bytes, int msecs)
    {
        const QDeadlineTimer deadline(msecs);
        qint64 sent = 0;
        while (sent < bytes.size() && !deadline.hasExpired()) {
            pollfd writable { m_fd, POLLOUT, 0 };
            if (::poll(&writable, 1, int(qMax<qint64>(1, deadline.remainingTime()))) != 1)
                return false;
            const ssize_t taken = ::send(m_fd, bytes.constData() + sent,
                size_t(bytes.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (taken < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            sent += qMax<ssize_t>(taken, 0);
        }
        return sent == bytes.size();
    }
    // Reads until the service closed the connection; false if it did not within msecs.
    bool readUntilClosed(int msecs)
    {
        const QDeadlineTimer deadline(msecs);
        char buffer[65536];
        while (!deadline.hasExpired()) {
            pollfd readable { m_fd, POLLIN, 0 };
            if (::poll(&readable, 1, int(qMax<qint64>(1, deadline.remainingTime()))) != 1)
                return false;
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

} // namespace

class TestServiceFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { m_busyTable.reset(); }
    void init();
    void cleanup();

    void clientThatStopsReadingLeavesOthersServed_data();
    void clientThatStopsReadingLeavesOthersServed();
    void callsOfAClientThatStopsReadingWaitInTheKernel();
    void burstOfCallsAllServed();
    void descriptorsRunOut_data();
    void descriptorsRunOut();
    void clientsBeyondTheLimitClosedAtOnce();
    void callTooBigForMemoryClosesOnlyItsConnection_data();
    void callTooBigForMemoryClosesOnlyItsConnection();
    void replyTooBigForMemoryClosesOnlyItsConnection_data();
    void replyTooBigForMemoryClosesOnlyItsConnection();

private:
    // Blocking echo calls from a client of our own: whether each came back within msecs.
    bool echoesAnswered(int socketType, int calls, int msecs);

    std::unique_ptr<OwnBusyTable> m_busyTable;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ServiceProcess> m_service;
};

void TestServiceFaults::initTestCase()
{
    m_busyTable
        = std::make_unique<OwnBusyTable>(segmentName(), "tst.client", ServiceName, BlobsName);
    // A fault that loses a reply fails the wait in seconds, not after twenty minutes.
    SocketInterface::setReturnValueWaitSlice(500);
    SocketInterface::setReturnValueTimeout(2000);
}

void TestServiceFaults::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_service = std::make_unique<ServiceProcess>();
    m_service->keepLog();
}

void TestServiceFaults::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning("service log:\n%s", m_service->log().constData());
    m_service.reset();
}

bool TestServiceFaults::echoesAnswered(int socketType, int calls, int msecs)
{
    SocketInterface client(socketType, QLatin1String(ServiceName), m_dir->path());
    if (!client.isConnected())
        return false;
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer clock;
        clock.start();
        const SocketArgument reply
            = client.call(SocketInterface::Blocking, "echo", SocketArgument(qint32(i)));
        if (!reply.isValid() || reply.toInt32() != i || clock.elapsed() > msecs)
            return false;
    }
    return true;
}

void TestServiceFaults::clientThatStopsReadingLeavesOthersServed_data()
{
    QTest::addColumn<int>("socketType");
    QTest::newRow("local") << 0;
    QTest::newRow("tcp") << 1;
}

// One stuck peer must not silence the service towards everybody else; it is closed once its
// replies have waited for the reply time-out.
void TestServiceFaults::clientThatStopsReadingLeavesOthersServed()
{
    QFETCH(int, socketType);
    m_service->setEnvironment({ QStringLiteral("TESTSERVICE_REPLY_TIMEOUT_MS=3000") });
    QVERIFY(m_service->start(socketType, m_dir->path(), ServiceName, segmentName()));

    RawClient stuck;
    QVERIFY(stuck.connect(socketType, m_dir->path()));
    QByteArray calls;
    for (int i = 0; i < 300; ++i)
        calls += blobCall(quint16(i), 65536);
    QCOMPARE(stuck.send(calls), qint64(calls.size()));
    QElapsedTimer clock;
    clock.start();

    QVERIFY(echoesAnswered(socketType, 20, 1000));
    QVERIFY(clock.elapsed() < 3000);
    // Still not reading when the time-out ends it.
    QTest::qWait(int(qMax<qint64>(0, 4000 - clock.elapsed())));
    QVERIFY(stuck.readUntilClosed(10000));
    const QByteArray log = m_service->log();
    QCOMPARE(log.count("failed to write pending bytes"), 1);
    QCOMPARE(log.count("invoke of blob failed"), 1);
    QVERIFY(echoesAnswered(socketType, 3, 1000));
}

// A client that sends and never reads cannot make the service read, invoke and hold without
// end: its calls wait in the kernel while its replies wait to leave.
void TestServiceFaults::callsOfAClientThatStopsReadingWaitInTheKernel()
{
    QVERIFY(m_service->start(0, m_dir->path(), ServiceName, segmentName()));
    RawClient stuck;
    QVERIFY(stuck.connect(0, m_dir->path()));
    const QByteArray call = blobCall(1, 65536);
    QByteArray burst;
    for (int i = 0; i < 1000; ++i)
        burst += call;
    qint64 sent = 0;
    const QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired() && sent < 100 * burst.size()) {
        const qint64 taken = stuck.send(burst);
        sent += taken;
        if (taken < burst.size())
            QTest::qWait(20);
    }
    SocketInterface client(0, QLatin1String(ServiceName), m_dir->path());
    QVERIFY(client.isConnected());
    const SocketArgument invoked = client.call(SocketInterface::Blocking, "blobCount");
    QVERIFY(invoked.isValid());
    // What one read takes before the pause, not what the client managed to send.
    QVERIFY2(invoked.toInt32() < 5000,
        qPrintable(QStringLiteral("%1 of %2 calls invoked")
                       .arg(invoked.toInt32())
                       .arg(sent / call.size())));
}

// Calls that arrive faster than they are invoked pause the reading, which must start again
// once they are done.
void TestServiceFaults::burstOfCallsAllServed()
{
    QVERIFY(m_service->start(0, m_dir->path(), ServiceName, segmentName()));
    QByteArray burst;
    for (int i = 0; i < 3000; ++i)
        burst += NothingCall;
    RawClient flood;
    QVERIFY(flood.connect(0, m_dir->path()));
    QCOMPARE(flood.send(burst), qint64(burst.size()));
    SocketInterface client(0, QLatin1String(ServiceName), m_dir->path());
    QVERIFY(client.isConnected());
    int done = 0;
    for (int i = 0; i < 100 && done < 3000; ++i) {
        done = client.call(SocketInterface::Blocking, "nothingCount").toInt32();
        if (done < 3000)
            QTest::qWait(20);
    }
    QCOMPARE(done, 3000);
}

void TestServiceFaults::descriptorsRunOut_data()
{
    QTest::addColumn<int>("socketType");
    QTest::newRow("local") << 0;
    QTest::newRow("tcp") << 1;
}

// Out of descriptors, the service cannot take new clients for a while; it must take them again
// once descriptors are free, and say what happened once.
void TestServiceFaults::descriptorsRunOut()
{
    QFETCH(int, socketType);
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizers' runtime checks pointers through a pipe of its own, which it cannot "
          "open without descriptors, and reports a fault where there is none");
#endif
    m_service->setEnvironment({ QStringLiteral("TESTSERVICE_NOFILE=64") });
    QVERIFY(m_service->start(socketType, m_dir->path(), ServiceName, segmentName()));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connect(socketType, m_dir->path()));
    }
    QTest::qWait(500);
    clients.clear();
    QTest::qWait(300);

    QVERIFY(echoesAnswered(socketType, 3, 1000));
    QCOMPARE(m_service->log().count("cannot accept connections"), 1);
}

// Beyond the limit a new client is closed at once; earlier ones stay served, and once some
// leave new ones are taken again.
void TestServiceFaults::clientsBeyondTheLimitClosedAtOnce()
{
    m_service->setEnvironment({ QStringLiteral("TESTSERVICE_CONNECTION_LIMIT=10") });
    QVERIFY(m_service->start(0, m_dir->path(), ServiceName, segmentName()));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 15; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connect(0, m_dir->path()));
    }
    for (int i = 10; i < 15; ++i)
        QVERIFY(clients[size_t(i)]->readUntilClosed(5000));
    QCOMPARE(m_service->log().count("the limit of 10 clients is reached"), 1);
    clients.resize(5);
    QTest::qWait(200);
    QVERIFY(echoesAnswered(0, 3, 1000));
}

void TestServiceFaults::callTooBigForMemoryClosesOnlyItsConnection_data()
{
    QTest::addColumn<int>("growth");
    // In MiB above what the service has once up.
    QTest::newRow("receive buffer cannot grow") << 40;
    // The whole message fits, a copy of its value beside it does not.
    QTest::newRow("value cannot be copied out") << 100;
}

// A value too big for the memory left must not end the service: that message is dropped with
// its connection, and everybody else is served.
void TestServiceFaults::callTooBigForMemoryClosesOnlyItsConnection()
{
    SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_CAPPED();
    QFETCH(int, growth);
    m_service->capMemoryGrowth(growth);
    QVERIFY(m_service->start(0, m_dir->path(), ServiceName, segmentName()));

    RawClient big;
    QVERIFY(big.connect(0, m_dir->path()));
    big.sendAll(bigCall(60 << 20), 10000);
    QVERIFY(big.readUntilClosed(10000));
    QVERIFY(echoesAnswered(0, 3, 1000));
    QCOMPARE(m_service->log().count("no memory for a message"), 1);
}

void TestServiceFaults::replyTooBigForMemoryClosesOnlyItsConnection_data()
{
    QTest::addColumn<bool>("blocking");
    QTest::newRow("read during a blocking call") << true;
    QTest::newRow("read by the event loop") << false;
}

// The same on the client side of a service that calls another one: the reply that does not fit
// ends that connection as a socket failure would, and the process goes on.
void TestServiceFaults::replyTooBigForMemoryClosesOnlyItsConnection()
{
    SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_CAPPED();
    QFETCH(bool, blocking);
    ServiceProcess blobs;
    QVERIFY(blobs.start(0, m_dir->path(), BlobsName, segmentName()));
    m_service->capMemoryGrowth(40);
    QVERIFY(m_service->start(0, m_dir->path(), ServiceName, segmentName()));
    // The service under test is busy with its own call meanwhile.
    SocketInterface::setReturnValueTimeout(10000);
    const auto restore = qScopeGuard([] { SocketInterface::setReturnValueTimeout(2000); });

    SocketInterface client(0, QLatin1String(ServiceName), m_dir->path());
    QVERIFY(client.isConnected());
    const SocketArgument service(QString::fromLatin1(BlobsName));
    const SocketArgument size(qint32(60 << 20));
    const QString outcome = QStringLiteral("disconnected, error SocketResourceError");
    if (blocking) {
        const SocketArgument fetched
            = client.call(SocketInterface::Blocking, "fetchBlob", service, size);
        QCOMPARE(fetched.toString16(), QStringLiteral("invalid, ") + outcome);
    } else {
        client.call(SocketInterface::Blocking, "fetchBlobLater", service, size);
        QString fetched;
        for (int i = 0; i < 100; ++i) {
            fetched = client.call(SocketInterface::Blocking, "fetched").toString16();
            if (fetched != QLatin1String("waiting"))
                break;
            QTest::qWait(50);
        }
        QCOMPARE(fetched, outcome);
    }
    const SocketArgument small = client.call(
        SocketInterface::Blocking, "fetchBlob", service, SocketArgument(qint32(1000)));
    QCOMPARE(small.toString16(), QStringLiteral("1000 bytes"));
    QCOMPARE(m_service->log().count("no memory for a message"), 1);
}

QTEST_GUILESS_MAIN(TestServiceFaults)
#include "tst_servicefaults.moc"
