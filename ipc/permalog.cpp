#include "ipc/permalog.h"

#include "ipc/peerservices.h"
#include "ipc/socketinterface.h"
#include "logging/logging.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <syslog.h>

namespace {

// Opened by the first Perma line and kept for the later ones; a global, so a connection still
// open at exit goes with the process's other globals.
std::unique_ptr<SocketInterface> g_permaLogConnection;

} // namespace

void sendPermaLog(const char *text)
{
    // The diagnosis service must not send its own permanent lines to itself.
    if (std::strcmp(program_invocation_short_name, DiagnosisService::ProcessName) == 0) {
        logSyslog(LOG_USER | LOG_ERR, "%s", "YOU MUST NOT CALL CPERMALOG IN DIAGNOSIS");
        return;
    }
    if (!g_permaLogConnection) {
        const SocketSettings settings = SocketSettings::read();
        g_permaLogConnection = std::make_unique<SocketInterface>(settings.socketType,
            QLatin1String(DiagnosisService::Name), settings.socketDir, nullptr, QByteArray());
    }
    // Unreachable: the line stays in syslog only, and the next one tries again.
    if (!g_permaLogConnection->isConnected()) {
        g_permaLogConnection.reset();
        return;
    }
    QByteArray message(program_invocation_short_name);
    message += ' ';
    message += text;
    DiagnosisService::permaLog(*g_permaLogConnection, message);
}

void resetPermaLogConnection()
{
    g_permaLogConnection.reset();
}

void installPermaLogForwarder()
{
    PermaLogForwarder forwarder;
    forwarder.forward = sendPermaLog;
    forwarder.reset = resetPermaLogConnection;
    setPermaLogForwarder(forwarder);
}
