// The owner of a loopback TCP peer, from what the kernel answers to the verdict: the rare
// answers (no socket, uid 0 for a socket that no one owns any more, a request that stays
// half-open) played without the kernel, and the text table read as the kernel writes it.
#include "ipc/peertrust.h"
#include "ipc/tcpowner.h"
#include "tests/loopback.h"
#include "tests/ownsettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using TcpOwner::Answer;

Q_DECLARE_METATYPE(TcpOwner::Answer)

namespace {

// The kernel's number of a request that is not a socket yet; user space has no name for it.
constexpr int NewSynRecv = 12;
constexpr uid_t OtherUser = 4242;

Answer socketOf(int state, uid_t uid, unsigned long long inode = 77)
{
    Answer answer;
    answer.found = true;
    answer.state = state;
    answer.inode = inode;
    answer.uid = uid;
    return answer;
}

// A line of /proc/net/tcp as the kernel prints it.
QByteArray tableLine(int slot, const sockaddr_in &local, const sockaddr_in &remote, int state,
    uid_t uid, unsigned long inode, int timer = 0)
{
    char line[256];
    std::snprintf(line, sizeof line,
        "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu 1 "
        "0000000000000000 100 0 0 10 0",
        slot, unsigned(local.sin_addr.s_addr), unsigned(ntohs(local.sin_port)),
        unsigned(remote.sin_addr.s_addr), unsigned(ntohs(remote.sin_port)), state, 0, 0, timer, 0ul,
        0, unsigned(uid), 0, inode);
    return QByteArray(line);
}

const QByteArray TableHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                               "retrnsmt   uid  timeout inode";

} // namespace

class TestTcpOwner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void verdictFromTheKernelsAnswers_data();
    void verdictFromTheKernelsAnswers();
    void socketTable_data();
    void socketTable();
    void ownConnectionInTheKernelsTable();
};

void TestTcpOwner::verdictFromTheKernelsAnswers_data()
{
    QTest::addColumn<QList<Answer>>("answers"); // one per look; the last one repeats
    QTest::addColumn<int>("owner"); // -1: it cannot be told
    QTest::addColumn<int>("looks");

    const Answer noSocket;
    QTest::newRow("root's socket") << QList<Answer> { socketOf(TCP_ESTABLISHED, 0) } << 0 << 1;
    QTest::newRow("another user's socket")
        << QList<Answer> { socketOf(TCP_ESTABLISHED, OtherUser) } << int(OtherUser) << 1;
    QTest::newRow("unknown owner: no such socket") << QList<Answer> { noSocket } << -1 << 1;
    QTest::newRow("closed, waiting out its time, reported as uid 0")
        << QList<Answer> { socketOf(TCP_TIME_WAIT, 0, 0) } << -1 << 1;
    QTest::newRow("closed client's end in FIN_WAIT2, as uid 0")
        << QList<Answer> { socketOf(TCP_FIN_WAIT2, 0, 0) } << -1 << 1;
    QTest::newRow("closed by its owner with bytes unsent (FIN_WAIT1), as uid 0")
        << QList<Answer> { socketOf(TCP_FIN_WAIT1, 0, 0) } << -1 << 1;
    QTest::newRow("closed by its owner after the peer closed (LAST_ACK), as uid 0")
        << QList<Answer> { socketOf(TCP_LAST_ACK, 0, 0) } << -1 << 1;
    QTest::newRow("shut down for writing, still held")
        << QList<Answer> { socketOf(TCP_FIN_WAIT1, OtherUser) } << int(OtherUser) << 1;
    // A service's end in its listener's queue: no process holds it before accept().
    QTest::newRow("not accepted yet")
        << QList<Answer> { socketOf(TCP_ESTABLISHED, OtherUser, 0) } << int(OtherUser) << 1;
    QTest::newRow("half-open, then root's socket")
        << QList<Answer> { socketOf(TCP_SYN_RECV, 0, 0), socketOf(TCP_ESTABLISHED, 0) } << 0 << 2;
    QTest::newRow("request, then another user's socket")
        << QList<Answer> { socketOf(NewSynRecv, 0, 0), socketOf(TCP_ESTABLISHED, OtherUser) }
        << int(OtherUser) << 2;
    QTest::newRow("half-open, then gone")
        << QList<Answer> { socketOf(NewSynRecv, 0, 0), noSocket } << -1 << 2;
    // Long after the bounded retry has given up, the kernel would report root: a retry that
    // does not end would take it.
    QList<Answer> endless(1000, socketOf(NewSynRecv, 0, 0));
    endless << socketOf(TCP_ESTABLISHED, 0);
    QTest::newRow("a request that stays half-open")
        << endless << -1 << TcpOwner::HalfOpenRetries + 1;
}

void TestTcpOwner::verdictFromTheKernelsAnswers()
{
    QFETCH(QList<Answer>, answers);
    QFETCH(int, owner);
    QFETCH(int, looks);

    int asked = 0;
    int pauses = 0;
    uid_t uid = 12345;
    const bool told = TcpOwner::ownerFromAnswers(
        [&] { return answers.at(std::min<qsizetype>(asked++, answers.size() - 1)); },
        [&] { ++pauses; }, &uid);
    QCOMPARE(asked, looks);
    QCOMPARE(pauses, looks - 1);
    QCOMPARE(told, owner >= 0);
    if (told)
        QCOMPARE(int(uid), owner);
    // The verdict: only a told owner may be trusted, and root only when told so.
    QCOMPARE(told && PeerTrust::isTrustedUser(uid), owner == 0 || owner == int(geteuid()));
}

void TestTcpOwner::socketTable_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("uid");

    const sockaddr_in far = loopback(40000);
    const sockaddr_in self = loopback(4711);
    const QByteArray match = tableLine(1, far, self, TCP_ESTABLISHED, OtherUser, 991) + '\n';
    // Another user's listeners: the table grows by about 150 bytes each.
    QByteArray listeners = TableHeader + '\n';
    for (int i = 0; i < 40000; ++i)
        listeners += tableLine(i + 2, loopback(quint16(10000 + i)), sockaddr_in {}, TCP_LISTEN,
                         OtherUser, 5000ul + ulong(i))
            + '\n';
    QVERIFY(listeners.size() > 4 * 1024 * 1024);

    QTest::newRow("the socket's line")
        << TableHeader + '\n' + match << true << int(TCP_ESTABLISHED) << int(OtherUser);
    QTest::newRow("behind 40000 listeners of another user")
        << listeners + match << true << int(TCP_ESTABLISHED) << int(OtherUser);
    QTest::newRow("the last line, without a line break")
        << TableHeader + '\n' + match.chopped(1) << true << int(TCP_ESTABLISHED) << int(OtherUser);
    QTest::newRow("a closed socket's line")
        << tableLine(1, far, self, TCP_TIME_WAIT, 0, 0, 3) + '\n'
        << true << int(TCP_TIME_WAIT) << 0;
    QTest::newRow("the pair the other way round")
        << tableLine(1, self, far, TCP_ESTABLISHED, 0, 991) + '\n'
        << false << 0 << 0;
    QTest::newRow("behind a line longer than a read")
        << QByteArray(100000, 'x') + '\n' + match << true << int(TCP_ESTABLISHED) << int(OtherUser);
    // Its tail, read on its own, would look like the socket's line.
    QTest::newRow("the socket's fields at the end of a line longer than a read")
        << QByteArray(20000, 'x') + match.mid(match.indexOf(':')) << false << 0 << 0;
    QByteArray broken = match;
    broken.replace(" 4242 ", " 42x2 ");
    QTest::newRow("an owner that is not a number") << broken << false << 0 << 0;
    QTest::newRow("empty") << QByteArray() << false << 0 << 0;
}

// The fallback for kernels without socket diagnostics reads the table to its end, a line at a
// time, however many sockets other users hold.
void TestTcpOwner::socketTable()
{
    QFETCH(QByteArray, table);
    QFETCH(bool, found);
    QFETCH(int, state);
    QFETCH(int, uid);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("tcp")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(table), table.size());
    file.close();
    const int descriptor = ::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY);
    QVERIFY(descriptor >= 0);
    const Answer answer = TcpOwner::scanTable(descriptor, loopback(40000), loopback(4711));
    ::close(descriptor);
    QCOMPARE(answer.found, found);
    if (found) {
        QCOMPARE(answer.state, state);
        QCOMPARE(int(answer.uid), uid);
    }
}

// What the kernel itself writes: the line of a loopback connection of ours, from either end.
void TestTcpOwner::ownConnectionInTheKernelsTable()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    sockaddr_in clientEnd {};
    length = sizeof clientEnd;
    QVERIFY(::getsockname(client, reinterpret_cast<sockaddr *>(&clientEnd), &length) == 0);

    const int table = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (table < 0)
        QSKIP("no /proc/net/tcp here");
    const Answer answer = TcpOwner::scanTable(table, clientEnd, address);
    ::close(table);
    ::close(client);
    ::close(listener);
    QVERIFY(answer.found);
    QCOMPARE(answer.state, int(TCP_ESTABLISHED));
    QCOMPARE(answer.uid, ::geteuid());
    QVERIFY(answer.inode != 0);
}

TEST_MAIN_WITH_OWN_SETTINGS(TestTcpOwner)
#include "tst_tcpowner.moc"
