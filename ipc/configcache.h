#ifndef IPC_CONFIGCACHE_H
#define IPC_CONFIGCACHE_H

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class SocketInterface;

// The process-wide copy of the configuration values that the database service holds: a key is
// read from the service once and then answered from memory, writes go through to the service,
// and the service's change signals keep the copy current.
class ConfigCache : public QObject
{
    Q_OBJECT

public:
    explicit ConfigCache(QObject *parent = nullptr);
    ~ConfigCache() override;

    static ConfigCache *instance();

    bool openDatabase();
    QString getConfigValue(const QString &key, bool *ok = nullptr);
    bool setConfigValue(const QString &key, const QString &value, bool flag);
    bool setConfigValueNonBlocking(const QString &key, const QString &value, bool flag);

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

    SocketInterface *m_database = nullptr;
    // Whether a connection to the database was ever open; a later one starts a fresh cache.
    bool m_hadConnection = false;
    QMap<QString, QString> m_values;
};

#endif
