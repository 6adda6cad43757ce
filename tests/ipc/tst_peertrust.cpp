// Attacks on the call framework from another local account: taking a service's name, planting
// files in the socket folder, calling a service over loopback TCP, answering in a service's
// place. The attacker is a child that dropped to uid 65534.
#include "ipc/peertrust.h"
#include "ipc/socketadaptor.h"
#include "ipc/socketconnection.h"
#include "ipc/socketinterface.h"
#include "ipc/socketserver.h"
#include "tests/addressspace.h"
#include "tests/hexbytes.h"
#include "tests/logcapture.h"
#include "tests/loopback.h"
#include "tests/otheruser.h"
#include "tests/ownsettings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const char ServiceName[] = "tst.trusted";

class TrustedService : public SocketAdaptor
{
    Q_OBJECT

public:
    int quits = 0;
    QString serviceName() const override { return QLatin1String(ServiceName); }

public Q_SLOTS:
    void quit() { ++quits; }
};

QByteArray path(const QTemporaryDir &dir, const char *name = ServiceName)
{
    return QFile::encodeName(dir.filePath(QLatin1String(name)));
}

sockaddr_un unixAddress(const QByteArray &path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    return address;
}

// In a child: a listener at the socket file `name` (local) or on a loopback port (TCP), whose
// port, 0 for a local one, goes to the pipe `report`; the listening descriptor, or -1.
int listenReportingPort(int socketType, const QByteArray &name, int report)
{
    const int s = ::socket(socketType == 0 ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    const sockaddr_un local = unixAddress(name);
    sockaddr_in tcp = loopback(0);
    const bool bound = socketType == 0
        ? ::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0
        : ::bind(s, reinterpret_cast<const sockaddr *>(&tcp), sizeof tcp) == 0;
    socklen_t length = sizeof tcp;
    if (!bound || ::listen(s, 5) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&tcp), &length) != 0)
        return -1;
    const quint16 port = ntohs(tcp.sin_port);
    return ::write(report, &port, sizeof port) == sizeof port ? s : -1;
}

// In a child: whether any byte arrives on the descriptor within msecs; 2 when the peer closed
// first without sending, 3 when nothing came at all.
int awaitBytes(int descriptor, int msecs)
{
    pollfd readable { descriptor, POLLIN, 0 };
    if (::poll(&readable, 1, msecs) != 1)
        return 3;
    char byte;
    return ::read(descriptor, &byte, 1) == 1 ? 0 : 2;
}

// A call of quit() with reply, as any client would send it.
const QByteArray QuitCall = hex("45bfd7a3000700") + "quit" + hex("0000");

// Runs the event loop until the child ends; its exit status, or -1 after msecs.
int serveUntilDone(otheruser::Child &child, int msecs)
{
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        const int status = child.wait(0);
        if (status != -1 || deadline.hasExpired())
            return status;
        QTest::qWait(10);
    }
}

bool ownedByUs(const QByteArray &file)
{
    struct stat status
    {
    };
    return ::lstat(file.constData(), &status) == 0 && S_ISSOCK(status.st_mode)
        && status.st_uid == ::geteuid();
}

} // namespace

class TestPeerTrust : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { PeerTrust::setTrustedUsers(QString()); }

    void nameNeverFreeForARacingBinder();
    void socketFileOfAnotherRunOnlyRemovedIfOurs();
    void nameServedByALiveTrustedProcess_data();
    void nameServedByALiveTrustedProcess();
    void nameLockedWhileTaken_data();
    void nameLockedWhileTaken();
    void socketFolders_data();
    void socketFolders();
    void portFiles_data();
    void portFiles();
    void trustedUsersCheckedAtStart_data();
    void trustedUsersCheckedAtStart();
    void loopbackCallerOfAnotherUser_data();
    void loopbackCallerOfAnotherUser();
    void localCallerOfAnotherUser();
    void floodOfRefusedConnectionsIsCounted();
    void impostorOfAnotherUser_data();
    void impostorOfAnotherUser();

private:
    std::unique_ptr<QTemporaryDir> m_folder;
};

void TestPeerTrust::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    // The socket folder as shipped: "/tmp", where everybody may create files.
    QVERIFY(otheruser::shareFolder(m_folder->path()));
}

void TestPeerTrust::nameNeverFreeForARacingBinder()
{
    SKIP_UNLESS_ROOT();
    const QByteArray name = path(*m_folder);
    otheruser::Child binder;
    QVERIFY(binder.start([name] {
        const sockaddr_un address = unixAddress(name);
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                ::listen(s, 5);
                // Holds the name; a fresh socket tries again if it is taken from us.
                continue;
            }
            ::close(s);
        }
        return 0;
    }));
    QTest::qWait(50);

    int lost = 0;
    for (int start = 0; start < 20; ++start) {
        TrustedService service;
        const bool listening = service.listenLocal(m_folder->path());
        if (!listening || !ownedByUs(name))
            ++lost;
        else {
            SocketInterface client(0, QLatin1String(ServiceName), m_folder->path());
            if (!client.isConnected())
                ++lost;
        }
    }
    QCOMPARE(lost, 0);
}

void TestPeerTrust::socketFileOfAnotherRunOnlyRemovedIfOurs()
{
    const QByteArray name = path(*m_folder);
    {
        TrustedService service;
        QVERIFY(service.listenLocal(m_folder->path()));
        QVERIFY(ownedByUs(name));
    }
    QVERIFY(!QFile::exists(QFile::decodeName(name)));

    // Something else took the name while this one still ran (bound under another name and
    // renamed over it): its file stays.
    auto first = std::make_unique<TrustedService>();
    QVERIFY(first->listenLocal(m_folder->path()));
    LocalServer later;
    const QByteArray laterName = path(*m_folder, "later");
    QVERIFY(later.listen(QFile::decodeName(laterName)));
    QCOMPARE(::rename(laterName.constData(), name.constData()), 0);
    first.reset();
    QVERIFY(ownedByUs(name));
    SocketInterface client(0, QLatin1String(ServiceName), m_folder->path());
    QVERIFY(client.isConnected());
}

void TestPeerTrust::nameServedByALiveTrustedProcess_data()
{
    QTest::addColumn<int>("socketType");
    QTest::addColumn<QString>("holder"); // "ours", "stale", "none" or "other": who has the name
    QTest::addColumn<bool>("served");
    QTest::addColumn<bool>("listening");

    for (const int socketType : { 0, 1 }) {
        const QString type = socketType == 0 ? QStringLiteral("local") : QStringLiteral("tcp");
        const auto row = [&type](const char *name) {
            return &QTest::newRow(qPrintable(type + QStringLiteral(": ") + QLatin1String(name)));
        };
        *row("a live service of ours: left alone") << socketType << "ours" << true << false;
        *row("a stale name: taken over") << socketType << "stale" << false << true;
        *row("a free name") << socketType << "none" << false << true;
        // Another user's live listener is no service of the backend: its name is taken over
        // as before (root may replace any file of a sticky folder).
        *row("another user's listener: not a service of ours")
            << socketType << "other" << false << true;
    }
}

// Regression: a second process under a service's name took the name from the live one, which
// ran on unreachable.
void TestPeerTrust::nameServedByALiveTrustedProcess()
{
    QFETCH(int, socketType);
    QFETCH(QString, holder);
    QFETCH(bool, served);
    QFETCH(bool, listening);
    if (holder == QLatin1String("other"))
        SKIP_UNLESS_ROOT();
    const QByteArray name = path(*m_folder, socketType == 0 ? ServiceName : "tst.trusted.port");
    const auto listen = [socketType, this](TrustedService &service) {
        return socketType == 0 ? service.listenLocal(m_folder->path())
                               : service.listenTcp(m_folder->path(), 0);
    };

    std::unique_ptr<TrustedService> first;
    otheruser::Child other;
    if (holder == QLatin1String("ours")) {
        first = std::make_unique<TrustedService>();
        QVERIFY(listen(*first));
    } else if (holder == QLatin1String("stale") && socketType == 0) {
        const int gone = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = unixAddress(name);
        QCOMPARE(::bind(gone, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(gone);
    } else if (holder == QLatin1String("other")) {
        int ports[2];
        QVERIFY(::pipe(ports) == 0);
        QVERIFY(other.start([socketType, name, ports] {
            if (listenReportingPort(socketType, name, ports[1]) < 0)
                return 4;
            ::pause();
            return 0;
        }));
        quint16 port = 0;
        QCOMPARE(::read(ports[0], &port, sizeof port), ssize_t(sizeof port));
        ::close(ports[0]);
        ::close(ports[1]);
        if (socketType == 1) {
            QFile portFile(QFile::decodeName(name));
            QVERIFY(portFile.open(QIODevice::WriteOnly));
            portFile.write(QByteArray::number(port));
        }
    }
    if (holder == QLatin1String("stale") && socketType == 1) {
        // The port of a service that has gone.
        quint16 port = 0;
        {
            TcpServer gone;
            QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
            port = gone.serverPort();
        }
        QFile portFile(QFile::decodeName(name));
        QVERIFY(portFile.open(QIODevice::WriteOnly));
        portFile.write(QByteArray::number(port));
    }
    struct stat before
    {
    };
    const bool existed = ::lstat(name.constData(), &before) == 0;

    LogCapture log;
    QCOMPARE(SocketAdaptor::alreadyServed(socketType, m_folder->path(), ServiceName), served);
    TrustedService second;
    QCOMPARE(listen(second), listening);
    QCOMPARE(second.foundServed(), served);
    const QByteArray line = "not serving tst.trusted: "
        + (socketType == 0 ? "process " + QByteArray::number(::getpid()) + " of uid "
                    + QByteArray::number(::geteuid()) + " already answers at "
                           : "a process of uid " + QByteArray::number(::geteuid())
                    + " already listens on the port of ")
        + name + " (one process per service name)";
    int lines = 0;
    for (const QByteArray &text : log.texts())
        lines += text.contains("not serving") ? 1 : 0;
    QCOMPARE(lines, served ? 2 : 0);
    QCOMPARE(log.contains(line), served);
    if (!served)
        return;

    // The live one's name as it was: neither replaced nor rewritten, and it still answers.
    struct stat after
    {
    };
    QVERIFY(existed);
    QCOMPARE(::lstat(name.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    QCOMPARE(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    SocketConnection client(socketType);
    const ConnectStart start = client.startConnect(m_folder->path(), QLatin1String(ServiceName));
    QCOMPARE(start.status, ConnectStart::Started);
}

void TestPeerTrust::nameLockedWhileTaken_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("warned");

    QTest::newRow("released after a while: waited for") << 300 << false;
    QTest::newRow("held past the wait: taken without it")
        << NameLock::WaitMs + NameLock::WaitMs / 2 << true;
}

// Of two services that start at once, the second must see the first: each looks at the name
// and takes it under the folder's lock. Anyone who may open the folder may hold the lock too,
// so it is waited for only so long.
void TestPeerTrust::nameLockedWhileTaken()
{
    QFETCH(int, holdMs);
    QFETCH(bool, warned);

    std::atomic<bool> locked { false };
    std::thread holder([&] {
        const NameLock lock(m_folder->path());
        locked = true;
        QThread::msleep(ulong(holdMs));
    });
    while (!locked)
        QThread::msleep(1);
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    TrustedService service;
    const bool listening = service.listenLocal(m_folder->path());
    const qint64 waited = clock.elapsed();
    holder.join();
    QVERIFY(listening);
    QVERIFY2(
        waited >= qMin(holdMs, int(NameLock::WaitMs)) - 50, qPrintable(QString::number(waited)));
    QCOMPARE(log.contains("stays locked by another process"), warned);
}

void TestPeerTrust::socketFolders_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("safe");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("root's, sticky and world-writable, as /tmp") << "sticky" << true << QByteArray();
    QTest::newRow("root's, private") << "private" << true << QByteArray();
    QTest::newRow("does not exist") << "missing" << false << QByteArray("cannot be used:");
    QTest::newRow("a symbolic link to a safe folder")
        << "link" << false << QByteArray("is a symbolic link");
    QTest::newRow("another user's")
        << "foreign" << false << QByteArray("belongs to another user, uid 65534");
    QTest::newRow("world-writable, not sticky")
        << "open" << false << QByteArray("is writable by others and not sticky");
    QTest::newRow("group-writable, not sticky")
        << "group" << false << QByteArray("is writable by others and not sticky");
}

// Whoever may swap files in the folder could put a socket of theirs under a service's name.
void TestPeerTrust::socketFolders()
{
    QFETCH(QString, kind);
    QFETCH(bool, safe);
    QFETCH(QByteArray, reason);
    if (kind == QLatin1String("foreign"))
        SKIP_UNLESS_ROOT();
    QString folder = m_folder->filePath(QStringLiteral("sockets"));
    const QByteArray encoded = QFile::encodeName(folder);
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(m_folder->path(), folder));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(::mkdir(encoded.constData(), 0700) == 0);
        const mode_t mode = kind == QLatin1String("sticky") ? 01777
            : kind == QLatin1String("open")                 ? 0777
            : kind == QLatin1String("group")                ? 0770
                                                            : 0700;
        QVERIFY(::chmod(encoded.constData(), mode) == 0);
        if (kind == QLatin1String("foreign"))
            QVERIFY(::chown(encoded.constData(), otheruser::Uid, otheruser::Gid) == 0);
    }

    for (int socketType : { 0, 1 }) {
        LogCapture log;
        TrustedService service;
        const bool listening
            = socketType == 0 ? service.listenLocal(folder) : service.listenTcp(folder, 0);
        QCOMPARE(listening, safe);
        SocketConnection client(socketType);
        const ConnectStart start = client.startConnect(folder, QLatin1String(ServiceName));
        QCOMPARE(start.status == ConnectStart::Started, safe);
        if (!safe) {
            const QByteArray line = "refusing socket folder " + encoded + ' ' + reason;
            int lines = 0;
            for (const QByteArray &text : log.texts())
                lines += text.contains(line) ? 1 : 0;
            QCOMPARE(lines, 2);
        }
    }
}

void TestPeerTrust::portFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("readable");
    QTest::newRow("root's file with the port") << "good" << true;
    QTest::newRow("not a number: port 0, as before") << "text" << true;
    QTest::newRow("a FIFO that nobody writes") << "fifo" << false;
    QTest::newRow("a link to /dev/zero") << "zero" << false;
    QTest::newRow("a link to a good port file") << "link" << false;
    QTest::newRow("another user's file") << "foreign" << false;
    QTest::newRow("writable by others") << "writable" << false;
    QTest::newRow("writable by the group") << "groupwritable" << false;
    QTest::newRow("a folder") << "folder" << false;
}

// A port file is read in the connect of every TCP client: it must neither hang the client,
// nor fill its memory, nor send it to a port that someone else chose.
void TestPeerTrust::portFiles()
{
    QFETCH(QString, kind);
    QFETCH(bool, readable);
    if (kind == QLatin1String("foreign"))
        SKIP_UNLESS_ROOT();
    const QByteArray file = path(*m_folder, "tst.trusted.port");
    const QByteArray good = path(*m_folder, "good.port");
    const auto write = [](const QByteArray &name, const QByteArray &content, mode_t mode) {
        QFile out(QFile::decodeName(name));
        return out.open(QIODevice::WriteOnly) && out.write(content) == content.size()
            && out.setPermissions(QFileDevice::ReadOwner) && ::chmod(name.constData(), mode) == 0;
    };
    QVERIFY(write(good, "4711", 0644));
    if (kind == QLatin1String("good") || kind == QLatin1String("foreign"))
        QVERIFY(write(file, "4711", 0644));
    else if (kind == QLatin1String("text"))
        QVERIFY(write(file, "port", 0644));
    else if (kind == QLatin1String("writable"))
        QVERIFY(write(file, "4711", 0666));
    else if (kind == QLatin1String("groupwritable"))
        QVERIFY(write(file, "4711", 0620));
    else if (kind == QLatin1String("fifo"))
        QVERIFY(::mkfifo(file.constData(), 0644) == 0);
    else if (kind == QLatin1String("zero"))
        QVERIFY(::symlink("/dev/zero", file.constData()) == 0);
    else if (kind == QLatin1String("link"))
        QVERIFY(::symlink(good.constData(), file.constData()) == 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(::mkdir(file.constData(), 0755) == 0);
    if (kind == QLatin1String("foreign"))
        QVERIFY(::chown(file.constData(), otheruser::Uid, otheruser::Gid) == 0);

    // In a child of our own user with little memory: a hang or a crash there fails the row
    // within seconds instead of taking the test along.
    const QString folder = m_folder->path();
    otheruser::Child client;
    QVERIFY(client.start(
        [folder] {
            limitGrowth(rlim_t(256) << 20);
            SocketConnection connection(1);
            const ConnectStart start = connection.startConnect(folder, QLatin1String(ServiceName));
            if (start.status == ConnectStart::Started)
                return start.port == 4711 ? 10 : 11;
            return start.status == ConnectStart::NoPortFile ? 20 : 21;
        },
        false));
    const int status = client.wait(5000);
    if (!readable)
        QCOMPARE(status, 20);
    else
        QCOMPARE(status, kind == QLatin1String("good") ? 10 : 11);
}

void TestPeerTrust::trustedUsersCheckedAtStart_data()
{
    QTest::addColumn<QByteArray>("line"); // of the shared settings file
    QTest::addColumn<QList<uint>>("trusted");
    QTest::addColumn<QList<uint>>("refused");
    QTest::addColumn<QByteArrayList>("warnings"); // one per entry dropped

    QTest::newRow("names and ids")
        << QByteArray("trustedUsers=daemon, 65534") << QList<uint> { 1, 65534 } << QList<uint> {}
        << QByteArrayList {};
    // QSettings reads the rest of the line as a comment.
    const QByteArray comment = "in trustedUsers dropped: it follows a ';', which begins a comment";
    QTest::newRow("a ';' begins a comment")
        << QByteArray("trustedUsers=daemon;65534, bin") << QList<uint> { 1 }
        << QList<uint> { 65534, 2 }
        << QByteArrayList { "\"65534\" " + comment, "\"bin\" " + comment };
    QTest::newRow("a ';' in quotes")
        << QByteArray("trustedUsers=\"daemon;bin\"") << QList<uint> {} << QList<uint> { 1, 2 }
        << QByteArrayList {
               "\"daemon;bin\" in trustedUsers dropped: entries are separated by commas, not by ';'"
           };
    const QByteArray range = " in trustedUsers dropped: a user id is a number from 0 to 4294967294";
    QTest::newRow("ids at the end of the range and beyond")
        << QByteArray("trustedUsers=4294967294, 4294967295, 4294967296, -1")
        << QList<uint> { 4294967294u } << QList<uint> { 4294967295u }
        << QByteArrayList { "\"4294967295\"" + range, "\"4294967296\"" + range, "\"-1\"" + range };
    QTest::newRow("a name that is no user's")
        << QByteArray("trustedUsers=nosuchuser.zz, bin") << QList<uint> { 2 } << QList<uint> {}
        << QByteArrayList { "\"nosuchuser.zz\" in trustedUsers dropped: no such user" };
}

// A mistake in the list shows when the service starts, one warning for each entry that it
// drops, instead of silently or at the first refused connection.
void TestPeerTrust::trustedUsersCheckedAtStart()
{
    QFETCH(QByteArray, line);
    QFETCH(QList<uint>, trusted);
    QFETCH(QList<uint>, refused);
    QFETCH(QByteArrayList, warnings);

    const QString folder = QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/kelvo");
    QVERIFY(QDir().mkpath(folder));
    QFile settings(folder + QStringLiteral("/database.conf"));
    const auto removeSettings = qScopeGuard([&] { settings.remove(); });
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[General]\n" + line + "\n");
    settings.close();

    PeerTrust::setTrustedUsers(QString()); // read afresh
    LogCapture log;
    PeerTrust::loadTrustedUsers();
    QList<QByteArray> seen;
    for (const LogCapture::Line &logged : log.lines()) {
        QCOMPARE(logged.priority, LOG_USER | LOG_WARNING);
        seen << logBody(logged.text);
    }
    QCOMPARE(seen.size(), warnings.size());
    for (int i = 0; i < warnings.size(); ++i)
        QVERIFY2(seen.at(i).startsWith(warnings.at(i)), seen.at(i).constData());
    for (const uint uid : trusted)
        QVERIFY2(PeerTrust::isTrustedUser(uid_t(uid)), QByteArray::number(uid).constData());
    for (const uint uid : refused)
        QVERIFY2(!PeerTrust::isTrustedUser(uid_t(uid)), QByteArray::number(uid).constData());
    // Read once: a later check warns no more.
    QVERIFY(!PeerTrust::isTrustedUser(65533));
    QCOMPARE(log.lines().size(), warnings.size());
}

void TestPeerTrust::loopbackCallerOfAnotherUser_data()
{
    QTest::addColumn<QString>("trusted");
    QTest::addColumn<bool>("served");
    QTest::newRow("no further users") << QString() << false;
    QTest::newRow("named in the setting") << QStringLiteral("daemon, nobody") << true;
    QTest::newRow("by number") << QStringLiteral("65534") << true;
}

// Any local account reaches a loopback port: quit() and the services' other slots are only for
// the backend's own users.
void TestPeerTrust::loopbackCallerOfAnotherUser()
{
    SKIP_UNLESS_ROOT();
    QFETCH(QString, trusted);
    QFETCH(bool, served);
    PeerTrust::setTrustedUsers(trusted);
    LogCapture log;
    TrustedService service;
    QVERIFY(service.listenTcp(m_folder->path(), 0));
    QString error;
    quint16 port = 0;
    QVERIFY(PeerTrust::readPortFile(
        m_folder->filePath(QStringLiteral("tst.trusted.port")), &port, &error));

    otheruser::Child caller;
    QVERIFY(caller.start([port] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return 4;
        if (::write(s, QuitCall.constData(), size_t(QuitCall.size())) != QuitCall.size())
            return 5;
        return awaitBytes(s, 3000);
    }));
    QCOMPARE(serveUntilDone(caller, 5000), served ? 0 : 2);
    QCOMPARE(service.quits, served ? 1 : 0);
    QCOMPARE(log.contains("refused a connection of uid 65534"), !served);
}

// The socket file is private to our user; a deployment that opens it up must still not let
// every local account in.
void TestPeerTrust::localCallerOfAnotherUser()
{
    SKIP_UNLESS_ROOT();
    LogCapture log;
    TrustedService service;
    QVERIFY(service.listenLocal(m_folder->path()));
    const QByteArray name = path(*m_folder);
    QVERIFY(::chmod(name.constData(), 0777) == 0);

    otheruser::Child caller;
    QVERIFY(caller.start([name] {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = unixAddress(name);
        if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return 4;
        if (::write(s, QuitCall.constData(), size_t(QuitCall.size())) != QuitCall.size())
            return 2;
        return awaitBytes(s, 3000);
    }));
    QCOMPARE(serveUntilDone(caller, 5000), 2);
    QCOMPARE(service.quits, 0);
    QVERIFY(log.contains("refused a connection of uid 65534"));
}

// Regression: every refused connection made its own line, so another user could fill the log
// at the rate it could connect.
void TestPeerTrust::floodOfRefusedConnectionsIsCounted()
{
    SKIP_UNLESS_ROOT();
    LogCapture log;
    LimiterClock clock;
    TrustedService service;
    QVERIFY(service.listenLocal(m_folder->path()));
    const QByteArray name = path(*m_folder);
    QVERIFY(::chmod(name.constData(), 0777) == 0);

    const int burst = logLimiter().limits().burst;
    constexpr int Over = 5;
    otheruser::Child caller;
    QVERIFY(caller.start([name, burst] {
        for (int i = 0; i < burst + Over; ++i) {
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = unixAddress(name);
            if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                return 4;
            // Closed unanswered, one after the other.
            if (awaitBytes(s, 3000) != 2)
                return 3;
            ::close(s);
        }
        return 0;
    }));
    QCOMPARE(serveUntilDone(caller, 20000), 0);

    const QByteArray refused = "refused a connection of uid 65534 (neither root, nor our own "
                               "user, nor in trustedUsers) ";
    QCOMPARE(log.lines().size(), burst);
    for (const LogCapture::Line &line : log.lines())
        QCOMPARE(logBody(line.text), refused);
    clock.advance(logLimiter().limits().interval);
    logLimiter().writeDue();
    QCOMPARE(log.lines().size(), burst + 1);
    QCOMPARE(logBody(log.lines().last().text),
        "\u2026 " + QByteArray::number(Over) + " more like the above (refused peers) ");
}

void TestPeerTrust::impostorOfAnotherUser_data()
{
    QTest::addColumn<int>("socketType");
    QTest::newRow("local: the name taken while the service was down") << 0;
    QTest::newRow("tcp: the port of a stale port file taken") << 1;
}

// A client that reaches someone else in the service's place must not hand it its name, its
// calls or its subscriptions, nor believe its answers.
void TestPeerTrust::impostorOfAnotherUser()
{
    SKIP_UNLESS_ROOT();
    QFETCH(int, socketType);
    const QByteArray name = path(*m_folder);
    int ports[2];
    QVERIFY(::pipe(ports) == 0);
    otheruser::Child impostor;
    QVERIFY(impostor.start([socketType, name, ports] {
        const int s = listenReportingPort(socketType, name, ports[1]);
        if (s < 0)
            return 4;
        pollfd incoming { s, POLLIN, 0 };
        if (::poll(&incoming, 1, 5000) != 1)
            return 3;
        const int connection = ::accept(s, nullptr, nullptr);
        // 0: the client sent something to us.
        return awaitBytes(connection, 1000);
    }));
    quint16 port = 0;
    QCOMPARE(::read(ports[0], &port, sizeof port), ssize_t(sizeof port));
    ::close(ports[0]);
    ::close(ports[1]);
    if (socketType == 1) {
        QFile portFile(m_folder->filePath(QStringLiteral("tst.trusted.port")));
        QVERIFY(portFile.open(QIODevice::WriteOnly));
        portFile.write(QByteArray::number(port));
    }

    LogCapture log;
    SocketInterface client(
        socketType, QLatin1String(ServiceName), m_folder->path(), nullptr, "tst");
    QVERIFY(!client.isConnected());
    QVERIFY(client.hasError());
    QCOMPARE(client.lastError(), QStringLiteral("SocketAccessError"));
    QVERIFY(log.contains("refused to talk to tst.trusted served by uid 65534"));
    QVERIFY(impostor.wait(5000) != 0);
}

TEST_MAIN_WITH_OWN_SETTINGS(TestPeerTrust)
#include "tst_peertrust.moc"
