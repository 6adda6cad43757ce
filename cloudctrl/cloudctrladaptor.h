#ifndef CLOUDCTRL_CLOUDCTRLADAPTOR_H
#define CLOUDCTRL_CLOUDCTRLADAPTOR_H

#include "ipc/socketadaptorwithping.h"

#include <QSharedPointer>
#include <QString>

// Marks a slot that callers call without waiting for a reply. moc records it as the slot's tag;
// the framework itself decides by the kind of the call message.
#ifndef Q_MOC_RUN
#ifndef Q_NOREPLY
#define Q_NOREPLY
#endif
#endif

namespace cci {
class CloudInterface;
}

class SocketInterface;

// cloudctrl as a service of the backend: the start-up manager drives it through run stages and
// ends it with quit(). Stage 0 connects to the database service, stage 2 drops that connection,
// stage 128 opens the connection to the cloud endpoint.
class CloudCtrlAdaptor : public SocketAdaptorWithPing
{
    Q_OBJECT

public:
    // The service is called only with run stages and quit(); far below the framework's limit,
    // a peer cannot make it buffer and decode tens of MiB.
    static constexpr int MessageSizeLimit = 4 * 1024 * 1024;

    CloudCtrlAdaptor(QObject *parent, cci::CloudInterface *cloud);
    ~CloudCtrlAdaptor() override;

    QString serviceName() const override;

    // The adaptor of this process, or null when there is none (any more).
    static CloudCtrlAdaptor *instance();

    // Null before stage 0 and after stage 2. The save command holds a share while it runs.
    QSharedPointer<SocketInterface> databaseInterface() const { return m_database; }
    int runStage() const { return stage; }

public Q_SLOTS:
    void run(int stage);
    Q_NOREPLY void quit();

private Q_SLOTS:
    // Bound at stage 0 so that the subscription succeeds. Private: a signal of the database,
    // not something a client may call.
    void onLoadingBackupFinished();

private:
    void connectToDatabase();

    cci::CloudInterface *m_cloud;
    QSharedPointer<SocketInterface> m_database;
};

#endif
