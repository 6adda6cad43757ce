#ifndef BENCH_WEBSOCKET_FLOORCLIENT_H
#define BENCH_WEBSOCKET_FLOORCLIENT_H

#include "websocket/random.h"

#include <QByteArray>
#include <QUrl>

#include <memory>

class QSocketNotifier;

// The leanest WebSocket client that Qt's event loop allows, as the floor that our client's cost
// per frame is held against: a descriptor of its own with a QSocketNotifier on it, one read(2)
// per notification, and every frame straight to the kernel with one send(2). It frames and masks
// as our client does (the same frame reader and writer, a masking key drawn the same way), so
// what our client costs above it is its socket, its signals and its buffers. It only echoes
// small frames: no pings, no pongs, no frames beyond its one read buffer.
class FloorClient
{
public:
    FloorClient();
    ~FloorClient();
    FloorClient(const FloorClient &) = delete;
    FloorClient &operator=(const FloorClient &) = delete;

    // Connects and completes the opening handshake before it returns; it blocks for at most
    // `milliseconds`.
    bool open(const QUrl &url, int milliseconds);
    // One masked text frame, sent at once.
    bool sendText(const QByteArray &data);
    // The payload size of the last text frame received, -1 until the next one once reset.
    qsizetype lastText() const { return m_lastText; }
    void resetLastText() { m_lastText = -1; }
    // The connection ended or broke the rules of this floor.
    bool failed() const { return m_failed; }

private:
    void onReadable();
    void fail();

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_received;
    qsizetype m_held = 0;
    QByteArray m_sendBuffer;
    // As our client draws them, so that both pay the same per frame.
    MaskingKeys m_maskingKeys;
    qsizetype m_lastText = -1;
    bool m_failed = false;
};

#endif
