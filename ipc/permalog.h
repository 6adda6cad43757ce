#ifndef IPC_PERMALOG_H
#define IPC_PERMALOG_H

// Hands a Perma line, as it went to syslog, to the diagnosis service.
void sendPermaLog(const char *text);
// Makes logging hand every Perma line to sendPermaLog; called once at start-up.
void installPermaLogForwarder();
// Drops the connection to the diagnosis service; the next Perma line opens it again.
void resetPermaLogConnection();

#endif
