/*
 * Queues outgoing bytes as shared pieces and sends them with gathering sendmsg calls. m_offset
 * counts bytes of the first piece already gone, and m_size counts bytes not yet gone across all
 * pieces. sendTo hands the kernel up to sixteen front pieces at once, while front gives one slice
 * for a caller to pass on elsewhere. Both paths end in drop, which advances the offset and removes
 * finished pieces.
 */
#include "ipc/sendqueue.h"

#include "ipc/heaptrim.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// Pieces one send gathers at most: a message's fields and a value or two.
constexpr int MaxGatheredPieces = 16;

} // namespace

void SendQueue::append(QByteArray piece)
{
    // Skipping empty pieces keeps every queued piece holding at least one unsent byte.
    if (piece.isEmpty())
        return;
    m_size += piece.size();
    m_pieces.append(std::move(piece));
}

void SendQueue::clear()
{
    m_pieces.clear();
    m_offset = 0;
    m_size = 0;
}

qint64 SendQueue::sendTo(qintptr descriptor, int *error)
{
    if (error)
        *error = 0;
    iovec pieces[MaxGatheredPieces];
    int count = 0;
    for (const QByteArray &piece : m_pieces) {
        if (count == MaxGatheredPieces)
            break;
        // Only the first piece can be partly sent, so only it starts past m_offset.
        const qint64 skip = count == 0 ? m_offset : 0;
        pieces[count].iov_base = const_cast<char *>(piece.constData() + skip);
        pieces[count].iov_len = size_t(piece.size() - skip);
        ++count;
    }
    if (count == 0)
        return 0;
    msghdr message {};
    message.msg_iov = pieces;
    message.msg_iovlen = size_t(count);
    for (;;) {
        // No SIGPIPE for a peer that has gone: the failure is the Qt socket's to report.
        const ssize_t sent = ::sendmsg(int(descriptor), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            // A partial send is normal: 100 bytes over pieces of 60 and 80 removes the first and
            // leaves m_offset at 40 in the second.
            drop(sent);
            return qint64(sent);
        }
        if (errno != EINTR) {
            // A full socket buffer is no failure, so error stays 0 and the caller simply retries
            // later.
            if (error && errno != EAGAIN && errno != EWOULDBLOCK)
                *error = errno;
            return 0;
        }
    }
}

const char *SendQueue::front(qint64 limit, qint64 *length) const
{
    if (m_pieces.isEmpty()) {
        *length = 0;
        return nullptr;
    }
    const QByteArray &first = m_pieces.first();
    *length = qMin(limit, qint64(first.size()) - m_offset);
    return first.constData() + m_offset;
}

void SendQueue::drop(qint64 length)
{
    m_size -= length;
    while (length > 0 && !m_pieces.isEmpty()) {
        const qint64 left = m_pieces.first().size() - m_offset;
        if (length < left) {
            m_offset += length;
            return;
        }
        length -= left;
        m_offset = 0;
        // The piece's memory goes back once its last holder let go of it.
        HeapTrim::afterBig(m_pieces.first().size());
        m_pieces.removeFirst();
    }
}

QByteArray SendQueue::takeAll()
{
    QByteArray all;
    all.reserve(qsizetype(m_size));
    for (const QByteArray &piece : m_pieces) {
        // The address comparison picks out the first piece, the only one with bytes already sent.
        const qint64 skip = &piece == &m_pieces.first() ? m_offset : 0;
        all.append(piece.constData() + skip, piece.size() - qsizetype(skip));
    }
    clear();
    return all;
}
