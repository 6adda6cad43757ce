#include "ipc/configcache.h"

#include "ipc/peerservices.h"
#include "ipc/socketinterface.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"

namespace {

ConfigCache *g_instance = nullptr;

} // namespace

ConfigCache::ConfigCache(QObject *parent)
    : QObject(parent)
{
    if (!g_instance)
        g_instance = this;
}

ConfigCache::~ConfigCache()
{
    if (g_instance == this)
        g_instance = nullptr;
}

ConfigCache *ConfigCache::instance()
{
    if (!g_instance)
        new ConfigCache(nullptr);
    return g_instance;
}

bool ConfigCache::openDatabase()
{
    if (m_database) {
        if (m_database->isConnected())
            return true;
        delete m_database;
        m_database = nullptr;
    }

    const SocketSettings settings = SocketSettings::read();
    m_database = new SocketInterface(settings.socketType, QLatin1String(DatabaseService::Name),
        settings.socketDir, this, QByteArray());
    m_database->connectSignal(
        DatabaseService::ConfigValueChanged, this, "configValueChanged(QString, QString, bool)");
    m_database->connectSignal(
        DatabaseService::ConfigValueBatchUpdate, this, "configValueBatchUpdate(QStringList)");
    connect(m_database, &SocketInterface::disconnected, this, &ConfigCache::databaseDisconnected);

    if (!m_database->isConnected()) {
        CDEBUG(Error) << "failed to open interface to database";
        return false;
    }
    // Opened again: whatever changed while the connection was down (a restarted database, a
    // restored backup) never reached us, so nothing cached before can be trusted.
    if (m_hadConnection)
        m_values.clear();
    m_hadConnection = true;
    return true;
}

QString ConfigCache::getConfigValue(const QString &key, bool *ok)
{
    const auto cached = m_values.constFind(key);
    if (cached != m_values.constEnd()) {
        if (ok)
            *ok = true;
        return *cached;
    }
    if (!hasOpenDatabase() && !openDatabase()) {
        if (ok)
            *ok = false;
        return QString();
    }

    // The database may go away during the call; its interface is then only deleted later, so
    // this pointer stays good until we return, while m_database is already cleared.
    SocketInterface *database = m_database;
    const SocketArgument result = DatabaseService::getConfigValue(*database, key);
    if (result.type() == Invalid) {
        CDEBUG(Error) << "getConfigValue call failed:" << database->lastError();
        if (ok)
            *ok = false;
        return QString();
    }
    if (ok)
        *ok = true;
    return m_values[key] = result.toString16();
}

bool ConfigCache::setConfigValue(const QString &key, const QString &value, bool flag)
{
    if (!hasOpenDatabase() && !openDatabase())
        return false;
    SocketInterface *database = m_database;
    DatabaseService::setConfigValue(*database, key, value, flag, true);
    if (database->hasError()) {
        CDEBUG(Error) << "setConfigValue call failed:" << database->lastError();
        return false;
    }
    m_values[key] = value;
    return true;
}

bool ConfigCache::setConfigValueNonBlocking(const QString &key, const QString &value, bool flag)
{
    if (!hasOpenDatabase() && !openDatabase())
        return false;
    SocketInterface *database = m_database;
    DatabaseService::setConfigValue(*database, key, value, flag, false);
    // Stored before the check: the call may still reach the service after a slow flush.
    m_values[key] = value;
    if (database->hasError()) {
        CDEBUG(Error) << "setConfigValue call failed:" << database->lastError();
        return false;
    }
    return true;
}

bool ConfigCache::hasOpenDatabase() const
{
    // An interface that never connected emits no disconnected(), so it would otherwise stay
    // and fail every later call; it is replaced like a lost one.
    return m_database && m_database->isConnected();
}

void ConfigCache::configValueChanged(QString key, QString value, bool moreToCome)
{
    Q_UNUSED(moreToCome);
    m_values[key] = value;
}

void ConfigCache::configValueBatchUpdate(QStringList confvalues)
{
    if (confvalues.size() % 2 != 0) {
        CDEBUG_LIMITED(LogKind::DatabaseSignal, Error)
            << "configValueBatchUpdate received an odd-length list:" << int(confvalues.size());
        return;
    }
    m_values.clear();
    for (int i = 0; i < confvalues.size(); i += 2)
        m_values[confvalues.at(i)] = confvalues.at(i + 1);
}

void ConfigCache::databaseDisconnected()
{
    if (m_database) {
        m_database->deleteLater();
        m_database = nullptr;
    }
}
