#ifndef TESTS_IPC_SERVICEPROCESS_H
#define TESTS_IPC_SERVICEPROCESS_H

#include "tests/addressspace.h"
#include "tests/ownsession.h"

#include <QProcess>
#include <QStringList>

// The test service (testservice.cpp) in a process and a session of its own. It ends with this
// object, and with the test process if that dies first.
class ServiceProcess
{
public:
    ~ServiceProcess() { stop(); }

    // Waits until the service listens; false if it did not come up within ten seconds.
    bool start(int socketType, const QString &dir, const QString &name, const QByteArray &segment,
        const char *mode = "echo")
    {
        stop();
        m_process.setProcessChannelMode(
            m_keepLog ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        useOwnSession(m_process);
        m_process.start(QStringLiteral(TESTSERVICE_PATH),
            { QString::number(socketType), dir, name, QString::fromLatin1(segment),
                QLatin1String(mode) });
        if (!m_process.waitForStarted(10000))
            return false;
        for (int i = 0; i < 100 && !m_process.canReadLine(); ++i)
            m_process.waitForReadyRead(100);
        return m_process.readLine().trimmed() == "ready";
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // For SIGSTOP and SIGCONT, to play a service that reads slowly.
    qint64 processId() const { return m_process.processId(); }
    bool waitForFinished() { return m_process.waitForFinished(10000); }
    // Before start(): what the service logs is kept for log() instead of shown; `environment`
    // adds variables (limits and time-outs the test service takes from there).
    void keepLog() { m_keepLog = true; }
    void setEnvironment(const QStringList &variables)
    {
        for (const QString &variable : variables)
            m_environment.insert(
                variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
        m_process.setProcessEnvironment(m_environment);
    }
    // Before start(): once up, the service's address space may grow by this much; allocations
    // beyond fail.
    void capMemoryGrowth(int mebibytes)
    {
        letAllocationsFail(m_environment);
        setEnvironment(
            { QStringLiteral("TESTSERVICE_ADDRESS_SPACE_GROWTH_MIB=%1").arg(mebibytes) });
    }
    // Everything logged so far, once the service has been quiet for a moment.
    QByteArray log()
    {
        m_process.setReadChannel(QProcess::StandardError);
        for (int i = 0; i < 50; ++i) {
            m_log += m_process.readAllStandardError();
            if (!m_process.waitForReadyRead(200))
                break;
        }
        m_log += m_process.readAllStandardError();
        m_process.setReadChannel(QProcess::StandardOutput);
        return m_log;
    }

private:
    QProcess m_process;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    bool m_keepLog = false;
    QByteArray m_log;
};

#endif
