// Stand-in for the diagnosis service com.vux.zoru.diagnosis. Its process is named
// "zoru_diagnosis", as the save command of cloudctrl looks it up, and it ends on SIGTERM as the
// real one does. Prints every heartbeat ("ping") and permanent log line ("permaLog").
//   zoru_diagnosis [--socket-dir DIR] [--socket-type local|tcp]
// Remotely callable:
//   void ping(QString service, int stage)
//   void permaLog(QByteArray message)
#include "ipc/peerservices.h"
#include "ipc/socketadaptor.h"
#include "tools/standin.h"

#include <csignal>

namespace {

class DiagnosisStandin : public SocketAdaptor
{
    Q_OBJECT

public:
    QString serviceName() const override { return QLatin1String(DiagnosisService::Name); }

public Q_SLOTS:
    void ping(QString service, int stage)
    {
        standin::print(QStringLiteral("ping from %1, run stage %2").arg(service).arg(stage));
    }

    void permaLog(QByteArray message)
    {
        standin::print(QStringLiteral("permaLog: %1").arg(QString::fromLocal8Bit(message)));
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    standin::setUp("diagnosis", parser,
        QStringLiteral("Stand-in diagnosis service com.vux.zoru.diagnosis; ends on SIGTERM."));
    standin::addSocketOptions(parser);
    int exitCode = 0;
    SocketSettings settings;
    if (!standin::parseWithSockets(parser, app, settings, exitCode))
        return exitCode;

    DiagnosisStandin service;
    if (!standin::listen(service, settings, exitCode))
        return exitCode;
    standin::print(
        QStringLiteral("listening as %1 in %2 (%3), process %4")
            .arg(service.serviceName(), settings.socketDir, standin::socketTypeName(settings))
            .arg(::getpid()));
    standin::onStopSignals(&app, [](int signalNumber) {
        standin::print(signalNumber == SIGTERM ? QStringLiteral("SIGTERM received, ending")
                                               : QStringLiteral("SIGINT received, ending"));
        QCoreApplication::quit();
    });
    return app.exec();
}

#include "zoru_diagnosis.moc"
