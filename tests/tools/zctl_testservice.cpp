// A service for the tests of zctl: one echo slot per value type, a void slot and a memory
// for calls without reply.
//   zctl_testservice SOCKETTYPE SOCKETDIR SERVICENAME
// Prints "ready" once it listens; ends with the test that started it.
#include "ipc/socketadaptor.h"

#include <QCoreApplication>
#include <QMap>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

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

} // namespace

int main(int argc, char *argv[])
{
    // A test that dies must not leave its service behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 1;
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOCKETTYPE SOCKETDIR SERVICENAME\n", argv[0]);
        return 2;
    }
    EchoService service(QString::fromLocal8Bit(argv[3]));
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const bool listening
        = QByteArray(argv[1]) == "1" ? service.listenTcp(dir, 0) : service.listenLocal(dir);
    if (!listening)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "zctl_testservice.moc"
