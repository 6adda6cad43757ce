#ifndef IPC_PEERTRUST_H
#define IPC_PEERTRUST_H

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Whom the call framework talks to, and where it keeps its names. The backend runs as root on
// a controller shared with other software; another local account may connect to a loopback
// port, squat a socket name while a service is down, or plant files in a shared folder. Only
// root, our own user and the users a deployment names are trusted.
namespace PeerTrust {

// The setting of the backend's shared settings that names further trusted users: user names
// or numeric ids, separated by commas. Empty by default.
constexpr const char *TrustedUsersKey = "trustedUsers";

// Reads the setting now, unless it was read already, with one warning per entry that names no
// user: a name that is no user's, an id outside 0 to 4294967294, an entry with a ';' in it or
// behind one. A service calls it at start-up; the first check of a peer reads it otherwise.
void loadTrustedUsers();
// Root, the process's own user, or one of the configured trusted users.
bool isTrustedUser(uid_t uid);
// Tests name their trusted users here instead of in the settings file; an empty list goes back
// to the settings.
void setTrustedUsers(const QString &names);

// Whether socket files and port files may be kept in this folder: it must be a real folder (no
// symbolic link), owned by root or by us, and not writable by group or others unless sticky.
// A refusal is logged once per call, with the folder and the reason, which also goes to
// `reason` when given.
bool isSafeSocketFolder(const QString &folder, QString *reason = nullptr);

// The user at the other end of a connected local or TCP socket; false when it cannot be told
// (then it is not trusted).
bool peerUser(int descriptor, uid_t *uid);

// The user of the socket that listens on the loopback TCP port, from the same sources; false
// when nothing listens there or its owner cannot be told. It asks the kernel without
// connecting, so the listener sees nothing of it.
bool loopbackListenerUser(quint16 port, uid_t *uid);

// Checks the peer of a new connection; logs one line and returns false if it is not trusted.
// `what` names the other end for the log line: the service we connected to, or empty for a
// client we accepted.
bool checkPeer(int descriptor, const QString &what);

// A service's ".port" file, read only if it is a regular file of root or ours that no one
// else may write; false with `error` set for anything else. Content that is not a number
// gives port 0, which no service listens on.
bool readPortFile(const QString &path, quint16 *port, QString *error);

} // namespace PeerTrust

#endif
