#ifndef WEBSOCKET_RANDOM_H
#define WEBSOCKET_RANDOM_H

#include <QByteArray>
#include <QRandomGenerator>

// The process's seeded generator: what qsrand seeded and qrand drew from in older Qt.
QRandomGenerator &randomGenerator();
void seedRandom(quint32 seed);

// A fresh masking key for every frame (RFC 6455 section 5.3): kernel random bytes, or the
// process's generator should /dev/urandom be unreadable. The bytes come from a supply read
// 4 KiB at a time: one open, read and close of /dev/urandom per frame was the largest cost of
// sending a small frame, where 4 KiB last 1024 frames.
class MaskingKeys
{
public:
    void next(quint8 key[4]);

private:
    QByteArray m_supply;
    int m_used = 0;
};

#endif
