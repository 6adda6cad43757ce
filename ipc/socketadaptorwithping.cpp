#include "ipc/socketadaptorwithping.h"

#include "ipc/peerservices.h"
#include "ipc/socketinterface.h"
#include "logging/logging.h"

#include <syslog.h>

SocketAdaptorWithPing::SocketAdaptorWithPing(QObject *parent)
    : SocketAdaptor(parent)
{
    m_heartbeatTimer.setInterval(HeartbeatIntervalMs);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &SocketAdaptorWithPing::onHeartbeatTimeout);
    m_heartbeatTimer.start();
}

SocketAdaptorWithPing::~SocketAdaptorWithPing()
{
    m_heartbeatTimer.stop();
    delete m_diagnosis;
    m_diagnosis = nullptr;
}

void SocketAdaptorWithPing::setHeartbeatInterval(int msecs)
{
    m_heartbeatTimer.start(msecs);
}

bool SocketAdaptorWithPing::listenLocal(const QString &socketDir)
{
    const bool listening = SocketAdaptor::listenLocal(socketDir);
    openDiagnosisInterface(0, socketDir);
    return listening;
}

bool SocketAdaptorWithPing::listenTcp(const QString &socketDir, quint16 port)
{
    const bool listening = SocketAdaptor::listenTcp(socketDir, port);
    openDiagnosisInterface(1, socketDir);
    return listening;
}

void SocketAdaptorWithPing::openDiagnosisInterface(int socketType, const QString &socketDir)
{
    if (m_diagnosis)
        return;
    m_diagnosis = new SocketInterface(
        socketType, QLatin1String(DiagnosisService::Name), socketDir, this, QByteArray());
    if (!m_diagnosis->isConnected()) {
        logSyslog(LOG_USER | LOG_ERR, "Failed to connect to diagnosis, retrying with heartbeat");
        delete m_diagnosis;
        m_diagnosis = nullptr;
    }
}

void SocketAdaptorWithPing::dropDiagnosisInterface()
{
    // Later, not at once: the interface may still be inside one of its socket's signals.
    m_diagnosis->deleteLater();
    m_diagnosis = nullptr;
}

void SocketAdaptorWithPing::onHeartbeatTimeout()
{
    // An interface does not reconnect by itself; one whose service went away (a restarted
    // diagnosis service) would fail every later ping, and the new service would never hear
    // from us.
    if (m_diagnosis && !m_diagnosis->isConnected())
        dropDiagnosisInterface();
    if (!m_diagnosis) {
        const SocketSettings settings = SocketSettings::read();
        openDiagnosisInterface(settings.socketType, settings.socketDir);
        if (!m_diagnosis)
            return;
    }
    DiagnosisService::ping(*m_diagnosis, serviceName(), stage);
    // The ping itself may be what finds the connection gone; the next tick opens a new one.
    if (!m_diagnosis->isConnected())
        dropDiagnosisInterface();
}
