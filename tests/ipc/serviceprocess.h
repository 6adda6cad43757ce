#ifndef TESTS_IPC_SERVICEPROCESS_H
#define TESTS_IPC_SERVICEPROCESS_H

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
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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

private:
    QProcess m_process;
};

#endif
