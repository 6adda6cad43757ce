/*
 * Runs cloudctrl for memory measurement inside a temporary folder, together with its peer
 * programs. startPeers writes the folder's configuration and a pgrep wrapper, starts the busy
 * table, the database and the diagnosis tools in that order, each confirmed by a line in its
 * output file, and then opens the loopback cloud listener. startService launches cloudctrl with
 * preload libraries, places it under the memory cap, steps it through run stages 0 and 128 and
 * checks that it connects, pings and answers a call before recording its idle size. Between
 * resetPeak and peakKiB, a timer samples the resident size. All waits go through waitUntil, which
 * polls while running the event loop so that replies and timers are delivered.
 */
#include "rig.h"

#include "inputs.h"
#include "memorycap.h"

#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tests/ownsession.h"
#include "tests/runname.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

namespace budget {

namespace {

constexpr const char *ServiceName = "com.vux.zoru.cloudctrl";
// This process in the busy table, as the start-up manager would be.
constexpr const char *DriverModule = "com.vux.zoru.budget";

// A program's start until it listens or takes calls, and cloudctrl's cloud connection after
// stage 128 (its first try comes at once).
constexpr int StartMs = 30000;
// A ping may be dropped by a full queue; a new one goes after this long without an answer.
constexpr int PingResendMs = 5000;
// The longest a ping may wait: ten frames of 20 MiB parsed in a row take seconds natively.
constexpr int PingTimeoutMs = 60000;
// Passed through scaled, like every timeout here.
constexpr int CallTimeoutMs = 30000;
constexpr int StopMs = 10000;
// How often waits look again and the resident size is sampled.
constexpr int PollMs = 10;
// Interval of m_sampler; its samples catch peaks that fall between explicit reads.
constexpr int SampleMs = 20;
// After start-up, until the size has settled for the idle figure.
constexpr int IdleSettleMs = 1000;
// Lines of a log file quoted when a start fails.
constexpr int TailLines = 8;

// Keeps the last TailLines lines (of 20 lines, the last 8) and then at most 4096 bytes of them. A
// missing file yields a note naming it instead.
QByteArray tail(const QString &file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return "(no " + QFile::encodeName(file) + ")";
    const QList<QByteArray> lines = input.readAll().trimmed().split('\n');
    return lines.mid(qMax(0, int(lines.size()) - TailLines)).join('\n').left(4096);
}

} // namespace

// Reads /proc/pid/status, where VmRSS is the resident size now and VmHWM its high-water mark, both
// in kB after the six-character key; "VmRSS:   12345 kB" gives 12345. A non-positive pid, an
// unreadable file or absent lines leave the default-constructed values.
Memory readMemory(qint64 pid)
{
    Memory memory;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray &line : status.readAll().split('\n')) {
        const auto kib
            = [&line]() { return line.mid(6).trimmed().split(' ').first().toLongLong(); };
        if (line.startsWith("VmRSS:"))
            memory.rssKiB = kib();
        else if (line.startsWith("VmHWM:"))
            memory.peakKiB = kib();
    }
    return memory;
}

Rig::Rig(const Programs &programs, const MemoryCap &cap, int timeScale, bool keepFiles)
    : m_programs(programs)
    , m_cap(cap)
    , m_timeScale(timeScale)
    , m_folder(QDir::tempPath() + QStringLiteral("/cloudctrl-budget-XXXXXX"))
    , m_segment(runname::of("cloudctrl_budget_"))
{
    // With keepFiles the folder, including its logs and output files, stays after the run.
    m_folder.setAutoRemove(!keepFiles);
    m_sampler.setInterval(SampleMs);
    connect(&m_sampler, &QTimer::timeout, this, &Rig::sample);
}

// The service stops first, then the peers; the busy table, started first, is stopped last.
Rig::~Rig()
{
    stopService();
    stopProcess(m_database);
    stopProcess(m_diagnosis);
    stopProcess(m_busyTable);
    // Not left behind even when the creator had to be killed.
    ::shm_unlink(m_segment.constData());
}

bool Rig::startPeers()
{
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    // mkpath also creates parents, so config/kelvo creates config, which becomes XDG_CONFIG_HOME
    // for every program started.
    for (const char *folder : { "sockets", "bin", "save", "config/kelvo" })
        QDir(m_folder.path()).mkpath(QLatin1String(folder));
    // Each QSettings writes its file when it is destroyed, here at the end of its statement.
    QSettings(path(QStringLiteral("config/kelvo/database.conf")), QSettings::IniFormat)
        .setValue(QStringLiteral("socketDir"), path(QStringLiteral("sockets")));
    QSettings(path(QStringLiteral("config/kelvo/cloudctrl.conf")), QSettings::IniFormat)
        .setValue(QStringLiteral("saveDirectory"), path(QStringLiteral("save")));

    // A save that went through would have cloudctrl stop whatever pgrep finds under the
    // diagnosis service's name: here only this run's own stand-in.
    const QString pgrep = QStandardPaths::findExecutable(QStringLiteral("pgrep"));
    QFile wrapper(path(QStringLiteral("bin/pgrep")));
    if (pgrep.isEmpty() || !wrapper.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot find pgrep or write its wrapper");
        return false;
    }
    // -P limits matches to children of this process, so only programs this run started can be
    // found.
    wrapper.write(
        QStringLiteral("#!/bin/sh\nexec %1 -P %2 \"$@\"\n").arg(pgrep).arg(::getpid()).toUtf8());
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The busy table comes first: SocketTracker is given its segment only after it reports that it
    // created it, and the other tools start after that.
    if (!startTool(m_busyTable, "busytable",
            { QStringLiteral("--segment"), QString::fromLatin1(m_segment),
                QStringLiteral("--module"), QLatin1String(DriverModule) },
            "created the busy table"))
        return false;
    SocketTracker::setModuleName(DriverModule, false, m_segment.constData());
    if (!startTool(m_database, "databaseservice",
            { QStringLiteral("--values"), path(QStringLiteral("values.conf")) },
            "listening as com.vux.zoru.database")
        || !startTool(m_diagnosis, "zoru_diagnosis", {}, "listening as com.vux.zoru.diagnosis"))
        return false;
    if (!m_cloud.listen()) {
        m_error = QStringLiteral("cannot listen on a loopback port for the cloud connection");
        return false;
    }
    return true;
}

// Output and errors go merged to name.out in the folder, which is also where readyText is looked
// for. A failed start, or a process that ends without printing the text, fails with the tail of
// that file.
bool Rig::startTool(
    QProcess &process, const char *name, const QStringList &arguments, const char *readyText)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString output = path(QLatin1String(name) + QStringLiteral(".out"));
    process.setStandardOutputFile(output);
    useOwnSession(process);
    process.start(m_programs.tools + QLatin1Char('/') + QLatin1String(name), arguments);
    if (!process.waitForStarted(scaled(StartMs))) {
        m_error
            = QStringLiteral("cannot start %1: %2").arg(QLatin1String(name), process.errorString());
        return false;
    }
    if (!waitForOutput(process, output, readyText)) {
        m_error = QStringLiteral("%1 did not say \"%2\":\n%3")
                      .arg(QLatin1String(name), QLatin1String(readyText),
                          QString::fromUtf8(tail(output)));
        return false;
    }
    return true;
}

// waitUntil is told not to watch the service, since the process waited for is a tool; its end is
// checked in the condition instead. The final said() gives the verdict either way.
bool Rig::waitForOutput(QProcess &process, const QString &file, const char *text)
{
    const auto said = [&file, text]() {
        QFile output(file);
        return output.open(QIODevice::ReadOnly) && output.readAll().contains(text);
    };
    waitUntil([&]() { return said() || process.state() == QProcess::NotRunning; }, scaled(StartMs),
        false);
    return said();
}

QString Rig::serviceSocket() const
{
    return path(QStringLiteral("sockets/") + QLatin1String(ServiceName));
}

QByteArray Rig::saveFolder() const
{
    return QFile::encodeName(path(QStringLiteral("save")));
}

// Can run again after stopService. The output file is opened for appending, so lines of earlier
// starts stay.
bool Rig::startService()
{
    m_error.clear();
    m_idleKiB = -1;
    // The socket of a killed predecessor must not pass for the new one's.
    QFile::remove(serviceSocket());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    environment.insert(QStringLiteral("PATH"),
        path(QStringLiteral("bin")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    // LD_PRELOAD takes a space-separated list, so both libraries are loaded into cloudctrl.
    environment.insert(QStringLiteral("LD_PRELOAD"),
        m_programs.syslogTap + QLatin1Char(' ') + m_programs.isolationTap);
    environment.insert(QStringLiteral("SYSLOGTAP_FILE"), path(QStringLiteral("syslog")));
    environment.insert(QStringLiteral("ISOLATIONTAP_SEGMENT"), QString::fromLatin1(m_segment));
    environment.insert(QStringLiteral("ISOLATIONTAP_CLOUD_PORT"), QString::number(m_cloud.port()));
    m_service.setProcessEnvironment(environment);
    m_service.setProcessChannelMode(QProcess::MergedChannels);
    m_service.setStandardOutputFile(path(QStringLiteral("cloudctrl.out")), QIODevice::Append);
    const MemoryCap *cap = &m_cap;
    // joinInChild runs in the child between fork and exec, so cloudctrl is inside the cgroup
    // before it allocates anything; without a cgroup it does nothing.
    useOwnSession(m_service, [cap]() { cap->joinInChild(); });
    m_service.start(m_programs.cloudctrl, {});
    if (!m_service.waitForStarted(scaled(StartMs))) {
        m_error = QStringLiteral("cannot start cloudctrl: ") + m_service.errorString();
        return false;
    }

    // Takes calls once its socket is there and answers the connect.
    const bool listening = waitUntil(
        [this]() {
            // Both conditions are needed: the socket file can exist before the service accepts
            // connections.
            return QFile::exists(serviceSocket())
                && SocketInterface(0, QLatin1String(ServiceName), path(QStringLiteral("sockets")))
                       .isConnected();
        },
        scaled(StartMs));
    QString capError;
    // Counted before the stages, so the check below needs a connection made after stage 128, not
    // an earlier one.
    const int connectionsBefore = m_cloud.connections();
    // The steps run in order and the first failure gives the message. The address-space cap is
    // applied only once the service listens, so its start-up size is included in the limit.
    if (!listening) {
        m_error = QStringLiteral("cloudctrl did not take calls");
    } else if (!m_cap.applyToStarted(pid_t(m_service.processId()), &capError)) {
        m_error = capError;
    } else if (!callRun(0) || !callRun(128)) {
        m_error = QStringLiteral("cloudctrl did not answer its run stages");
    } else if (!waitUntil(
                   [&]() {
                       return m_cloud.connections() > connectionsBefore && m_cloud.isConnected();
                   },
                   scaled(StartMs))) {
        m_error = QStringLiteral("cloudctrl did not connect to the cloud connector");
    } else if (!answersPing() || !answersCall()) {
        m_error = QStringLiteral("cloudctrl did not answer a ping and a call after its start");
    }
    if (m_error.isEmpty()) {
        // The idle figure is taken after the settle time, once start-up allocations have had time
        // to level off.
        pause(scaled(IdleSettleMs));
        m_idleKiB = readMemory(m_service.processId()).rssKiB;
        return true;
    }
    // A normal exit with JoinFailedExit can only come from joinInChild failing in the child.
    if (!isServiceRunning() && m_service.exitStatus() == QProcess::NormalExit
        && m_service.exitCode() == MemoryCap::JoinFailedExit)
        m_error += QStringLiteral(" (it could not join the memory cgroup)");
    else if (!isServiceRunning())
        m_error += QStringLiteral(" (") + serviceEnd() + QLatin1Char(')');
    m_error += QStringLiteral("\n--- cloudctrl's syslog lines, last ones\n")
        + QString::fromUtf8(tail(path(QStringLiteral("syslog"))));
    return false;
}

void Rig::stopService()
{
    // The sampler stops first, so no sample reads the status of a process that is gone.
    m_sampler.stop();
    if (m_service.state() == QProcess::NotRunning)
        return;
    // cloudctrl ends cleanly on SIGINT.
    ::kill(pid_t(m_service.processId()), SIGINT);
    // If SIGINT does not end it within StopMs, it is killed and waited for once more.
    if (!m_service.waitForFinished(scaled(StopMs))) {
        m_service.kill();
        m_service.waitForFinished(scaled(StopMs));
    }
}

void Rig::stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(scaled(StopMs))) {
        process.kill();
        process.waitForFinished(scaled(StopMs));
    }
}

bool Rig::isServiceRunning()
{
    // waitForFinished(0) lets QProcess notice an exit it has not yet handled, so the state is
    // current without blocking.
    if (m_service.state() != QProcess::NotRunning)
        m_service.waitForFinished(0);
    return m_service.state() != QProcess::NotRunning;
}

QString Rig::serviceEnd()
{
    if (isServiceRunning())
        return QStringLiteral("running");
    if (m_service.exitStatus() == QProcess::NormalExit)
        return QStringLiteral("exited with %1").arg(m_service.exitCode());
    const int number = m_service.exitCode();
    if (number == SIGKILL)
        return QStringLiteral("killed (SIGKILL)");
    return QStringLiteral("ended by signal %1 (%2)")
        .arg(number)
        .arg(QString::fromLocal8Bit(::strsignal(number)));
}

bool Rig::callRun(int stage)
{
    // Each call uses a fresh connection. The run method takes the stage as its argument, and
    // m_stage keeps the last answered stage, which answersCall sends again.
    SocketInterface service(0, QLatin1String(ServiceName), path(QStringLiteral("sockets")));
    bool answered = false;
    if (!service.isConnected()
        || !service.callWithReply("run", { SocketArgument(stage) },
            [&answered](const SocketArgument &, ReturnPath) { answered = true; }))
        return false;
    // Stops early if the connection drops, so a crash does not use up the whole timeout; waitUntil
    // also gives up when the service ends.
    waitUntil([&]() { return answered || !service.isConnected(); }, scaled(CallTimeoutMs));
    if (answered)
        m_stage = stage;
    return answered;
}

bool Rig::answersCall()
{
    return callRun(m_stage);
}

// An answer to any ping sent counts, since an earlier one may be answered late. A ping goes out on
// the first pass, after PingResendMs without an answer, or when the connection count has changed,
// and never while disconnected. The elapsed time, if asked for, covers the whole wait, whether
// answered or not.
bool Rig::answersPing(qint64 *elapsedMs)
{
    QElapsedTimer clock;
    clock.start();
    QList<int> sent;
    qint64 lastSent = -1;
    int connection = -1;
    const bool answered = waitUntil(
        [&]() {
            for (int id : sent)
                if (m_cloud.isAnswered(id))
                    return true;
            // At once on a new connection: the previous one lost what it had not answered.
            const bool due = lastSent < 0 || clock.elapsed() - lastSent >= scaled(PingResendMs)
                || connection != m_cloud.connections();
            if (due && m_cloud.isConnected()) {
                const int id = nextCommandId();
                m_cloud.send(pingCommand(id));
                sent << id;
                lastSent = clock.elapsed();
                connection = m_cloud.connections();
            }
            return false;
        },
        scaled(PingTimeoutMs));
    if (elapsedMs)
        *elapsedMs = clock.elapsed();
    return answered;
}

// Writing 5 to clear_refs resets the kernel's VmHWM to the current resident size. When that fails,
// m_peakReset stays false and sample relies on VmRSS alone.
void Rig::resetPeak()
{
    const QString file = QStringLiteral("/proc/%1/clear_refs").arg(m_service.processId());
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CLOEXEC);
    m_peakReset = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0)
        ::close(fd);
    // -1 so that the first sample sets the figure.
    m_sampledPeakKiB = -1;
    sample();
    m_sampler.start();
}

qint64 Rig::peakKiB()
{
    sample();
    return m_sampledPeakKiB;
}

void Rig::sample()
{
    const Memory memory = readMemory(m_service.processId());
    // Without the reset, the high-water mark is that of the whole life; samples must do.
    const qint64 now = m_peakReset ? qMax(memory.peakKiB, memory.rssKiB) : memory.rssKiB;
    // The peak only grows until the next resetPeak; peakKiB takes one more sample before reporting
    // it.
    m_sampledPeakKiB = qMax(m_sampledPeakKiB, now);
}

// Calls done every PollMs, running the event loop in pause so socket and timer events are handled.
// On timeout, or when whileServiceRuns is set and the service has ended, it returns done() once
// more, so a condition met at the last moment still counts.
bool Rig::waitUntil(const std::function<bool()> &done, int timeoutMs, bool whileServiceRuns)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= timeoutMs || (whileServiceRuns && !isServiceRunning()))
            return done();
        pause(PollMs);
    }
    return true;
}

// Uses a local event loop rather than a sleep, so QProcess, the sockets and m_sampler keep working
// during waits.
void Rig::pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace budget
