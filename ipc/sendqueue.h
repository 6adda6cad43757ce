#ifndef IPC_SENDQUEUE_H
#define IPC_SENDQUEUE_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <cstring>
#include <utility>

// Bytes waiting to be sent, kept as the pieces they were handed over in: a big value or a
// signal emission for many subscribers is queued by reference (QByteArray shares its data), not
// copied, and leaves in slices as the socket takes them.
class SendQueue
{
public:
    bool isEmpty() const { return m_pieces.isEmpty(); }
    qint64 size() const { return m_size; }
    void append(QByteArray piece);
    void clear();

    // One non-blocking gathering send of the front pieces; the count the kernel took, 0 when
    // it took nothing or failed (the Qt socket meets the failure and reports it). error, when
    // given, gets the failure's errno, 0 for none.
    qint64 sendTo(qintptr descriptor, int *error = nullptr);
    // The front slice of at most `limit` bytes; drop() it once it is handed on.
    const char *front(qint64 limit, qint64 *length) const;
    void drop(qint64 length);
    // Everything, joined: for a socket that ends with bytes still queued.
    QByteArray takeAll();

private:
    QList<QByteArray> m_pieces;
    // Bytes of the first piece that have left already.
    qint64 m_offset = 0;
    qint64 m_size = 0;
};

// The fields of one message, held back while it is written so that they leave in one send.
// The room stays between messages while it is small, so that a message of a few fields costs
// no allocation at all.
class HeldBytes
{
public:
    // A message of many small fields (a long list) leaves in slices of this size as it is
    // written, rather than being assembled whole first.
    static constexpr qsizetype SliceBytes = 64 * 1024;

    bool isEmpty() const { return m_bytes.isEmpty(); }
    qsizetype size() const { return m_bytes.size(); }
    const char *data() const { return m_bytes.constData(); }
    bool isFull() const { return m_bytes.size() >= SliceBytes; }
    // QByteArray's own append is a general insert that costs more than the field.
    void append(const char *data, qsizetype length)
    {
        const qsizetype size = m_bytes.size();
        m_bytes.resize(size + length);
        std::memcpy(m_bytes.data() + size, data, size_t(length));
    }
    // The bytes for a queue, without the room their growth left, or a long list would be
    // queued at twice its size.
    QByteArray take()
    {
        m_bytes.squeeze();
        return std::exchange(m_bytes, QByteArray());
    }
    // All of them left: the room stays for the next message unless the message was big.
    void sent()
    {
        if (m_bytes.capacity() <= KeptCapacity)
            m_bytes.resize(0);
        else
            m_bytes = QByteArray();
    }
    void clear() { m_bytes = QByteArray(); }

private:
    static constexpr qsizetype KeptCapacity = 4 * 1024;

    QByteArray m_bytes;
};

#endif
