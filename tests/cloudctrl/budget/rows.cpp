#include "rows.h"

#include "inputs.h"
#include "rig.h"

#include <QLocalSocket>

#include <memory>

namespace budget {

namespace {

// How long the bytes of one input may take to leave, and a raw connection's reply to come.
constexpr int SendMs = 60000;
constexpr int ConnectMs = 10000;
// A reply's first bytes: marker, kind, call id and the success byte.
constexpr int ReplyHead = 8;
constexpr int SubscriptionCount = 20;

QString mib(qint64 bytes)
{
    return QStringLiteral("%1 MiB").arg(bytes / MiB);
}

QString answeredText(Rig &rig, const QList<int> &ids)
{
    int answered = 0;
    for (int id : ids)
        answered += rig.cloud().isAnswered(id) ? 1 : 0;
    if (ids.size() == 1)
        return answered ? QStringLiteral("answered") : QStringLiteral("not answered");
    if (ids.isEmpty())
        return QStringLiteral("none answered");
    return QStringLiteral("%1 of %2 answered").arg(answered).arg(ids.size());
}

// Ping commands of the shape, back to back. The next is queued once the previous one has
// mostly left, so that this process holds about one frame at a time.
Outcome sendFrames(Rig &rig, FrameShape shape, qint64 bytes, int count)
{
    QList<int> ids;
    for (int i = 0; i < count; ++i) {
        const int id = rig.nextCommandId();
        // cloudctrl lost the connection (or its life) over the previous ones.
        if (!rig.cloud().send(pingFrame(id, shape, bytes)))
            break;
        ids << id;
        rig.waitUntil(
            [&rig, bytes]() { return rig.cloud().bytesToWrite() < bytes; }, rig.scaled(SendMs));
    }
    return [&rig, ids, count]() {
        if (ids.size() == count)
            return answeredText(rig, ids);
        return QStringLiteral("%1 of %2 sent before the connection was lost, %3")
            .arg(ids.size())
            .arg(count)
            .arg(answeredText(rig, ids));
    };
}

Outcome sendSave(Rig &rig, qint64 bytes)
{
    const int id = rig.nextCommandId();
    if (!rig.cloud().send(saveFrame(id, rig.saveFolder(), bytes)))
        return []() { return QStringLiteral("not sent: no cloud connection"); };
    return [&rig, id]() {
        const QString response = rig.cloud().response(id);
        if (response.isEmpty())
            return QStringLiteral("not answered");
        return response.contains(QLatin1String("errorCode")) ? QStringLiteral("answered: failed")
                                                             : QStringLiteral("answered: saved");
    };
}

// A client connection of its own to cloudctrl's service socket, written to byte by byte.
class RawClient
{
public:
    explicit RawClient(Rig &rig)
        : m_rig(rig)
    { }

    bool connect()
    {
        m_socket = std::make_unique<QLocalSocket>();
        m_socket->connectToServer(m_rig.serviceSocket());
        return m_socket->waitForConnected(m_rig.scaled(ConnectMs));
    }
    bool isConnected() const
    {
        return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
    }
    // Until the bytes have left or the connection is closed; false when closed.
    bool send(const QByteArray &bytes)
    {
        if (!isConnected())
            return false;
        m_socket->write(bytes);
        m_rig.waitUntil([this]() { return !isConnected() || m_socket->bytesToWrite() == 0; },
            m_rig.scaled(SendMs));
        return isConnected();
    }
    // The reply's head, the connection's end, or the time-out.
    QString reply()
    {
        QByteArray received;
        m_rig.waitUntil(
            [&]() {
                if (m_socket->bytesAvailable() > 0)
                    received += m_socket->readAll();
                return received.size() >= ReplyHead || !isConnected();
            },
            m_rig.scaled(SendMs));
        if (received.size() >= ReplyHead)
            return received.at(7) ? QStringLiteral("reply") : QStringLiteral("failure reply");
        return isConnected() ? QStringLiteral("no reply") : QStringLiteral("connection closed");
    }

private:
    Rig &m_rig;
    std::unique_ptr<QLocalSocket> m_socket;
};

Outcome sendCall(Rig &rig, ValueShape shape, qint64 bytes)
{
    RawClient client(rig);
    if (!client.connect())
        return []() { return QStringLiteral("not sent: no connection"); };
    client.send(callMessage(1, shape, bytes));
    const QString reply = client.reply();
    return [reply]() { return reply; };
}

// Each on the connection of the previous one while cloudctrl keeps it, else on a new one.
Outcome sendSubscriptions(Rig &rig, qint64 bytes)
{
    const QByteArray message = subscriptionMessage(bytes);
    RawClient client(rig);
    int connections = 0;
    for (int i = 0; i < SubscriptionCount; ++i) {
        if (!client.isConnected()) {
            if (!client.connect())
                break;
            ++connections;
        }
        client.send(message);
        // A moment for a close to arrive before the next goes on the same connection.
        rig.pause(10);
    }
    return [connections]() {
        return connections == 1 ? QStringLiteral("one connection kept")
                                : QStringLiteral("on %1 connections").arg(connections);
    };
}

} // namespace

QList<Row> budgetRows()
{
    QList<Row> rows;
    const qint64 sizes[] = { 1 * MiB, 5 * MiB, 20 * MiB };
    const struct
    {
        FrameShape shape;
        const char *name;
    } frames[] = {
        { FrameShape::Zeros, "frame [0,0,…]" },
        { FrameShape::Pairs, "frame [[0,0],…]" },
        { FrameShape::DeepObjects, "frame of objects 510 deep, repeated" },
        { FrameShape::String, "frame of one string" },
        { FrameShape::DistinctKeys, "frame of distinct keys" },
    };
    for (const auto &frame : frames) {
        for (qint64 bytes : sizes)
            rows.append({ QString::fromUtf8(frame.name), mib(bytes),
                [shape = frame.shape, bytes](
                    Rig &rig) { return sendFrames(rig, shape, bytes, 1); } });
    }
    // The frame the issue measured the payload's copy with.
    rows.append({ QStringLiteral("frame of one string"), mib(16 * MiB),
        [](Rig &rig) { return sendFrames(rig, FrameShape::String, 16 * MiB, 1); } });
    // The queue holds ten commands.
    rows.append(
        { QStringLiteral("10 frames of deep objects back to back"), QStringLiteral("10 × 20 MiB"),
            [](Rig &rig) { return sendFrames(rig, FrameShape::DeepObjects, 20 * MiB, 10); } });
    rows.append({ QStringLiteral("save command, its path sent on as one call value"), mib(20 * MiB),
        [](Rig &rig) { return sendSave(rig, 20 * MiB); } });

    const struct
    {
        ValueShape shape;
        const char *name;
    } values[] = {
        { ValueShape::String8, "call value String8" },
        { ValueShape::StringList, "call value StringList" },
        { ValueShape::StringMap, "call value StringMap" },
    };
    for (const auto &value : values) {
        for (qint64 bytes : { 1 * MiB, 5 * MiB, 20 * MiB, 60 * MiB })
            rows.append({ QString::fromUtf8(value.name), mib(bytes),
                [shape = value.shape, bytes](Rig &rig) { return sendCall(rig, shape, bytes); } });
    }
    rows.append({ QStringLiteral("20 subscriptions"), QStringLiteral("20 × 16 MiB"),
        [](Rig &rig) { return sendSubscriptions(rig, 16 * MiB); } });
    return rows;
}

} // namespace budget
