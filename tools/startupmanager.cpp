// Stand-in for the backend's start-up manager: starts cloudctrl, waits until it takes calls,
// drives it through the run stages, restarts it with the crash counter when it dies, and on
// SIGINT, SIGTERM or after --run-for calls quit() and waits for it to end. Prints every call.
//   startupmanager [--service PATH] [--stages 0,128] [--stage-delay MS] [--run-for MS]
//                  [--max-restarts N] [--restart-delay MS] [--start-timeout MS]
//                  [--service-env NAME=VALUE]... [--segment NAME]
//                  [--socket-dir DIR] [--socket-type local|tcp]
// Without --service it starts the cloudctrl of the installed tree it belongs to.
// Exit code: 0 when cloudctrl ended with code 0, 1 when it had to be killed or kept crashing.
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tools/standin.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// cloudctrl's socket or port file in the socket directory carries this name, and tryConnect opens
// its SocketInterface under it.
constexpr const char *ServiceName = "com.vux.zoru.cloudctrl";
// main registers the manager's own module name with SocketTracker under this name.
constexpr const char *ModuleName = "com.vux.zoru.startupmanager";
// How often a starting service is tried until it takes calls.
constexpr int ConnectRetryMs = 100;
// How long cloudctrl gets to end after quit() before it is killed.
constexpr int StopTimeoutMs = 30000;

// main fills these from the command line and moves them into Manager, which reads them and never
// changes them.
struct Options
{
    QString service;
    QList<int> stages;
    int stageDelayMs = 0;
    // 0 keeps the manager running until a signal or the end of cloudctrl; above 0, stop() follows
    // this many ms after the last stage.
    int runForMs = 0;
    // With 5, the sixth crash in a row ends the manager with exit code 1; with 0, the first crash
    // does.
    int maxRestarts = 5;
    int restartDelayMs = 1000;
    int startTimeoutMs = 60000;
    QProcessEnvironment environment;
    SocketSettings socket;
};

// Owns cloudctrl's process, the connection to it and two timers. m_generation ties each delayed
// callback to one run of the process, so stage, run-for and restart callbacks that were left over
// from an earlier process do nothing.
class Manager : public QObject
{
public:
    explicit Manager(Options options)
        : m_options(std::move(options))
    {
        // cloudctrl's output goes straight to the manager's own stdout and stderr, interleaved
        // with the printed calls.
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.setProcessEnvironment(m_options.environment);
        // The service must not outlive its manager, not even when the manager is killed. In a
        // session of its own, a fault of the service that signals its process group reaches
        // neither the manager nor whatever started the manager.
        m_process.setChildProcessModifier([] {
            setsid();
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        // Every end of the process comes through onFinished, whether it crashed, quit by itself or
        // was stopped or killed.
        connect(&m_process, &QProcess::finished, this, &Manager::onFinished);
        m_connectTimer.setInterval(ConnectRetryMs);
        connect(&m_connectTimer, &QTimer::timeout, this, &Manager::tryConnect);
        m_stopTimer.setSingleShot(true);
        connect(&m_stopTimer, &QTimer::timeout, this, &Manager::onStopTimeout);
    }

    // Runs first from the queued call in main, then again from the restart timer in onFinished
    // after each crash.
    void start()
    {
        // Raising the generation before the new process starts makes any pending stage or run-for
        // callback of the previous one ignore itself.
        ++m_generation;
        m_interface.reset();
        // A socket or port file left by a killed predecessor must not pass for the new one.
        QFile::remove(socketPath());
        // After two crashes, for example, the third start gets the single argument "2"; the first
        // start gets none.
        const QStringList arguments
            = m_crashes > 0 ? QStringList { QString::number(m_crashes) } : QStringList();
        m_process.start(m_options.service, arguments);
        // A program that does not start at all ends the manager with 1 at once; restarts only
        // follow processes that ran and then died.
        if (!m_process.waitForStarted(m_options.startTimeoutMs)) {
            standin::print(QStringLiteral("cannot start %1: %2")
                               .arg(m_options.service, m_process.errorString()));
            QCoreApplication::exit(1);
            return;
        }
        standin::print(QStringLiteral("started %1%2, process %3")
                           .arg(QFileInfo(m_options.service).fileName(),
                               arguments.isEmpty()
                                   ? QString()
                                   : QStringLiteral(" with crash counter ") + arguments.first())
                           .arg(m_process.processId()));
        // The clock measures startTimeoutMs for tryConnect, which the timer calls every
        // ConnectRetryMs until a connection stands.
        m_connectClock.start();
        m_connectTimer.start();
    }

    // Called on SIGINT or SIGTERM and by the run-for timer; only the first call acts. It asks
    // cloudctrl to end and leaves the exit to onFinished or to onStopTimeout.
    void stop(const QString &reason)
    {
        if (m_stopping)
            return;
        m_stopping = true;
        standin::print(reason);
        // Between a crash and its delayed restart no process runs; the manager exits at once, and
        // the restart callback sees m_stopping and does nothing.
        if (m_process.state() == QProcess::NotRunning) {
            QCoreApplication::exit(m_exitCode);
            return;
        }
        if (m_interface && m_interface->isConnected()) {
            standin::print(QStringLiteral("calling quit()"));
            // The call does not wait for an answer; the end of the process is seen through
            // onFinished.
            m_interface->call(SocketInterface::NonBlocking, "quit");
        } else {
            standin::print(QStringLiteral("cloudctrl takes no calls; sending SIGINT"));
            ::kill(pid_t(m_process.processId()), SIGINT);
        }
        // If onFinished has not come within StopTimeoutMs, onStopTimeout kills the process.
        m_stopTimer.start(StopTimeoutMs);
    }

private:
    // With socketType 1 the service writes "<socketDir>/<ServiceName>.port"; other types use
    // "<socketDir>/<ServiceName>" itself. start removes this file, and tryConnect waits for it.
    QString socketPath() const
    {
        const QString path
            = m_options.socket.socketDir + QLatin1Char('/') + QLatin1String(ServiceName);
        return m_options.socket.socketType == 1 ? path + QLatin1String(".port") : path;
    }

    void tryConnect()
    {
        // m_stopping is set before the kill so that onFinished treats this end as a stop: it exits
        // with 1 instead of restarting.
        if (m_connectClock.elapsed() > m_options.startTimeoutMs) {
            m_connectTimer.stop();
            standin::print(QStringLiteral("cloudctrl took no calls within %1 ms; killing it")
                               .arg(m_options.startTimeoutMs));
            m_exitCode = 1;
            m_stopping = true;
            m_process.kill();
            return;
        }
        // Until cloudctrl has made its socket or port file, no SocketInterface is built.
        if (!QFile::exists(socketPath()))
            return;
        auto candidate = std::make_unique<SocketInterface>(
            m_options.socket.socketType, QLatin1String(ServiceName), m_options.socket.socketDir);
        // A candidate that did not connect is destroyed here, and the next tick tries again.
        if (!candidate->isConnected())
            return;
        m_connectTimer.stop();
        m_interface = std::move(candidate);
        standin::print(QStringLiteral("connected to %1").arg(QLatin1String(ServiceName)));
        scheduleStage(0, 0);
    }

    // Chains the stages: each one is scheduled only after the previous run() call has returned.
    // With stages 0,128 and a delay of 500, run(0) follows the connection at once and run(128)
    // comes 500 ms after run(0) returned. Then only the run-for timer is left.
    void scheduleStage(int index, int delayMs)
    {
        const int generation = m_generation;
        QTimer::singleShot(delayMs, this, [this, index, generation]() {
            // A restart or a stop in the meantime ends the chain.
            if (generation != m_generation || m_stopping)
                return;
            // Once every stage has been sent, only the run-for timer remains; with runForMs 0
            // nothing more is scheduled.
            if (index >= m_options.stages.size()) {
                if (m_options.runForMs > 0)
                    QTimer::singleShot(m_options.runForMs, this, [this, generation]() {
                        if (generation == m_generation)
                            stop(QStringLiteral("time is up"));
                    });
                return;
            }
            const int stage = m_options.stages.at(index);
            standin::print(QStringLiteral("calling run(%1)").arg(stage));
            // The next stage is scheduled only after this call has returned, whether it answered
            // or not.
            m_interface->call(SocketInterface::Blocking, "run", SocketArgument(stage));
            // run() returns nothing, so its answer carries no value either; a service that died
            // during the call shows as a connection that is gone.
            if (m_interface->hasError() || !m_interface->isConnected())
                standin::print(QStringLiteral("run(%1) got no answer").arg(stage));
            else
                standin::print(QStringLiteral("run(%1) answered").arg(stage));
            scheduleStage(index + 1, m_options.stageDelayMs);
        });
    }

    // Raising the generation and dropping the connection cancels pending stages, run-for and
    // restart callbacks of this process. Then it picks one of three outcomes: a requested stop, a
    // clean end of its own, or a crash.
    void onFinished(int exitCode, QProcess::ExitStatus status)
    {
        ++m_generation;
        m_connectTimer.stop();
        m_interface.reset();
        // A process killed with SIGKILL, for example, prints "died of signal 9".
        const QString how = status == QProcess::CrashExit
            ? QStringLiteral("died") // QProcess gives the signal number as the exit code
                + (exitCode > 0 ? QStringLiteral(" of signal %1").arg(exitCode) : QString())
            : QStringLiteral("ended with code %1").arg(exitCode);
        // Stops come from a signal, from run-for, or from the connect timeout. The code stays 1 if
        // a kill had set it; otherwise it is 0 only when the process ended normally with code 0.
        if (m_stopping) {
            m_stopTimer.stop();
            standin::print(QStringLiteral("cloudctrl %1").arg(how));
            if (status != QProcess::NormalExit || exitCode != 0)
                m_exitCode = 1;
            QCoreApplication::exit(m_exitCode);
            return;
        }
        if (status == QProcess::NormalExit && exitCode == 0) {
            standin::print(QStringLiteral("cloudctrl %1 by itself; not restarting it").arg(how));
            QCoreApplication::exit(0);
            return;
        }
        // The counter never resets while the manager runs. With maxRestarts 5, crashes one to five
        // restart with counters 1 to 5, and the sixth gives up.
        ++m_crashes;
        if (m_crashes > m_options.maxRestarts) {
            standin::print(QStringLiteral("cloudctrl %1; giving up after %2 restart(s)")
                               .arg(how)
                               .arg(m_options.maxRestarts));
            QCoreApplication::exit(1);
            return;
        }
        standin::print(QStringLiteral("cloudctrl %1; restarting it in %2 ms with crash counter %3")
                           .arg(how)
                           .arg(m_options.restartDelayMs)
                           .arg(m_crashes));
        const int generation = m_generation;
        // The generation check skips the restart if anything else has started a process since; the
        // m_stopping check skips it after a stop.
        QTimer::singleShot(m_options.restartDelayMs, this, [this, generation]() {
            if (generation == m_generation && !m_stopping)
                start();
        });
    }

    // After the kill, onFinished sees m_stopping and exits with m_exitCode, which is now 1.
    void onStopTimeout()
    {
        standin::print(
            QStringLiteral("cloudctrl did not end within %1 ms; killing it").arg(StopTimeoutMs));
        m_exitCode = 1;
        m_process.kill();
    }

    Options m_options;
    QProcess m_process;
    std::unique_ptr<SocketInterface> m_interface;
    QTimer m_connectTimer;
    QElapsedTimer m_connectClock;
    QTimer m_stopTimer;
    // Raised by every start and every end of the process; delayed callbacks compare it with the
    // value they captured.
    int m_generation = 0;
    // Counts abnormal ends of cloudctrl; it is passed to the next start as the crash counter.
    int m_crashes = 0;
    int m_exitCode = 0;
    // Set by stop() or the connect timeout; once set, neither stages nor restarts happen, and the
    // next end of the process exits the manager.
    bool m_stopping = false;
};

// An empty text yields no stages, so run() is never called; "0,128" gives 0 then 128. A part that
// does not parse, such as the empty one in "0,,128", fails the whole list.
bool parseStages(const QString &text, QList<int> &stages)
{
    if (text.isEmpty())
        return true;
    for (const QString &part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const int stage = part.toInt(&ok);
        if (!ok)
            return false;
        stages << stage;
    }
    return true;
}

// Installed, the manager and cloudctrl keep their places relative to each other, wherever
// the tree was installed to.
QString installedService()
{
    // INSTALLED_SERVICE_PATH is resolved against the manager's own directory. A path that is not
    // executable yields an empty string, which main reports as a usage error.
    const QString path = QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                                             .filePath(QStringLiteral(INSTALLED_SERVICE_PATH)));
    return QFileInfo(path).isExecutable() ? path : QString();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    standin::setUp("startupmanager", parser,
        QStringLiteral("Stand-in start-up manager: starts cloudctrl and drives its run stages."));
    standin::addSocketOptions(parser);
    parser.addOption({ "service",
        "The cloudctrl program to start (default: the one installed with this program).", "PATH" });
    parser.addOption(
        { "stages", "Run stages to send, in order (default 0,128).", "LIST", "0,128" });
    parser.addOption({ "stage-delay", "Milliseconds between two stages (default 0).", "MS", "0" });
    parser.addOption({ "run-for",
        "Call quit() this many milliseconds after the last stage (default: only on a signal).",
        "MS", "0" });
    parser.addOption(
        { "max-restarts", "Restarts after crashes before giving up (default 5).", "N", "5" });
    parser.addOption(
        { "restart-delay", "Milliseconds before a restart (default 1000).", "MS", "1000" });
    parser.addOption({ "start-timeout",
        "Milliseconds a started cloudctrl has to take calls (default 60000).", "MS", "60000" });
    parser.addOption(
        { "service-env", "Set this variable for cloudctrl only (repeatable).", "NAME=VALUE" });
    parser.addOption({ "segment", "Shared-memory segment of the busy table.", "NAME",
        QString::fromLatin1(SocketTracker::DefaultSegmentName) });
    int exitCode = 0;
    Options options;
    if (!standin::parseWithSockets(parser, app, options.socket, exitCode))
        return exitCode;
    options.service = parser.value("service");
    if (options.service.isEmpty())
        options.service = installedService();
    if (options.service.isEmpty())
        return standin::usageError(
            QStringLiteral("--service names no program, and no cloudctrl is installed beside "
                           "this program"));
    if (!QFileInfo(options.service).isExecutable())
        return standin::usageError(
            QStringLiteral("--service: %1 is not an executable file").arg(options.service));
    if (!parseStages(parser.value("stages"), options.stages))
        return standin::usageError(
            QStringLiteral("--stages must be numbers separated by commas, not \"%1\"")
                .arg(parser.value("stages")));
    // The minimum passed is 0 for the delays, run-for and restarts, but 1 for start-timeout.
    if (!standin::parseNumber(parser, "stage-delay", 0, options.stageDelayMs, exitCode)
        || !standin::parseNumber(parser, "run-for", 0, options.runForMs, exitCode)
        || !standin::parseNumber(parser, "max-restarts", 0, options.maxRestarts, exitCode)
        || !standin::parseNumber(parser, "restart-delay", 0, options.restartDelayMs, exitCode)
        || !standin::parseNumber(parser, "start-timeout", 1, options.startTimeoutMs, exitCode))
        return exitCode;
    // cloudctrl inherits the manager's environment plus the --service-env entries, and a later
    // entry for the same name wins. "A=b=c" sets A to "b=c"; "=x" and "A" are rejected.
    options.environment = QProcessEnvironment::systemEnvironment();
    for (const QString &assignment : parser.values("service-env")) {
        const int equals = assignment.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return standin::usageError(
                QStringLiteral("--service-env needs NAME=VALUE, not \"%1\"").arg(assignment));
        options.environment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    const QByteArray segment = parser.value("segment").toLatin1();
    if (segment.isEmpty() || segment.contains('/'))
        return standin::usageError(QStringLiteral("--segment must be a name without \"/\""));

    // Its blocking run() calls go through the busy table like every other module's.
    SocketTracker::setModuleName(ModuleName, false, segment.constData());

    Manager manager(std::move(options));
    standin::onStopSignals(&app, [&manager](int signalNumber) {
        manager.stop(signalNumber == SIGTERM ? QStringLiteral("SIGTERM received")
                                             : QStringLiteral("SIGINT received"));
    });
    // QCoreApplication::exit does nothing before the event loop runs, so start is queued. This way
    // its exit(1) on a failed start takes effect once app.exec() is running.
    QTimer::singleShot(0, &manager, [&manager]() { manager.start(); });
    return app.exec();
}
