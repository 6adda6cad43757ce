#ifndef IPC_SENDQUEUE_H
#define IPC_SENDQUEUE_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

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

#endif
