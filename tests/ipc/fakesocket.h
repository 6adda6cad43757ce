#ifndef TESTS_IPC_FAKESOCKET_H
#define TESTS_IPC_FAKESOCKET_H

#include "ipc/socket.h"

#include <QByteArrayList>
#include <QList>

// A scripted Socket: records every write as one piece and answers writes, waits and the
// pending byte count from queues, so a test can play a socket that fails or takes a part.
class FakeSocket : public Socket
{
public:
    // How much each write takes: a number of bytes, or TakeAll / -1 for failure.
    static constexpr qint64 TakeAll = -2;
    QList<qint64> writeResults;
    QList<bool> waitResults;
    QList<qint64> pendingCounts;
    QByteArrayList pieces;
    int waits = 0;

    QByteArray written() const { return pieces.join(); }
    void fail(const QString &text) { reportError(text); }

    bool isValid() const override { return true; }
    bool waitForConnected(int) override { return true; }
    bool waitForBytesWritten(int) override
    {
        ++waits;
        if (!pendingCounts.isEmpty() && pendingCounts.size() > 1)
            pendingCounts.removeFirst();
        return waitResults.isEmpty() ? true : waitResults.takeFirst();
    }
    bool waitForReadyRead(int) override { return false; }
    bool hasBytesAvailable() const override { return false; }
    qint64 bytesToWrite() const override
    {
        return pendingCounts.isEmpty() ? 0 : pendingCounts.first();
    }
    qint64 write(const char *data, qint64 length) override
    {
        qint64 taken = writeResults.isEmpty() ? TakeAll : writeResults.takeFirst();
        if (taken == TakeAll)
            taken = length;
        if (taken > 0)
            pieces << QByteArray(data, int(qMin(taken, length)));
        return taken;
    }
    QByteArray readAll() override { return QByteArray(); }
};

#endif
