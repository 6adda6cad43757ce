#include "ipc/peertrust.h"

#include "logging/logging.h"

#include <QFile>
#include <QList>
#include <QSettings>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace PeerTrust {

namespace {

// A port has at most five digits; a few more show a file that is not a port file at all
// without reading on (a link to /dev/zero would never end).
constexpr int PortFileReadLimit = 16;
// The far end of a loopback connection that has just been set up may still be a half-open
// request in the peer's kernel, which tells no owner yet; it becomes a full socket within the
// same round of the loopback path, so a short, bounded retry sees it.
constexpr int HalfOpenRetries = 50;
constexpr long HalfOpenRetryNs = 1000 * 1000;
// The text table of TCP sockets is read up to this size: a controller has a few dozen.
constexpr int MaxSocketTableBytes = 4 * 1024 * 1024;
// Answers of earlier lookups that were never read, at most, before ours.
constexpr int MaxAnswerReads = 8;
// How the kernel reports such a request; user space has no name for it.
constexpr int TcpNewSynRecv = 12;
// The timer the kernel reports for a connection that only waits out its time, whatever state
// it shows (a closed client's end shows FIN_WAIT2).
constexpr int TimeWaitTimer = 3;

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

QList<uid_t> parseUsers(const QStringList &entries)
{
    QList<uid_t> uids;
    for (const QString &entry : entries) {
        for (const QString &part : entry.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString name = part.trimmed();
            bool numeric = false;
            const uint id = name.toUInt(&numeric);
            if (numeric) {
                uids.append(uid_t(id));
                continue;
            }
            passwd entry {};
            passwd *found = nullptr;
            char buffer[4096];
            if (getpwnam_r(name.toLocal8Bit().constData(), &entry, buffer, sizeof buffer, &found)
                    == 0
                && found) {
                uids.append(found->pw_uid);
            } else {
                CDEBUG(Warning) << "unknown user in" << TrustedUsersKey << name;
            }
        }
    }
    return uids;
}

const QList<uid_t> &configuredUsers()
{
    TrustedUsers &users = trustedUsers();
    if (users.fromSettings && !users.read) {
        QSettings shared(QStringLiteral("kelvo"), QStringLiteral("database"));
        users.uids = parseUsers(shared.value(QLatin1String(TrustedUsersKey)).toStringList());
        users.read = true;
    }
    return users.uids;
}

// The owner of the TCP socket whose own end is `self` and whose far end is `far`, from the
// kernel's socket diagnostics. A full socket tells its owner whether or not it was accepted
// yet; a half-open request and a closed connection waiting out its time report uid 0 for want
// of one, so they count as unknown.
enum class Lookup { Found, HalfOpen, Unknown };

// Kept open for the life of the process: the lookup is needed most when descriptors run out.
int diagnosticsSocket()
{
    static const int descriptor = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return descriptor;
}

// The same from the kernel's table of TCP sockets, for a kernel built without the socket
// diagnostics (or an emulator that cannot pass them on): the same fields, as text.
Lookup tcpOwnerFromTable(const sockaddr_in &self, const sockaddr_in &far, uid_t *uid)
{
    // Kept open as the diagnostics socket is; each lookup reads it afresh from the start.
    static const int table = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (table < 0 || lseek(table, 0, SEEK_SET) != 0)
        return Lookup::Unknown;
    QByteArray text;
    char chunk[16384];
    ssize_t got = 0;
    while (text.size() < MaxSocketTableBytes
        && ((got = read(table, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))) {
        if (got > 0)
            text.append(chunk, got);
    }
    // Addresses as the kernel prints them: the address's 32 bits as a number, the port in
    // host order.
    const auto field = [](const sockaddr_in &address) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%08X:%04X", unsigned(address.sin_addr.s_addr),
            unsigned(ntohs(address.sin_port)));
        return QByteArray(buffer);
    };
    const QByteArray local = field(self);
    const QByteArray remote = field(far);
    for (const QByteArray &line : text.split('\n')) {
        // sl local rem st queues timer:when retransmits uid timeout inode ...
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10 || fields[1] != local || fields[2] != remote)
            continue;
        const int state = fields[3].toInt(nullptr, 16);
        if (state == TCP_SYN_RECV)
            return Lookup::HalfOpen;
        if (state == TCP_TIME_WAIT || fields[5].split(':').value(0).toInt() == TimeWaitTimer)
            return Lookup::Unknown;
        bool ok = false;
        *uid = uid_t(fields[7].toUInt(&ok));
        return ok ? Lookup::Found : Lookup::Unknown;
    }
    return Lookup::Unknown;
}

Lookup tcpOwner(const sockaddr_in &self, const sockaddr_in &far, uid_t *uid)
{
    static quint32 sequence = 0;
    const int netlink = diagnosticsSocket();
    if (netlink < 0)
        return tcpOwnerFromTable(self, far, uid);
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = self.sin_port;
    message.request.id.idiag_dport = far.sin_port;
    message.request.id.idiag_src[0] = self.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = far.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (send(netlink, &message, sizeof message, 0) != ssize_t(sizeof message))
        return Lookup::Unknown;

    // The kernel answers within the send; an answer of an earlier lookup that was left
    // unread (none should be) is skipped by its sequence number.
    Lookup result = Lookup::Unknown;
    for (int reads = 0; reads < MaxAnswerReads; ++reads) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t got = recv(netlink, answer, sizeof answer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return result;
        int left = int(got);
        for (auto *header = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
                || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Lookup::Unknown;
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            if (found->idiag_state == TCP_SYN_RECV || found->idiag_state == TcpNewSynRecv)
                return Lookup::HalfOpen;
            if (found->idiag_state == TCP_TIME_WAIT || found->idiag_timer == TimeWaitTimer)
                return Lookup::Unknown;
            *uid = found->idiag_uid;
            return Lookup::Found;
        }
    }
    return result;
}

bool tcpPeerUser(int descriptor, uid_t *uid)
{
    sockaddr_in self {};
    sockaddr_in far {};
    socklen_t selfLength = sizeof self;
    socklen_t farLength = sizeof far;
    if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0
        || getpeername(descriptor, reinterpret_cast<sockaddr *>(&far), &farLength) != 0
        || self.sin_family != AF_INET || far.sin_family != AF_INET)
        return false;
    // The peer's socket sees the pair the other way round.
    for (int attempt = 0; attempt <= HalfOpenRetries; ++attempt) {
        switch (tcpOwner(far, self, uid)) {
        case Lookup::Found:
            return true;
        case Lookup::Unknown:
            return false;
        case Lookup::HalfOpen:
            break;
        }
        const timespec pause { 0, HalfOpenRetryNs };
        nanosleep(&pause, nullptr);
    }
    return false;
}

QString withoutTrailingSlashes(const QString &folder)
{
    QString trimmed = folder;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed;
}

} // namespace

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
        return tcpPeerUser(descriptor, uid);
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
    return port != 0 && tcpOwner(listener, nowhere, uid) == Lookup::Found;
}

bool checkPeer(int descriptor, const QString &what)
{
    uid_t uid = 0;
    const bool known = descriptor >= 0 && peerUser(descriptor, &uid);
    if (known && isTrustedUser(uid))
        return true;
    const QByteArray owner
        = known ? "uid " + QByteArray::number(qulonglong(uid)) : QByteArray("an unknown user");
    const QByteArray why
        = " (neither root, nor our own user, nor in " + QByteArray(TrustedUsersKey) + ")";
    if (what.isEmpty())
        CDEBUG(Error) << ("refused a connection of " + owner + why).constData();
    else
        CDEBUG(Error) << ("refused to talk to " + what.toLocal8Bit() + " served by " + owner + why)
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
