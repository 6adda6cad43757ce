#ifndef IPC_CONFIGCACHE_H
#define IPC_CONFIGCACHE_H

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class SocketInterface;

// The process-wide copy of the configuration values that the database service holds: a key is
// read from the service once and then answered from memory, writes go through to the service,
// and the service's change signals keep the copy current. The database decides what the copy
// would hold, so it is bounded: a value that does not fit is not kept, and its key is read
// from the service every time, as if it had never been cached.
class ConfigCache : public QObject
{
    Q_OBJECT

public:
    // The strings' own memory (keys and values, UTF-16) and EntryOverheadBytes per entry.
    static constexpr qint64 DefaultMaxBytes = 8 * 1024 * 1024;
    static constexpr int DefaultMaxEntries = 4096;
    // Besides its two strings, an entry costs the map's node and the strings' allocation
    // headers (Qt 6 and glibc on a 64-bit system; less on 32-bit).
    static constexpr qint64 EntryOverheadBytes = 160;
    // Keys whose value did not fit are remembered (by hash) so that each is logged once, not on
    // every change; beyond this many the memory starts over.
    static constexpr int MaxRememberedRefusals = 1024;

    explicit ConfigCache(QObject *parent = nullptr);
    ~ConfigCache() override;

    static ConfigCache *instance();

    bool openDatabase();
    QString getConfigValue(const QString &key, bool *ok = nullptr);
    bool setConfigValue(const QString &key, const QString &value, bool flag);
    bool setConfigValueNonBlocking(const QString &key, const QString &value, bool flag);

    // Anything below 1 gives the default. What is cached already stays.
    void setLimits(qint64 maxBytes, int maxEntries);
    qint64 maxBytes() const { return m_maxBytes; }
    int maxEntries() const { return m_maxEntries; }
    qint64 cachedBytes() const { return m_cachedBytes; }
    static qint64 entryBytes(const QString &key, const QString &value);

    const QMap<QString, QString> &cachedValues() const { return m_values; }
    // The interface to the database service, while one exists.
    SocketInterface *databaseInterface() const { return m_database; }

public Q_SLOTS:
    void configValueChanged(QString key, QString value, bool moreToCome);
    void configValueBatchUpdate(QStringList confvalues);

private Q_SLOTS:
    void databaseDisconnected();

private:
    bool hasOpenDatabase() const;
    // Caches the value if it fits; otherwise drops what the key held, so that reads of it go to
    // the database.
    void store(const QString &key, const QString &value);
    void forget(const QString &key);
    void clearValues();
    void logRefused(const QString &key, qint64 bytes, bool bytesFit);

    SocketInterface *m_database = nullptr;
    // Whether a connection to the database was ever open; a later one starts a fresh cache.
    bool m_hadConnection = false;
    QMap<QString, QString> m_values;
    qint64 m_cachedBytes = 0;
    qint64 m_maxBytes = DefaultMaxBytes;
    int m_maxEntries = DefaultMaxEntries;
    QSet<size_t> m_refusedKeys;
};

#endif
