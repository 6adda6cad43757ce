#include "ipc/peertrust.h"

#include "ipc/tcpowner.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QFile>
#include <QList>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace PeerTrust {

namespace {

// A port has at most five digits; a few more show a file that is not a port file at all
// without reading on (a link to /dev/zero would never end).
constexpr int PortFileReadLimit = 16;
// The highest user id: (uid_t)-1 names no user, it is what chown() and setresuid() take for
// "leave it as it is".
constexpr qulonglong MaxUserId = 0xfffffffeull;
// The settings file is read as text only to find what QSettings took for a comment in the
// line of trustedUsers. A settings file is a few KiB.
constexpr qint64 MaxSettingsFileBytes = 1024 * 1024;

struct TrustedUsers
{
    bool fromSettings = true;
    bool read = false;
    QList<uid_t> uids;
};

TrustedUsers &trustedUsers()
{
    static TrustedUsers users;
    return users;
}

void dropEntry(const QString &entry, const char *why)
{
    CDEBUG(Warning)
        << ("\"" + entry.toUtf8() + "\" in " + TrustedUsersKey + " dropped: " + why).constData();
}

// The user that an entry names, or why it names none.
const char *userOf(const QString &entry, uid_t *uid)
{
    // Read as a comment where it is not quoted (see commentedEntries()), so never a separator.
    if (entry.contains(QLatin1Char(';')))
        return "entries are separated by commas, not by ';'";
    const QStringView digits = QStringView(entry).mid(entry.startsWith(QLatin1Char('-')) ? 1 : 0);
    if (!digits.isEmpty()
        && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); })) {
        bool ok = false;
        const qulonglong id = entry.toULongLong(&ok);
        if (!ok || id > MaxUserId)
            return "a user id is a number from 0 to 4294967294";
        *uid = uid_t(id);
        return nullptr;
    }
    passwd record {};
    passwd *found = nullptr;
    char buffer[4096];
    if (getpwnam_r(entry.toLocal8Bit().constData(), &record, buffer, sizeof buffer, &found) != 0
        || !found)
        return "no such user";
    *uid = found->pw_uid;
    return nullptr;
}

QList<uid_t> parseUsers(const QStringList &values)
{
    QList<uid_t> uids;
    for (const QString &value : values) {
        for (const QString &part : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString entry = part.trimmed();
            uid_t uid = 0;
            if (entry.isEmpty())
                continue;
            if (const char *why = userOf(entry, &uid))
                dropEntry(entry, why);
            else
                uids.append(uid);
        }
    }
    return uids;
}

// QSettings reads an unquoted ';' in a value as the start of a comment: "alice;bob" reaches us
// as "alice". The entries it dropped so are found in the line as written, in the first file of
// QSettings' order (user, then system; application, then organization) that sets the key.
QStringList commentedEntries()
{
    QString source;
    for (const QSettings::Scope scope : { QSettings::UserScope, QSettings::SystemScope }) {
        for (const QString &application : { QStringLiteral("database"), QString() }) {
            const QString file
                = QSettings(QSettings::NativeFormat, scope, QStringLiteral("kelvo"), application)
                      .fileName();
            if (source.isEmpty()
                && QSettings(file, QSettings::NativeFormat)
                       .contains(QLatin1String(TrustedUsersKey)))
                source = file;
        }
    }
    QFile file(source);
    if (source.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    QByteArray comment;
    bool general = true; // keys before any section or in [General] are the top-level ones
    for (const QByteArray &raw : file.read(MaxSettingsFileBytes).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            general = line == "[General]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!general || equals < 0 || line.left(equals).trimmed() != TrustedUsersKey)
            continue;
        // The first ';' outside double quotes; a backslash escapes the byte after it.
        bool quoted = false;
        comment.clear();
        for (qsizetype at = equals + 1; at < line.size(); ++at) {
            if (line[at] == '\\')
                ++at;
            else if (line[at] == '"')
                quoted = !quoted;
            else if (line[at] == ';' && !quoted) {
                comment = line.mid(at + 1);
                break;
            }
        }
    }
    QStringList entries;
    for (const QByteArray &part : comment.replace(';', ',').split(',')) {
        if (!part.trimmed().isEmpty())
            entries.append(QString::fromLocal8Bit(part.trimmed()));
    }
    return entries;
}

const QList<uid_t> &configuredUsers()
{
    TrustedUsers &users = trustedUsers();
    if (users.fromSettings && !users.read) {
        QSettings shared(QStringLiteral("kelvo"), QStringLiteral("database"));
        users.uids = parseUsers(shared.value(QLatin1String(TrustedUsersKey)).toStringList());
        for (const QString &entry : commentedEntries())
            dropEntry(entry,
                "it follows a ';', which begins a comment in a settings file (entries are "
                "separated by commas)");
        users.read = true;
    }
    return users.uids;
}

QString withoutTrailingSlashes(const QString &folder)
{
    QString trimmed = folder;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed;
}

} // namespace

void loadTrustedUsers()
{
    configuredUsers();
}

bool isTrustedUser(uid_t uid)
{
    return uid == 0 || uid == geteuid() || configuredUsers().contains(uid);
}

void setTrustedUsers(const QString &names)
{
    TrustedUsers &users = trustedUsers();
    users.fromSettings = names.isEmpty();
    users.read = false;
    users.uids = names.isEmpty() ? QList<uid_t>() : parseUsers({ names });
}

bool isSafeSocketFolder(const QString &folder, QString *why)
{
    const QString path = withoutTrailingSlashes(folder);
    struct stat status
    {
    };
    const char *reason = nullptr;
    QByteArray detail;
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        reason = "cannot be used:";
        detail = std::strerror(errno);
    } else if (S_ISLNK(status.st_mode)) {
        reason = "is a symbolic link";
    } else if (!S_ISDIR(status.st_mode)) {
        reason = "is not a folder";
    } else if (status.st_uid != 0 && status.st_uid != geteuid()) {
        reason = "belongs to another user, uid";
        detail = QByteArray::number(qulonglong(status.st_uid));
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) && !(status.st_mode & S_ISVTX)) {
        reason = "is writable by others and not sticky";
    }
    if (!reason)
        return true;
    const QByteArray text = detail.isEmpty() ? QByteArray(reason) : reason + (' ' + detail);
    CDEBUG(Error) << "refusing socket folder" << path << text.constData();
    if (why)
        *why = QString::fromLocal8Bit(text);
    return false;
}

bool peerUser(int descriptor, uid_t *uid)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    if (address.ss_family == AF_UNIX) {
        ucred credentials {};
        socklen_t size = sizeof credentials;
        if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
            || size != sizeof credentials)
            return false;
        *uid = credentials.uid;
        return true;
    }
    if (address.ss_family == AF_INET)
        return TcpOwner::peerUser(descriptor, uid);
    return false;
}

bool loopbackListenerUser(quint16 port, uid_t *uid)
{
    // Looked up as the kernel looks up where a packet from nowhere to the port would go: no
    // connection has that far end, so the listener is found.
    sockaddr_in listener {};
    listener.sin_family = AF_INET;
    listener.sin_port = htons(port);
    listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in nowhere {};
    nowhere.sin_family = AF_INET;
    return port != 0
        && TcpOwner::classify(TcpOwner::lookup(listener, nowhere), uid) == TcpOwner::Lookup::Found;
}

bool checkPeer(int descriptor, const QString &what)
{
    // Read at the first peer of every process, whoever it is, so that a mistake in the setting
    // shows then, not only once a user it names is refused.
    loadTrustedUsers();
    uid_t uid = 0;
    const bool known = descriptor >= 0 && peerUser(descriptor, &uid);
    if (known && isTrustedUser(uid))
        return true;
    const QByteArray owner
        = known ? "uid " + QByteArray::number(qulonglong(uid)) : QByteArray("an unknown user");
    const QByteArray why
        = " (neither root, nor our own user, nor in " + QByteArray(TrustedUsersKey) + ")";
    if (what.isEmpty())
        CDEBUG_LIMITED(LogKind::RefusedPeer, Error)
            << ("refused a connection of " + owner + why).constData();
    else
        CDEBUG_LIMITED(LogKind::RefusedPeer, Error)
            << ("refused to talk to " + what.toLocal8Bit() + " served by " + owner + why)
                   .constData();
    return false;
}

bool readPortFile(const QString &path, quint16 *port, QString *error)
{
    const int fd = open(QFile::encodeName(path).constData(),
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat status
    {
    };
    char digits[PortFileReadLimit];
    ssize_t got = -1;
    if (fstat(fd, &status) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!S_ISREG(status.st_mode)) {
        *error = QStringLiteral("not a regular file");
    } else if (status.st_uid != 0 && status.st_uid != geteuid()) {
        *error = QStringLiteral("belongs to another user");
    } else if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = QStringLiteral("writable by others");
    } else {
        do
            got = read(fd, digits, sizeof digits);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            *error = QString::fromLocal8Bit(std::strerror(errno));
    }
    close(fd);
    if (got < 0)
        return false;
    // Anything but a plain number gives port 0, which no service listens on.
    *port = QByteArray(digits, qsizetype(got)).toUShort();
    return true;
}

} // namespace PeerTrust
