/*
 * A minimal WebSocket client over a raw non-blocking TCP descriptor. open connects and completes
 * the handshake within one deadline, keeps any bytes that followed the handshake, and then
 * installs a read notifier. onReadable reads once per notification, walks the whole frames held,
 * records the payload size of the last text frame and keeps the partial tail. sendText masks and
 * sends each frame with a single non-blocking send, and fail stops reading for good.
 */
#include "bench/websocket/floorclient.h"

#include "websocket/random.h"
#include "websocket/websocketframe.h"
#include "websocket/websockethandshake.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QUuid>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room for one read: the benchmark's small frames and their echoes are far smaller.
constexpr qsizetype ReadBufferSize = 64 * 1024;

} // namespace

FloorClient::FloorClient()
    : m_received(ReadBufferSize, Qt::Uninitialized)
{ }

FloorClient::~FloorClient()
{
    // The notifier goes before its descriptor is closed.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FloorClient::open(const QUrl &url, int milliseconds)
{
    // A negative timeout gives a deadline that never expires, so remainingTime is -1 and poll
    // waits without limit.
    const QDeadlineTimer deadline(milliseconds);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(WebSocketHandshake::port(url));
    // Only a numeric IPv4 host parses here; a host name makes open fail.
    if (::inet_pton(AF_INET, url.host().toLatin1().constData(), &to.sin_addr) != 1)
        return false;
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd writable { m_fd, POLLOUT, 0 };
        int error = 0;
        socklen_t length = sizeof error;
        // Writable after EINPROGRESS only means the connect finished; SO_ERROR tells whether it
        // succeeded.
        if (::poll(&writable, 1, int(deadline.remainingTime())) != 1
            || ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    // Our client switches Nagle's algorithm off too.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    const QByteArray key = QUuid::createUuid().toRfc4122();
    const QByteArray request = WebSocketHandshake::request(url, {}, key);
    if (::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
        != ssize_t(request.size()))
        return false;
    QByteArray response;
    for (;;) {
        pollfd readable { m_fd, POLLIN, 0 };
        if (::poll(&readable, 1, int(deadline.remainingTime())) != 1)
            return false;
        char bytes[4096];
        const ssize_t got = ::read(m_fd, bytes, sizeof bytes);
        if (got <= 0)
            return false;
        response.append(bytes, got);
        const WebSocketHandshake::Verdict verdict = WebSocketHandshake::evaluate(response, key);
        if (verdict.outcome == WebSocketHandshake::Verdict::NeedMoreData)
            continue;
        if (verdict.outcome != WebSocketHandshake::Verdict::Accepted)
            return false;
        // Bytes after the header are already frame data. They stay at the front of m_received and
        // are parsed together with the next read.
        m_held = response.size() - verdict.headerLength;
        if (m_held > m_received.size())
            return false;
        std::memcpy(m_received.data(), response.constData() + verdict.headerLength, size_t(m_held));
        break;
    }

    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this]() { onReadable(); });
    return true;
}

bool FloorClient::sendText(const QByteArray &data)
{
    quint8 key[4];
    m_maskingKeys.next(key);
    WebSocketFrameWriter::clientFrame(
        &m_sendBuffer, WebSocketOpcode::Text, data.constData(), data.size(), key);
    // A short send counts as failure; MSG_DONTWAIT keeps a full kernel buffer from blocking.
    if (::send(m_fd, m_sendBuffer.constData(), size_t(m_sendBuffer.size()),
            MSG_NOSIGNAL | MSG_DONTWAIT)
        == ssize_t(m_sendBuffer.size()))
        return true;
    fail();
    return false;
}

void FloorClient::onReadable()
{
    char *const buffer = m_received.data();
    // Reads into the free space after the held bytes.
    const ssize_t got = ::read(m_fd, buffer + m_held, size_t(m_received.size() - m_held));
    if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            fail();
        return;
    }
    m_held += got;
    qsizetype used = 0;
    for (;;) {
        const WebSocketFrameReader::Frame frame
            = WebSocketFrameReader::read(buffer + used, m_held - used);
        if (frame.status == WebSocketFrameReader::Broken) {
            fail();
            return;
        }
        if (frame.status == WebSocketFrameReader::NeedMoreData)
            break;
        if (frame.opcode == WebSocketOpcode::Text)
            m_lastText = frame.payloadLength;
        used += frame.frameLength();
    }
    // For example, with 20 bytes held of which a 7-byte frame is whole, the 13 remaining bytes
    // move to the front and m_held becomes 13.
    if (used > 0) {
        std::memmove(buffer, buffer + used, size_t(m_held - used));
        m_held -= used;
    }
    // A full buffer with no whole frame in it means a frame larger than ReadBufferSize, which this
    // client cannot take.
    if (m_held == m_received.size())
        fail();
}

void FloorClient::fail()
{
    m_failed = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
}
