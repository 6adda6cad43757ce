#ifndef COMMON_PERMALOG_H
#define COMMON_PERMALOG_H

// Hands a Perma line, as it went to syslog, to the diagnosis service.
void sendPermaLog(const char *text);
// Drops the connection to the diagnosis service; the next Perma line opens it again.
void resetPermaLogConnection();

#endif
