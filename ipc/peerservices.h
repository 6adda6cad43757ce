#ifndef IPC_PEERSERVICES_H
#define IPC_PEERSERVICES_H

#include "callwire/socketargument.h"

#include <QByteArray>
#include <QString>

class SocketInterface;

// Where the backend's services listen, from the shared settings every service reads.
struct SocketSettings
{
    // 0 a local socket, 1 loopback TCP: the socket types of SocketInterface.
    int socketType = 0;
    QString socketDir;

    static SocketSettings read();
};

// The database service's operations this program uses. The service finds its slots by the
// value types sent, so each value's type is part of the contract.
namespace DatabaseService {

constexpr const char *Name = "com.vux.zoru.database";

// Signal signatures as subscriptions send them.
constexpr const char *ConfigValueChanged = "configValueChanged(QString, QString, bool)";
constexpr const char *ConfigValueBatchUpdate = "configValueBatchUpdate(QStringList)";
constexpr const char *LoadingBackupFinished = "onLoadingBackupFinished()";

// Blocking: what the service answered, a Bool of true once the project is written to path; an
// invalid value when the call failed. The caller judges the answer, type and all.
SocketArgument saveProjectToFile(SocketInterface &database, const QByteArray &path);
// Blocking: the value of the key as String16, or an invalid value when the call failed.
SocketArgument getConfigValue(SocketInterface &database, const QString &key);
// Blocking or not; the reply, if any, is not read. Failure shows in the interface's hasError.
void setConfigValue(
    SocketInterface &database, const QString &key, const QString &value, bool flag, bool blocking);

} // namespace DatabaseService

// The diagnosis service's operations this program uses; both are sent without waiting.
namespace DiagnosisService {

constexpr const char *Name = "com.vux.zoru.diagnosis";
// Its process: stopped by the save command, and the one process that sends no Perma lines.
constexpr const char *ProcessName = "zoru_diagnosis";

void ping(SocketInterface &diagnosis, const QString &serviceName, int stage);
// message: the sender's short name, a blank and the whole Perma line.
void permaLog(SocketInterface &diagnosis, const QByteArray &message);

} // namespace DiagnosisService

#endif
