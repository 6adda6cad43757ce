#include "ipc/tcpowner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace TcpOwner {

namespace {

// The pause between two looks at a half-open request.
constexpr long HalfOpenRetryNs = 1000 * 1000;
// Answers of earlier lookups that were never read, at most, before ours.
constexpr int MaxAnswerReads = 8;
// How the kernel reports such a request; user space has no name for it.
constexpr int TcpNewSynRecv = 12;
// The text table is read in pieces of this size. A socket's line is about 150 bytes; a longer
// line than this is no socket's and is passed over.
constexpr size_t TableChunkBytes = 16384;

// Kept open for the life of the process: the lookup is needed most when descriptors run out.
int diagnosticsSocket()
{
    static const int descriptor = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return descriptor;
}

// Addresses as the text table prints them: the address's 32 bits as a number, the port in
// host order.
void tableField(const sockaddr_in &address, char (&field)[16])
{
    std::snprintf(field, sizeof field, "%08X:%04X", unsigned(address.sin_addr.s_addr),
        unsigned(ntohs(address.sin_port)));
}

bool toNumber(QByteArrayView text, int base, unsigned long long *value)
{
    if (text.isEmpty())
        return false;
    unsigned long long number = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0 || number > (~0ull - unsigned(digit)) / unsigned(base))
            return false;
        number = number * unsigned(base) + unsigned(digit);
    }
    *value = number;
    return true;
}

// The same from the kernel's table of TCP sockets, for a kernel built without the socket
// diagnostics (or an emulator that cannot pass them on): the same fields, as text.
Answer tableLookup(const sockaddr_in &self, const sockaddr_in &far)
{
    // Kept open as the diagnostics socket is; each lookup reads it afresh from the start.
    static const int table = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (table < 0 || lseek(table, 0, SEEK_SET) != 0)
        return Answer();
    return scanTable(table, self, far);
}

} // namespace

Answer lookup(const sockaddr_in &self, const sockaddr_in &far)
{
    static quint32 sequence = 0;
    const int netlink = diagnosticsSocket();
    if (netlink < 0)
        return tableLookup(self, far);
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
        return Answer();

    // The kernel answers within the send; an answer of an earlier lookup that was left
    // unread (none should be) is skipped by its sequence number.
    for (int reads = 0; reads < MaxAnswerReads; ++reads) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t got = recv(netlink, answer, sizeof answer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return Answer();
        int left = int(got);
        for (auto *header = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != sequence)
                continue;
            // An error message (no such socket) is no answer about one.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
                || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Answer();
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            Answer result;
            result.found = true;
            result.state = found->idiag_state;
            result.inode = found->idiag_inode;
            result.uid = found->idiag_uid;
            return result;
        }
    }
    return Answer();
}

Lookup classify(const Answer &answer, uid_t *uid)
{
    if (!answer.found)
        return Lookup::Unknown;
    if (answer.state == TCP_SYN_RECV || answer.state == TcpNewSynRecv)
        return Lookup::HalfOpen;
    // A socket that no process holds, unless it waits in its listener's queue (ESTABLISHED or
    // CLOSE_WAIT), was closed by its owner: a connection that waits out its time (TIME_WAIT, or
    // FIN_WAIT2 with the time-wait timer) is reported as uid 0 for want of an owner, and so is
    // any closed socket by kernels that take the owner from the socket's file. Another user's
    // call that still waits in our receive queue would run as root's.
    if (answer.inode == 0 && answer.state != TCP_ESTABLISHED && answer.state != TCP_CLOSE_WAIT)
        return Lookup::Unknown;
    *uid = answer.uid;
    return Lookup::Found;
}

bool ownerFromAnswers(
    const std::function<Answer()> &ask, const std::function<void()> &pause, uid_t *uid)
{
    for (int attempt = 0; attempt <= HalfOpenRetries; ++attempt) {
        if (attempt > 0)
            pause();
        switch (classify(ask(), uid)) {
        case Lookup::Found:
            return true;
        case Lookup::Unknown:
            return false;
        case Lookup::HalfOpen:
            break;
        }
    }
    return false;
}

bool readTableLine(
    QByteArrayView line, const sockaddr_in &self, const sockaddr_in &far, Answer *answer)
{
    // sl local rem st queues timer:when retransmits uid timeout inode ...
    enum { Local = 1, Remote, State, Uid = 7, Inode = 9, Needed };
    QByteArrayView fields[Needed];
    int count = 0;
    for (qsizetype at = 0; at < line.size() && count < Needed;) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        qsizetype end = at;
        while (end < line.size() && line[end] != ' ')
            ++end;
        if (end > at)
            fields[count++] = line.sliced(at, end - at);
        at = end;
    }
    char local[16];
    char remote[16];
    tableField(self, local);
    tableField(far, remote);
    if (count < Needed || fields[Local] != QByteArrayView(local, qstrlen(local))
        || fields[Remote] != QByteArrayView(remote, qstrlen(remote)))
        return false;
    unsigned long long state = 0;
    unsigned long long uid = 0;
    unsigned long long inode = 0;
    Answer read;
    // A line that matches but cannot be read tells nothing: no socket found.
    if (toNumber(fields[State], 16, &state) && toNumber(fields[Uid], 10, &uid)
        && uid <= 0xffffffffull && toNumber(fields[Inode], 10, &inode)) {
        read.found = true;
        read.state = int(state);
        read.uid = uid_t(uid);
        read.inode = inode;
    }
    *answer = read;
    return true;
}

Answer scanTable(int descriptor, const sockaddr_in &self, const sockaddr_in &far)
{
    char buffer[TableChunkBytes];
    size_t kept = 0; // the start of a line, carried over from the piece before
    bool overlong = false; // inside a line longer than the buffer
    Answer answer;
    for (;;) {
        const ssize_t got = read(descriptor, buffer + kept, sizeof buffer - kept);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const size_t filled = kept + size_t(got);
        size_t start = 0;
        while (const void *newline = std::memchr(buffer + start, '\n', filled - start)) {
            const size_t end = size_t(static_cast<const char *>(newline) - buffer);
            if (!overlong
                && readTableLine(
                    QByteArrayView(buffer + start, qsizetype(end - start)), self, far, &answer))
                return answer;
            overlong = false;
            start = end + 1;
        }
        kept = filled - start;
        if (kept == sizeof buffer) {
            overlong = true;
            kept = 0;
        } else {
            std::memmove(buffer, buffer + start, kept);
        }
    }
    if (kept > 0 && !overlong)
        readTableLine(QByteArrayView(buffer, qsizetype(kept)), self, far, &answer);
    return answer;
}

bool peerUser(int descriptor, uid_t *uid)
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
    return ownerFromAnswers([&] { return lookup(far, self); },
        [] {
            const timespec pause { 0, HalfOpenRetryNs };
            nanosleep(&pause, nullptr);
        },
        uid);
}

} // namespace TcpOwner
