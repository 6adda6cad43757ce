#ifndef IPC_SOCKETADAPTORWITHPING_H
#define IPC_SOCKETADAPTORWITHPING_H

#include "ipc/socketadaptor.h"

#include <QString>
#include <QTimer>

class SocketInterface;

// A service that also tells the diagnosis service every two minutes that it is alive, and in
// which run stage.
class SocketAdaptorWithPing : public SocketAdaptor
{
    Q_OBJECT

public:
    static constexpr int HeartbeatIntervalMs = 120000;
    // Until the start-up manager sets the first run stage.
    static constexpr int NoStage = 255;

    explicit SocketAdaptorWithPing(QObject *parent = nullptr);
    ~SocketAdaptorWithPing() override;

    bool listenLocal(const QString &socketDir) override;
    bool listenTcp(const QString &socketDir, quint16 port) override;

    // For tests and tools that cannot wait two minutes for a heartbeat.
    void setHeartbeatInterval(int msecs);
    SocketInterface *diagnosisInterface() const { return m_diagnosis; }

protected Q_SLOTS:
    void onHeartbeatTimeout();

protected:
    // The service's run stage, reported by every ping; the subclass keeps it current.
    int stage = NoStage;

private:
    void openDiagnosisInterface(int socketType, const QString &socketDir);
    void dropDiagnosisInterface();

    SocketInterface *m_diagnosis = nullptr;
    QTimer m_heartbeatTimer;
};

#endif
