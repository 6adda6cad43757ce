#ifndef IPC_TCPOWNER_H
#define IPC_TCPOWNER_H

#include <QByteArrayView>

#include <functional>

#include <netinet/in.h>
#include <sys/types.h>

// The user at the far end of a loopback TCP connection, from what the kernel tells of the
// peer's socket: its socket diagnostics, or its text table of TCP sockets where a kernel has
// no diagnostics. The kernel's answer needs reading with care: a request that is not yet a
// socket has no owner, and a socket that its owner has closed has none left, yet both may be
// reported as uid 0, which is root.
namespace TcpOwner {

// What the kernel reported about one socket.
struct Answer
{
    bool found = false; // false: the kernel reported no such socket, or could not be asked
    int state = 0; // TCP state as the kernel numbers it
    unsigned long long inode = 0; // 0: no process holds the socket (any more)
    uid_t uid = 0;
};

enum class Lookup { Found, HalfOpen, Unknown };

// The far end of a loopback connection that has just been set up may still be a half-open
// request in the peer's kernel, which tells no owner yet; it becomes a full socket within the
// same round of the loopback path, so a short, bounded retry sees it.
constexpr int HalfOpenRetries = 50;

// What an answer tells: an owner (then set in `uid`), a half-open request that becomes a
// socket within moments, or nothing that can be trusted.
Lookup classify(const Answer &answer, uid_t *uid);

// The owner from the kernel's answers about one connection; `ask` is asked again after `pause`
// while the answer is a half-open request, a bounded number of times. False when the owner
// cannot be told.
bool ownerFromAnswers(
    const std::function<Answer()> &ask, const std::function<void()> &pause, uid_t *uid);

// One line of the text table (/proc/net/tcp) if it is the socket whose own end is `self` and
// whose far end is `far`; `answer` is left alone otherwise.
bool readTableLine(
    QByteArrayView line, const sockaddr_in &self, const sockaddr_in &far, Answer *answer);

// The table read from the descriptor's current offset to its end, a line at a time, up to the
// line of that socket: another user may hold tens of thousands of sockets, and only that line
// is of use. Memory stays bounded whatever the size of the table.
Answer scanTable(int descriptor, const sockaddr_in &self, const sockaddr_in &far);

// What the kernel tells of the TCP socket whose own end is `self` and whose far end is `far`:
// its socket diagnostics, or its text table where it has none.
Answer lookup(const sockaddr_in &self, const sockaddr_in &far);

// The owner of the far end of a connected loopback TCP socket; false when it cannot be told.
bool peerUser(int descriptor, uid_t *uid);

} // namespace TcpOwner

#endif
