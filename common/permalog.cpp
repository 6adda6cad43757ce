#include "common/permalog.h"

#include "common/logging.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>

void sendPermaLog(const char *text)
{
    (void)text;
    // The diagnosis service must not send its own permanent lines to itself.
    if (std::strcmp(program_invocation_short_name, "zoru_diagnosis") == 0) {
        logSyslog(LOG_USER | LOG_ERR, "%s", "YOU MUST NOT CALL CPERMALOG IN DIAGNOSIS");
        return;
    }
    // Forwarding to the diagnosis service arrives with the call framework's client side.
}

void resetPermaLogConnection() { }
