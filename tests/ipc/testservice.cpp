// A service of the call framework in a process of its own, for the tests of the client side:
// a blocking call waits on its own thread, so the service it calls cannot share its loop.
//   framework_testservice SOCKETTYPE SOCKETDIR SERVICENAME SEGMENT echo|database|types
// Prints "ready" once it listens; ends with the test that started it.
#include "callwire/internalid.h"
#include "ipc/socketadaptor.h"
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "logging/logging.h"
#include "tests/addressspace.h"

#include <QCoreApplication>
#include <QMap>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

class TestService : public SocketAdaptor
{
    Q_OBJECT

public:
    TestService(const QString &name, int socketType, const QString &dir)
        : m_name(name)
        , m_socketType(socketType)
        , m_dir(dir)
    { }
    QString serviceName() const override { return m_name; }

public Q_SLOTS:
    void nothing() { ++m_nothings; }
    int nothingCount() { return m_nothings; }
    // A big reply, to fill the way to a client that does not read.
    QByteArray blob(int size)
    {
        ++m_blobs;
        return QByteArray(size, 'b');
    }
    int blobCount() { return m_blobs; }
    QString text() { return QStringLiteral("hello"); }
    int echo(int value) { return value; }
    // The signal is on the wire before the reply, so it reaches the client during its wait.
    int emitChanged(QString text, int number)
    {
        emitSignal("changed", SocketArgument(text), SocketArgument(number));
        return number;
    }
    // Answers after more than one readiness wait of the caller.
    int slowEcho(int value, int msecs)
    {
        usleep(useconds_t(msecs) * 1000);
        return value;
    }
    // Closes the connection while the caller waits for the reply.
    void die() { _exit(0); }
    // Stays quiet for longer than one readiness wait of the caller, then goes.
    void dieAfter(int msecs)
    {
        usleep(useconds_t(msecs) * 1000);
        _exit(0);
    }
    // The wait chain from a module as this service sees it in the busy table.
    QStringList chainFrom(QString module)
    {
        return SocketTracker::instance()->canSafelyCall(module.toLatin1().constData());
    }
    // As a client of another service in the same folder: its blob(size), through a blocking
    // call, and what came of it.
    QString fetchBlob(QString service, int size)
    {
        SocketInterface peer(m_socketType, service, m_dir);
        const SocketArgument reply
            = peer.call(SocketInterface::Blocking, "blob", SocketArgument(qint32(size)));
        if (reply.isValid())
            return QStringLiteral("%1 bytes").arg(reply.toString8().size());
        return QStringLiteral("invalid, %1, error %2")
            .arg(peer.isConnected() ? QLatin1String("connected") : QLatin1String("disconnected"),
                peer.lastError());
    }
    // The same through a call with callback, whose reply the event loop reads; fetched() tells
    // what came of it.
    void fetchBlobLater(QString service, int size)
    {
        delete m_peer;
        m_peer = new SocketInterface(m_socketType, service, m_dir, this);
        m_fetched = QStringLiteral("waiting");
        connect(m_peer, &SocketInterface::disconnected, this,
            [this] { m_fetched = QStringLiteral("disconnected, error ") + m_peer->lastError(); });
        m_peer->callWithCallback(
            "blob", { SocketArgument(qint32(size)) }, [this](const SocketArgument &reply) {
                m_fetched = QStringLiteral("%1 bytes").arg(reply.toString8().size());
            });
    }
    QString fetched() { return m_fetched; }

private:
    QString m_name;
    int m_socketType;
    QString m_dir;
    int m_nothings = 0;
    int m_blobs = 0;
    SocketInterface *m_peer = nullptr;
    QString m_fetched;
};

// Stands in for the database service: configuration values, their change signals, and how
// often it was asked.
class TestDatabase : public SocketAdaptor
{
    Q_OBJECT

public:
    explicit TestDatabase(const QString &name)
        : m_name(name)
    { }
    QString serviceName() const override { return m_name; }

public Q_SLOTS:
    QString getConfigValue(QString key)
    {
        ++m_reads;
        return m_values.value(key);
    }
    void setConfigValue(QString key, QString value, bool flag)
    {
        Q_UNUSED(flag);
        if (key == QLatin1String("die"))
            _exit(0);
        m_values[key] = value;
    }
    int readCount() { return m_reads; }
    QString storedValue(QString key) { return m_values.value(key); }
    void preset(QString key, QString value) { m_values[key] = value; }
    void changeValue(QString key, QString value)
    {
        m_values[key] = value;
        emitSignal("configValueChanged", SocketArgument(key), SocketArgument(value),
            SocketArgument(false));
    }
    void batchUpdate(QStringList values)
    {
        emitSignal("configValueBatchUpdate", SocketArgument(values));
    }

private:
    QString m_name;
    QMap<QString, QString> m_values;
    int m_reads = 0;
};

// For zctl's tests: one echo slot per value type, a void slot and a memory for calls without
// reply.
class EchoService : public SocketAdaptor
{
    Q_OBJECT

public:
    explicit EchoService(const QString &name)
        : m_name(name)
    { }
    QString serviceName() const override { return m_name; }

public Q_SLOTS:
    // The parameter types are spelled as the framework names them in signatures.
    QString echo(QString value) { return value; }
    QByteArray echo(QByteArray value) { return value; }
    char echo(char value) { return value; }
    short echo(short value) { return value; }
    int echo(int value) { return value; }
    qlonglong echo(qlonglong value) { return value; }
    uchar echo(uchar value) { return value; }
    ushort echo(ushort value) { return value; }
    uint echo(uint value) { return value; }
    qulonglong echo(qulonglong value) { return value; }
    bool echo(bool value) { return value; }
    QList<int> echo(QList<int> value) { return value; }
    QStringList echo(QStringList value) { return value; }
    InternalId echo(InternalId value) { return value; }
    double echo(double value) { return value; }
    QMap<QString, QString> echo(QMap<QString, QString> value) { return value; }
    QVariantMap echo(QVariantMap value) { return value; }

    // The values arrive in the order given.
    QString pair(QString text, int number)
    {
        return text + QLatin1Char('=') + QString::number(number);
    }

    void nothing() { }
    void remember(QString text) { m_remembered = text; }
    QString remembered() { return m_remembered; }

private:
    QString m_name;
    QString m_remembered;
};

void printToStderr(int, const char *text)
{
    std::fprintf(stderr, "testservice: %s\n", text);
}

} // namespace

int main(int argc, char *argv[])
{
    // A test that dies must not leave its service behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 1;
    setLogSink(printToStderr);
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr,
            "usage: %s SOCKETTYPE SOCKETDIR SERVICENAME SEGMENT echo|database|types\n", argv[0]);
        return 2;
    }
    const int socketType = QByteArray(argv[1]).toInt();
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const QString name = QString::fromLocal8Bit(argv[3]);
    SocketTracker::setModuleName(argv[3], false, argv[4]);

    SocketAdaptor *service = nullptr;
    if (QByteArray(argv[5]) == "database")
        service = new TestDatabase(name);
    else if (QByteArray(argv[5]) == "types")
        service = new EchoService(name);
    else
        service = new TestService(name, socketType, dir);
    // Limits of the surroundings and shorter time-outs, for tests of what the service does
    // when they are reached.
    if (const int files = qEnvironmentVariableIntValue("TESTSERVICE_NOFILE")) {
        const rlimit limit { rlim_t(files), rlim_t(files) };
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (const int msecs = qEnvironmentVariableIntValue("TESTSERVICE_REPLY_TIMEOUT_MS"))
        service->setReplyTimeout(msecs);
    if (const int clients = qEnvironmentVariableIntValue("TESTSERVICE_CONNECTION_LIMIT"))
        service->setConnectionLimit(clients);
    const bool listening = socketType == 1 ? service->listenTcp(dir, 0) : service->listenLocal(dir);
    if (!listening)
        return 1;
    // Last, so that what start-up needed is not counted against it.
    if (const int mebibytes = qEnvironmentVariableIntValue("TESTSERVICE_ADDRESS_SPACE_GROWTH_MIB"))
        limitGrowth(rlim_t(mebibytes) << 20);
    std::printf("ready\n");
    std::fflush(stdout);
    const int result = app.exec();
    delete service;
    return result;
}

#include "testservice.moc"
