#ifndef TESTS_CLOUDCTRL_BACKEND_H
#define TESTS_CLOUDCTRL_BACKEND_H

// The real cloudctrl and the stand-in backend of tools/, each in a process of its own, in a
// temporary socket directory with settings of their own (XDG_CONFIG_HOME), each in a session of
// its own, so that a fault that signals a whole process group reaches no process of the test
// runner. cloudctrl runs with
// two preloaded taps: the syslog tap records its log lines, the isolation tap gives it this
// test's busy-table segment and sends its cloud connection to this test's connector, so that
// tests run beside each other and beside a real backend. Every process is started here, ends
// with the object that started it (by its own pid) and with the test process if that dies.
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tests/ownsession.h"
#include "tests/runname.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace backend {

// A program's start until it listens or takes calls: under qemu or the sanitizers on a loaded
// machine each start costs seconds.
constexpr int StartMs = 30000;
// A line, a reply, a log record or the end of a program that runs already: a few round trips
// between processes, with room for the same slow machine. Waits that see their process end
// give up at once instead.
constexpr int WaitMs = 10000;
constexpr int PollMs = 20;
// Bounds one look at a process's output pipes.
constexpr int MaxReadsAtOnce = 1000;

// What the call framework logs for a call that arrived but could not be made: the peers do not
// understand each other, and whatever the call would have caused does not come.
constexpr const char *RefusedCall
    = "(invalid signature|failed to call slot|invoke of .* failed|broken rpc command)";

constexpr const char *ServiceName = "com.vux.zoru.cloudctrl";
// The test process's own module in the busy table, for its blocking calls to cloudctrl.
constexpr const char *TestModule = "com.vux.zoru.test";

inline QString tool(const char *name)
{
    return QStringLiteral(TOOLS_DIR "/") + QLatin1String(name);
}

// One busy table per test process, so that tests running side by side never share one.
inline QByteArray segmentName()
{
    return runname::of("cloudctrl_test_");
}

struct Record
{
    int priority;
    QByteArray text;
};

// A child process whose standard output is read line by line.
class StartedProcess
{
public:
    explicit StartedProcess(const char *label)
        : m_label(label)
    { }
    ~StartedProcess() { stop(); }

    // crashQuietly: no core file when the process is expected to abort.
    bool start(const QString &program, const QStringList &arguments,
        const QProcessEnvironment &environment, bool crashQuietly = false)
    {
        m_process.setProcessEnvironment(environment);
        useOwnSession(m_process, [crashQuietly]() {
            if (crashQuietly) {
                const rlimit none = { 0, 0 };
                setrlimit(RLIMIT_CORE, &none);
            }
        });
        m_startClock.start();
        m_process.start(program, arguments);
        return m_process.waitForStarted(StartMs);
    }

    // Waits for this process's output also end when this says why nothing more can come (a
    // process it answers has ended, say); an empty text: go on waiting.
    void setHopeless(std::function<QString()> hopeless) { m_hopeless = std::move(hopeless); }
    // Started and no longer running. QProcess learns of the end only in the event loop or in
    // a wait on this process, so this looks without waiting.
    bool hasEnded()
    {
        if (!m_startClock.isValid())
            return false;
        if (m_process.state() != QProcess::NotRunning)
            m_process.waitForFinished(0);
        return m_process.state() == QProcess::NotRunning;
    }

    // Waits for a line of standard output that matches, after the line the previous wait
    // matched; so a wait for a repeated line finds the next one.
    bool waitForLine(const QRegularExpression &pattern, QRegularExpressionMatch *match = nullptr,
        int timeoutMs = WaitMs)
    {
        QElapsedTimer clock;
        clock.start();
        QString reason;
        while (true) {
            readAvailable();
            for (int i = m_cursor; i < m_lines.size(); ++i) {
                const QRegularExpressionMatch found
                    = pattern.match(QString::fromUtf8(m_lines.at(i)));
                if (found.hasMatch()) {
                    m_cursor = i + 1;
                    if (match)
                        *match = found;
                    return true;
                }
            }
            // One more look after the reason to give up, at what came with the end.
            if (!reason.isEmpty()) {
                reportMiss(pattern.pattern(), reason);
                return false;
            }
            reason = reasonToGiveUp(clock, timeoutMs);
            if (reason.isEmpty())
                m_process.waitForReadyRead(PollMs * 5);
        }
    }
    bool waitForLine(const QString &pattern, QRegularExpressionMatch *match = nullptr)
    {
        return waitForLine(QRegularExpression(pattern), match);
    }

    // Whether any line of the output so far matches, without moving on.
    bool hasLine(const QString &pattern)
    {
        readAvailable();
        const QRegularExpression expression(pattern);
        for (const QByteArray &line : m_lines)
            if (expression.match(QString::fromUtf8(line)).hasMatch())
                return true;
        return false;
    }

    // Waits until any line of the output so far matches, wherever it is; for lines whose order
    // among each other is not fixed.
    bool waitForLineAnywhere(const QString &pattern)
    {
        QElapsedTimer clock;
        clock.start();
        while (!hasLine(pattern)) {
            const QString reason = reasonToGiveUp(clock, WaitMs);
            if (!reason.isEmpty()) {
                if (hasLine(pattern))
                    return true;
                reportMiss(pattern, reason);
                return false;
            }
            m_process.waitForReadyRead(PollMs * 5);
        }
        return true;
    }

    bool waitForFinished(int timeoutMs = WaitMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (
            m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(PollMs * 5)) {
            const QString reason = reasonToGiveUp(clock, timeoutMs);
            if (!reason.isEmpty() && m_process.state() != QProcess::NotRunning) {
                qWarning("%s did not end (%s)", m_label, qPrintable(reason));
                break;
            }
        }
        readAvailable();
        return m_process.state() == QProcess::NotRunning;
    }

    void write(const QByteArray &bytes)
    {
        m_process.write(bytes);
        m_process.waitForBytesWritten(WaitMs);
    }

    void signal(int number)
    {
        if (m_process.state() != QProcess::NotRunning && m_process.processId() > 0)
            ::kill(pid_t(m_process.processId()), number);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(WaitMs);
    }

    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }
    const QByteArray &standardError()
    {
        readAvailable();
        return m_stderr;
    }
    QByteArray standardOutput()
    {
        readAvailable();
        return m_lines.join('\n') + (m_partial.isEmpty() ? QByteArray() : '\n' + m_partial);
    }

    QString transcript()
    {
        if (m_process.program().isEmpty())
            return QString();
        return QStringLiteral("--- %1 (%2)\n%3\n--- %1 stderr\n%4\n")
            .arg(QLatin1String(m_label),
                isRunning() ? QStringLiteral("running") : QStringLiteral("ended"),
                QString::fromUtf8(standardOutput()), QString::fromUtf8(standardError()));
    }

private:
    // Why a wait for output ends without it, or nothing: its time is up, or the process or one
    // that it depends on has ended. A wait soon after the start gets the time of a start.
    QString reasonToGiveUp(const QElapsedTimer &clock, int timeoutMs)
    {
        if (hasEnded())
            return QStringLiteral("%1 ended").arg(QLatin1String(m_label));
        // The stand-ins print their framework's log lines as "NAME: [log] TEXT".
        static const QRegularExpression refused(
            QStringLiteral("\\[log\\] ") + QLatin1String(RefusedCall) + QStringLiteral(".*"));
        const QRegularExpressionMatch line = refused.match(QString::fromUtf8(m_stderr));
        if (line.hasMatch())
            return QStringLiteral("%1 refused a call: %2")
                .arg(QLatin1String(m_label), line.captured(0));
        if (m_hopeless) {
            const QString reason = m_hopeless();
            if (!reason.isEmpty())
                return reason;
        }
        if (clock.elapsed() > timeoutMs && m_startClock.elapsed() > StartMs)
            return QStringLiteral("nothing within %1 ms").arg(clock.elapsed());
        return QString();
    }
    // What the failed wait saw, for the test's output.
    void reportMiss(const QString &pattern, const QString &reason) const
    {
        qWarning("%s: no line matching \"%s\" (%s); the last lines were:\n%s", m_label,
            qPrintable(pattern), qPrintable(reason),
            m_lines.mid(qMax(0, int(m_lines.size()) - 5)).join('\n').constData());
    }

    void readAvailable()
    {
        // QProcess takes bytes from its pipes only in the event loop or in a wait; a wait of
        // 0 ms takes what has arrived by now.
        for (int i = 0; i < MaxReadsAtOnce && m_process.state() != QProcess::NotRunning
             && m_process.waitForReadyRead(0);
             ++i) { }
        m_partial += m_process.readAllStandardOutput();
        m_stderr += m_process.readAllStandardError();
        int end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            m_lines << m_partial.left(end);
            m_partial.remove(0, end + 1);
        }
    }

    const char *m_label;
    QProcess m_process;
    QElapsedTimer m_startClock;
    std::function<QString()> m_hopeless;
    QList<QByteArray> m_lines;
    QByteArray m_partial;
    QByteArray m_stderr;
    int m_cursor = 0;
};

// The busy table of the test process, created by the stand-in creator; the test process
// registers itself as a module for its blocking calls.
class BusyTable
{
public:
    bool start()
    {
        if (!m_process.start(tool("busytable"),
                { QStringLiteral("--segment"), QString::fromLatin1(segmentName()),
                    QStringLiteral("--module"), QLatin1String(TestModule) },
                QProcessEnvironment::systemEnvironment()))
            return false;
        if (!m_process.waitForLine(QStringLiteral("created the busy table")))
            return false;
        SocketTracker::setModuleName(TestModule, false, segmentName().constData());
        return true;
    }
    ~BusyTable()
    {
        m_process.signal(SIGTERM);
        m_process.waitForFinished();
        m_process.stop();
        // Not left behind even when the creator was killed.
        shm_unlink(segmentName().constData());
    }

private:
    StartedProcess m_process { "busytable" };
};

class Backend
{
public:
    Backend()
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("sockets"));
        QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
        setShared(QStringLiteral("socketDir"), socketDir());
        writePgrepWrapper();
        // What the peers and the manager print in answer to cloudctrl does not come once it has
        // ended or refused a call.
        for (StartedProcess *process : { &database, &diagnosis, &connector, &cloudctrl, &manager })
            process->setHopeless([this]() { return hopeless(); });
    }

    ~Backend()
    {
        m_service.reset();
        if (QTest::currentTestFailed())
            qWarning("%s", qPrintable(transcript()));
        // The order matters only for readable output: the service before its peers.
        manager.stop();
        cloudctrl.stop();
        connector.stop();
        database.stop();
        diagnosis.stop();
    }

    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString socketDir() const { return m_dir.filePath(QStringLiteral("sockets")); }

    void setShared(const QString &key, const QVariant &value)
    {
        QSettings(path(QStringLiteral("config/kelvo/database.conf")), QSettings::IniFormat)
            .setValue(key, value);
    }
    void setOwn(const QString &key, const QVariant &value)
    {
        QSettings(path(QStringLiteral("config/kelvo/cloudctrl.conf")), QSettings::IniFormat)
            .setValue(key, value);
    }
    bool isTcp() const
    {
        return QSettings(path(QStringLiteral("config/kelvo/database.conf")), QSettings::IniFormat)
                   .value(QStringLiteral("socketType"))
            == QLatin1String("tcp");
    }

    // What every process of the backend gets.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("PATH"),
            path(QStringLiteral("bin")) + QLatin1Char(':') + environment.value("PATH"));
        return environment;
    }

    // What cloudctrl gets on top, as NAME=VALUE pairs.
    QStringList serviceVariables() const
    {
        return {
            QStringLiteral("LD_PRELOAD=" SYSLOGTAP_PATH " " ISOLATIONTAP_PATH),
            QStringLiteral("SYSLOGTAP_FILE=") + path(QStringLiteral("syslog")),
            QStringLiteral("ISOLATIONTAP_SEGMENT=") + QString::fromLatin1(segmentName()),
            QStringLiteral("ISOLATIONTAP_CLOUD_PORT=") + QString::number(cloudPort),
        };
    }
    QProcessEnvironment serviceEnvironment() const
    {
        QProcessEnvironment result = environment();
        for (const QString &variable : serviceVariables()) {
            const int equals = variable.indexOf(QLatin1Char('='));
            result.insert(variable.left(equals), variable.mid(equals + 1));
        }
        return result;
    }

    bool startDatabase(const QStringList &arguments = {})
    {
        return database.start(tool("databaseservice"),
                   QStringList { QStringLiteral("--values"), path(QStringLiteral("values.conf")) }
                       + arguments,
                   environment())
            && database.waitForLine(QStringLiteral("listening as com.vux.zoru.database"));
    }
    bool startDiagnosis()
    {
        return diagnosis.start(tool("zoru_diagnosis"), {}, environment())
            && diagnosis.waitForLine(QStringLiteral("listening as com.vux.zoru.diagnosis"));
    }
    // On a free port; cloudctrl's connection to 127.0.0.1:8080 is sent there.
    bool startConnector()
    {
        QRegularExpressionMatch match;
        if (!connector.start(tool("cloudconnector"),
                { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--delay"),
                    QStringLiteral("0") },
                environment())
            || !connector.waitForLine(
                QStringLiteral("listening on ws://127\\.0\\.0\\.1:(\\d+)/sock"), &match))
            return false;
        cloudPort = quint16(match.captured(1).toUInt());
        return cloudPort != 0;
    }
    // Sends one command as the cloud would and waits for the response that carries its id.
    bool command(const QByteArray &json, int id, QString *response)
    {
        connector.write(json + '\n');
        QRegularExpressionMatch match;
        if (!connector.waitForLine(
                QStringLiteral("received (\\{ \"id\": %1, .*)$").arg(id), &match))
            return false;
        *response = match.captured(1);
        return true;
    }

    // Starts cloudctrl directly and waits until it takes calls.
    bool startService(const QStringList &arguments = {}, bool crashQuietly = false)
    {
        if (!cloudctrl.start(
                QStringLiteral(CLOUDCTRL_PATH), arguments, serviceEnvironment(), crashQuietly))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < StartMs && !cloudctrl.hasEnded()) {
            if (QFile::exists(serviceSocketPath())) {
                auto candidate = std::make_unique<SocketInterface>(
                    isTcp() ? 1 : 0, QLatin1String(ServiceName), socketDir());
                if (candidate->isConnected()) {
                    m_service = std::move(candidate);
                    return true;
                }
            }
            QThread::msleep(PollMs);
        }
        return false;
    }
    QString serviceSocketPath() const
    {
        const QString socket = socketDir() + QLatin1Char('/') + QLatin1String(ServiceName);
        return isTcp() ? socket + QLatin1String(".port") : socket;
    }

    bool startManager(const QStringList &arguments)
    {
        QStringList all { QStringLiteral("--service"), QStringLiteral(CLOUDCTRL_PATH),
            QStringLiteral("--segment"), QString::fromLatin1(segmentName()) };
        for (const QString &variable : serviceVariables())
            all << QStringLiteral("--service-env") << variable;
        return manager.start(tool("startupmanager"), all + arguments, environment(), true);
    }

    // The test's own connection to cloudctrl, as the start-up manager's would be.
    SocketInterface &service() { return *m_service; }
    // False also when cloudctrl refused the call: its failure reply looks like the empty reply
    // of run(int) to the caller, so its log tells.
    bool run(int stage)
    {
        const QString refused = QLatin1Char('^') + QLatin1String(RefusedCall);
        const int refusedBefore = countRecords(refused);
        m_service->call(SocketInterface::Blocking, "run", SocketArgument(stage));
        if (countRecords(refused) > refusedBefore) {
            qWarning("cloudctrl refused run(%d): %s", stage, qPrintable(hopeless()));
            return false;
        }
        return !m_service->hasError() && m_service->isConnected();
    }

    // Why nothing more that depends on cloudctrl will happen, or an empty text: it has ended,
    // its manager has, or it could not take a call it got (a peer that it cannot understand).
    QString hopeless()
    {
        if (cloudctrl.hasEnded())
            return QStringLiteral("cloudctrl ended");
        if (manager.hasEnded())
            return QStringLiteral("startupmanager ended");
        const QRegularExpression refused { QLatin1Char('^') + QLatin1String(RefusedCall) };
        for (const Record &record : records())
            if (refused.match(QString::fromUtf8(record.text)).hasMatch())
                return QStringLiteral("cloudctrl refused a call: ")
                    + QString::fromUtf8(record.text);
        return QString();
    }

    QList<Record> records() const
    {
        QList<Record> result;
        QFile file(path(QStringLiteral("syslog")));
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const int tab = line.indexOf('\t');
            if (tab > 0)
                result.append({ line.left(tab).toInt(), line.mid(tab + 1) });
        }
        return result;
    }
    int countRecords(const QString &pattern) const
    {
        const QRegularExpression expression(pattern);
        int count = 0;
        for (const Record &record : records())
            if (expression.match(QString::fromUtf8(record.text)).hasMatch())
                ++count;
        return count;
    }
    // Waits until cloudctrl has logged `count` lines that match; one that has ended logs no more.
    bool waitForRecords(const QString &pattern, int count = 1)
    {
        QElapsedTimer clock;
        clock.start();
        while (countRecords(pattern) < count) {
            const QString reason
                = clock.elapsed() > WaitMs ? QStringLiteral("time is up") : hopeless();
            if (!reason.isEmpty()) {
                if (countRecords(pattern) >= count)
                    return true;
                qWarning("no %d log line(s) matching \"%s\" (%s)", count, qPrintable(pattern),
                    qPrintable(reason));
                return false;
            }
            QThread::msleep(PollMs);
        }
        return true;
    }

    QString transcript()
    {
        QString text = manager.transcript() + cloudctrl.transcript() + database.transcript()
            + diagnosis.transcript() + connector.transcript() + QStringLiteral("--- syslog\n");
        for (const Record &record : records())
            text += QString::number(record.priority) + QLatin1Char('\t')
                + QString::fromUtf8(record.text) + QLatin1Char('\n');
        return text;
    }

    StartedProcess database { "database" };
    StartedProcess diagnosis { "diagnosis" };
    StartedProcess connector { "cloudconnector" };
    StartedProcess cloudctrl { "cloudctrl" };
    StartedProcess manager { "startupmanager" };
    quint16 cloudPort = 0;

private:
    // The save command stops whatever pgrep finds under the diagnosis service's name; here it
    // finds only this test's own children, never a diagnosis service of another test or of
    // the machine.
    void writePgrepWrapper()
    {
        const QString pgrep = QStandardPaths::findExecutable(QStringLiteral("pgrep"));
        QFile wrapper(path(QStringLiteral("bin/pgrep")));
        if (pgrep.isEmpty() || !wrapper.open(QIODevice::WriteOnly))
            return;
        wrapper.write(QStringLiteral("#!/bin/sh\nexec %1 -P %2 \"$@\"\n")
                          .arg(pgrep)
                          .arg(::getpid())
                          .toUtf8());
        wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<SocketInterface> m_service;
};

} // namespace backend

#endif
