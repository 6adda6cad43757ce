// The answering side of bench_callframework, one process per transport:
//   callframework_peer raw PATH          AF_UNIX stream, blocking read and write
//   callframework_peer qtlocal PATH      QLocalServer echo answered after a 0 ms timer
//   callframework_peer floor PATH        the least a server in Qt's event loop does: a socket
//                                        notifier, one read, the same 0 ms timer, one send
//   callframework_peer qttcp PORTFILE    QTcpServer echo answered after a 0 ms timer
//   callframework_peer dbus ADDRESS      echo(int) on a private D-Bus
//   callframework_peer local DIR         echo(int) through our framework, local socket
//   callframework_peer tcp DIR           echo(int) through our framework, loopback TCP
// Prints "ready" once it accepts calls, and ends with its parent.
#include "bench/callframework_common.h"

#include "ipc/socketadaptor.h"
#include "logging/logging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class DBusEcho : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vux.bench.Echo")

public:
    using QObject::QObject;

public Q_SLOTS:
    int echo(int value) { return value; }
};

class FrameworkEcho : public SocketAdaptor
{
    Q_OBJECT

public:
    using SocketAdaptor::SocketAdaptor;
    QString serviceName() const override { return QLatin1String(bench::ServiceName); }

public Q_SLOTS:
    int echo(int value) { return value; }
};

void ready()
{
    std::printf("ready\n");
    std::fflush(stdout);
}

bool readExactly(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

bool writeExactly(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put <= 0)
            return false;
        data += put;
        size -= size_t(put);
    }
    return true;
}

// A Unix stream socket listening at path (whatever was there removed first), or -1 with the
// reason printed after `who`.
int listenAt(const char *path, int flags, const char *who)
{
    const int server = socket(AF_UNIX, SOCK_STREAM | flags, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    unlink(path);
    if (server < 0 || bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(server, 4) != 0) {
        std::perror(who);
        return -1;
    }
    return server;
}

int runRaw(const char *path)
{
    const int server = listenAt(path, 0, "raw peer");
    if (server < 0)
        return 1;
    ready();
    const QByteArray reply = bench::replyBytes();
    for (;;) {
        const int client = accept(server, nullptr, nullptr);
        if (client < 0)
            return 1;
        char request[bench::RequestSize];
        while (readExactly(client, request, sizeof request)
            && writeExactly(client, reply.constData(), size_t(reply.size()))) { }
        close(client);
    }
}

// The plain Qt echo: every complete request is answered from a 0 ms timer, the same hop that
// our service takes between reading a call and invoking its slot.
template <typename SocketType> void serveWithTimerHop(SocketType *socket)
{
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &SocketType::readyRead, socket, [socket, buffer] {
        buffer->append(socket->readAll());
        while (buffer->size() >= bench::RequestSize) {
            buffer->remove(0, bench::RequestSize);
            QTimer::singleShot(0, socket, [socket] {
                socket->write(bench::replyBytes());
                socket->flush();
            });
        }
    });
    QObject::connect(socket, &SocketType::disconnected, socket, &QObject::deleteLater);
}

int runQtLocal(const char *path)
{
    QLocalServer::removeServer(QString::fromLocal8Bit(path));
    auto *server = new QLocalServer(qApp);
    if (!server->listen(QString::fromLocal8Bit(path)))
        return 1;
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket *socket = server->nextPendingConnection())
            serveWithTimerHop(socket);
    });
    ready();
    return qApp->exec();
}

// What our service cannot do with less: wake up from the event loop on a readable descriptor,
// read once, and answer each complete request from the same single-shot 0 ms timer that our
// service starts between reading a call and invoking its slot. No parse, no look-up, no queue.
class FloorConnection : public QObject
{
public:
    FloorConnection(int descriptor, QObject *parent)
        : QObject(parent)
        , m_descriptor(descriptor)
        , m_readable(descriptor, QSocketNotifier::Read, this)
    {
        m_hop.setSingleShot(true);
        connect(&m_readable, &QSocketNotifier::activated, this, &FloorConnection::onReadable);
        connect(&m_hop, &QTimer::timeout, this, &FloorConnection::answer);
    }
    ~FloorConnection() override { ::close(m_descriptor); }

private:
    void onReadable()
    {
        char chunk[4096];
        const ssize_t got = ::read(m_descriptor, chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got <= 0) {
            m_readable.setEnabled(false);
            deleteLater();
            return;
        }
        m_unanswered += got;
        if (m_unanswered >= bench::RequestSize && !m_hop.isActive())
            m_hop.start(0);
    }
    void answer()
    {
        static const QByteArray reply = bench::replyBytes();
        for (; m_unanswered >= bench::RequestSize; m_unanswered -= bench::RequestSize)
            (void)::send(m_descriptor, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
    }

    int m_descriptor;
    QSocketNotifier m_readable;
    QTimer m_hop;
    qint64 m_unanswered = 0;
};

int runFloor(const char *path)
{
    const int server = listenAt(path, SOCK_NONBLOCK | SOCK_CLOEXEC, "floor peer");
    if (server < 0)
        return 1;
    auto *acceptable = new QSocketNotifier(server, QSocketNotifier::Read, qApp);
    QObject::connect(acceptable, &QSocketNotifier::activated, qApp, [server] {
        const int client = accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0)
            new FloorConnection(client, qApp);
    });
    ready();
    return qApp->exec();
}

int runQtTcp(const char *portFile)
{
    auto *server = new QTcpServer(qApp);
    if (!server->listen(QHostAddress::LocalHost, 0))
        return 1;
    QFile file(QString::fromLocal8Bit(portFile));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QByteArray::number(server->serverPort()));
    file.close();
    QObject::connect(server, &QTcpServer::newConnection, server, [server] {
        while (QTcpSocket *socket = server->nextPendingConnection())
            serveWithTimerHop(socket);
    });
    ready();
    return qApp->exec();
}

int runDBus(const char *address)
{
    QDBusConnection bus
        = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("peer"));
    auto *echo = new DBusEcho(qApp);
    if (!bus.isConnected() || !bus.registerService(QLatin1String(bench::DBusService))
        || !bus.registerObject(
            QLatin1String(bench::DBusPath), echo, QDBusConnection::ExportAllSlots)) {
        std::fprintf(stderr, "dbus peer: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    ready();
    return qApp->exec();
}

int runFramework(bool tcp, const char *dir)
{
    auto *service = new FrameworkEcho(qApp);
    const bool listening = tcp ? service->listenTcp(QString::fromLocal8Bit(dir), 0)
                               : service->listenLocal(QString::fromLocal8Bit(dir));
    if (!listening)
        return 1;
    ready();
    return qApp->exec();
}

void printToStderr(int, const char *text)
{
    std::fprintf(stderr, "%s\n", text);
}

} // namespace

int main(int argc, char *argv[])
{
    // A benchmark that dies must not leave its peers behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 1;
    setLogSink(printToStderr);

    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(
            stderr, "usage: %s raw|qtlocal|floor|qttcp|dbus|local|tcp ARGUMENT\n", argv[0]);
        return 2;
    }
    const QByteArray mode = argv[1];
    const char *argument = argv[2];
    if (mode == "raw")
        return runRaw(argument);
    if (mode == "qtlocal")
        return runQtLocal(argument);
    if (mode == "floor")
        return runFloor(argument);
    if (mode == "qttcp")
        return runQtTcp(argument);
    if (mode == "dbus")
        return runDBus(argument);
    if (mode == "local" || mode == "tcp")
        return runFramework(mode == "tcp", argument);
    std::fprintf(stderr, "unknown mode %s\n", mode.constData());
    return 2;
}

#include "callframework_peer.moc"
