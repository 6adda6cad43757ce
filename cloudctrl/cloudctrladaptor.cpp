#include "cloudctrl/cloudctrladaptor.h"

#include "cloudctrl/interface.h"
#include "ipc/configcache.h"
#include "ipc/peerservices.h"
#include "ipc/socketinterface.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

CloudCtrlAdaptor *g_adaptor = nullptr;

// Run stages as the start-up manager sends them.
constexpr int DatabaseStage = 0;
constexpr int DatabaseGoneStage = 2;
constexpr int CloudStage = 128;

} // namespace

CloudCtrlAdaptor::CloudCtrlAdaptor(QObject *parent, cci::CloudInterface *cloud)
    : SocketAdaptorWithPing(parent)
    , m_cloud(cloud)
{
    g_adaptor = this;
}

CloudCtrlAdaptor::~CloudCtrlAdaptor()
{
    m_database.reset();
    // A save command that ran after this would otherwise read a destroyed adaptor.
    if (g_adaptor == this)
        g_adaptor = nullptr;
}

QString CloudCtrlAdaptor::serviceName() const
{
    return QStringLiteral("com.vux.zoru.cloudctrl");
}

CloudCtrlAdaptor *CloudCtrlAdaptor::instance()
{
    return g_adaptor;
}

void CloudCtrlAdaptor::run(int value)
{
    if (stage == value) {
        CDEBUG_LIMITED(LogKind::RunStage, Warning) << "received same run stage twice" << value;
        return;
    }
    // The heartbeat reports the stage from now on.
    stage = value;
    switch (value) {
    case DatabaseStage:
        connectToDatabase();
        break;
    case DatabaseGoneStage:
        m_database.reset();
        break;
    case CloudStage:
        m_cloud->connection().connectToCloud();
        break;
    default:
        break;
    }
}

void CloudCtrlAdaptor::quit()
{
    // The reply to the call that asked for this is written before the loop ends.
    QTimer::singleShot(0, this, []() { QCoreApplication::quit(); });
}

void CloudCtrlAdaptor::onLoadingBackupFinished()
{
    CDEBUG_LIMITED(LogKind::DatabaseSignal, Info) << "database service finished loading a backup";
}

void CloudCtrlAdaptor::connectToDatabase()
{
    const SocketSettings settings = SocketSettings::read();
    m_database = QSharedPointer<SocketInterface>(new SocketInterface(settings.socketType,
        QLatin1String(DatabaseService::Name), settings.socketDir, this, QByteArray()));
    // The start-up manager sends stage 0 only once the database service runs; without it
    // there is nothing to save projects with or configuration to follow.
    if (!m_database || !m_database->isConnected())
        qFatal("Cannot connect to service %s", DatabaseService::Name);
    if (!m_database->connectSignal(
            DatabaseService::LoadingBackupFinished, this, "onLoadingBackupFinished()"))
        CDEBUG(Warning) << "Failed to connect to onLoadingBackupFinished";
    ConfigCache::instance()->openDatabase();
}
