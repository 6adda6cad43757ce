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
        clearValues();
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
    const QString value = result.toString16();
    store(key, value);
    return value;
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
    store(key, value);
    return true;
}

bool ConfigCache::setConfigValueNonBlocking(const QString &key, const QString &value, bool flag)
{
    if (!hasOpenDatabase() && !openDatabase())
        return false;
    SocketInterface *database = m_database;
    DatabaseService::setConfigValue(*database, key, value, flag, false);
    // Stored before the check: the call may still reach the service after a slow flush.
    store(key, value);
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
    store(key, value);
}

void ConfigCache::configValueBatchUpdate(QStringList confvalues)
{
    if (confvalues.size() % 2 != 0) {
        CDEBUG_LIMITED(LogKind::DatabaseSignal, Error)
            << "configValueBatchUpdate received an odd-length list:" << int(confvalues.size());
        return;
    }
    clearValues();
    for (int i = 0; i < confvalues.size(); i += 2)
        store(confvalues.at(i), confvalues.at(i + 1));
}

void ConfigCache::databaseDisconnected()
{
    // The connection ended with a message dropped, a change signal maybe: any value cached may
    // be out of date.
    if (m_database && m_database->droppedMessage())
        clearValues();
    if (m_database) {
        m_database->deleteLater();
        m_database = nullptr;
    }
}

void ConfigCache::setLimits(qint64 maxBytes, int maxEntries)
{
    m_maxBytes = maxBytes > 0 ? maxBytes : DefaultMaxBytes;
    m_maxEntries = maxEntries > 0 ? maxEntries : DefaultMaxEntries;
}

qint64 ConfigCache::entryBytes(const QString &key, const QString &value)
{
    // A string's capacity may exceed its size; a literal has none of its own.
    const auto held = [](const QString &text) {
        return qint64(qMax(text.size(), text.capacity())) * qint64(sizeof(QChar));
    };
    return held(key) + held(value) + EntryOverheadBytes;
}

void ConfigCache::store(const QString &key, const QString &value)
{
    forget(key);
    const qint64 bytes = entryBytes(key, value);
    const bool bytesFit = bytes <= m_maxBytes - m_cachedBytes;
    if (bytesFit && m_values.size() < m_maxEntries) {
        m_values.insert(key, value);
        m_cachedBytes += bytes;
        return;
    }
    logRefused(key, bytes, bytesFit);
}

void ConfigCache::forget(const QString &key)
{
    const auto cached = m_values.constFind(key);
    if (cached == m_values.constEnd())
        return;
    m_cachedBytes -= entryBytes(cached.key(), cached.value());
    m_values.erase(cached);
}

void ConfigCache::clearValues()
{
    m_values.clear();
    m_cachedBytes = 0;
}

void ConfigCache::logRefused(const QString &key, qint64 bytes, bool bytesFit)
{
    // A hash, not the key: the database may send keys of any size.
    const size_t hash = qHash(key);
    if (m_refusedKeys.contains(hash))
        return;
    if (m_refusedKeys.size() >= MaxRememberedRefusals)
        m_refusedKeys.clear();
    m_refusedKeys.insert(hash);
    // Bounded: the key is the database's to choose.
    constexpr qsizetype MaxLoggedKeyBytes = 256;
    QByteArray line = "not caching the configuration value of key "
        + escapeControlBytes(key.toUtf8(), MaxLoggedKeyBytes) + ": ";
    if (bytesFit)
        line += "the cache holds its limit of " + QByteArray::number(m_maxEntries) + " values";
    else
        line += "with its key it takes " + QByteArray::number(bytes) + " bytes, and the cache has "
            + QByteArray::number(m_maxBytes - m_cachedBytes) + " of its "
            + QByteArray::number(m_maxBytes) + " bytes left";
    CDEBUG_LIMITED(LogKind::DatabaseSignal, Warning)
        << (line + "; its reads go to the database").constData();
}
