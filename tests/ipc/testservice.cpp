// A service of the call framework in a process of its own, for the tests of the client side:
// a blocking call waits on its own thread, so the service it calls cannot share its loop.
//   framework_testservice SOCKETTYPE SOCKETDIR SERVICENAME SEGMENT echo|database
// Prints "ready" once it listens; ends with the test that started it.
#include "ipc/socketadaptor.h"
#include "ipc/sockettracker.h"
#include "logging/logging.h"
#include "tests/addressspace.h"

#include <QCoreApplication>
#include <QMap>
#include <QStringList>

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
    explicit TestService(const QString &name)
        : m_name(name)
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

private:
    QString m_name;
    int m_nothings = 0;
    int m_blobs = 0;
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
        std::fprintf(
            stderr, "usage: %s SOCKETTYPE SOCKETDIR SERVICENAME SEGMENT echo|database\n", argv[0]);
        return 2;
    }
    const int socketType = QByteArray(argv[1]).toInt();
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const QString name = QString::fromLocal8Bit(argv[3]);
    SocketTracker::setModuleName(argv[3], false, argv[4]);

    SocketAdaptor *service = nullptr;
    if (QByteArray(argv[5]) == "database")
        service = new TestDatabase(name);
    else
        service = new TestService(name);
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
