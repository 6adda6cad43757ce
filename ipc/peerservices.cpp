/*
 * Reads where the backend's services listen from the shared QSettings and wraps the database and
 * diagnosis services' calls as free functions over a given SocketInterface. Each wrapper packs its
 * arguments into SocketArguments in a fixed order and type, because the service picks its slot by
 * them. ping and permaLog are always sent NonBlocking, and setConfigValue is sent blocking only
 * when asked.
 */
#include "ipc/peerservices.h"

#include "ipc/socketinterface.h"

#include <QSettings>

SocketSettings SocketSettings::read()
{
    QSettings shared(QStringLiteral("kelvo"), QStringLiteral("database"));
    SocketSettings settings;
    // An unset key falls back to "/tmp", so an empty settings file still yields a folder.
    settings.socketDir
        = shared.value(QStringLiteral("socketDir"), QStringLiteral("/tmp")).toString();
    // Only the exact text selects TCP; "TCP" or a typo gives the local socket.
    settings.socketType
        = shared.value(QStringLiteral("socketType"), QStringLiteral("local")).toString()
            == QLatin1String("tcp")
        ? 1
        : 0;
    return settings;
}

namespace DatabaseService {

SocketArgument saveProjectToFile(SocketInterface &database, const QByteArray &path)
{
    return database.call(SocketInterface::Blocking, "saveProjectToFile", SocketArgument(path));
}

SocketArgument getConfigValue(SocketInterface &database, const QString &key)
{
    return database.call(SocketInterface::Blocking, "getConfigValue", SocketArgument(key));
}

void setConfigValue(
    SocketInterface &database, const QString &key, const QString &value, bool flag, bool blocking)
{
    // Without blocking, no reply is waited for, so a failure shows only through the interface's
    // error state.
    database.call(blocking ? SocketInterface::Blocking : SocketInterface::NonBlocking,
        "setConfigValue", SocketArgument(key), SocketArgument(value), SocketArgument(flag));
}

} // namespace DatabaseService

namespace DiagnosisService {

void ping(SocketInterface &diagnosis, const QString &serviceName, int stage)
{
    diagnosis.call(
        SocketInterface::NonBlocking, "ping", SocketArgument(serviceName), SocketArgument(stage));
}

void permaLog(SocketInterface &diagnosis, const QByteArray &message)
{
    diagnosis.call(SocketInterface::NonBlocking, "permaLog", SocketArgument(message));
}

} // namespace DiagnosisService
