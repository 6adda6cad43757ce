/*
 * Holds the process-wide QRandomGenerator, which seedRandom reseeds, and draws four-byte masking
 * keys from a buffer refilled from /dev/urandom.
 */
#include "websocket/random.h"

#include <fcntl.h>
#include <unistd.h>

namespace {
QRandomGenerator g_generator;
constexpr int MaskingKeySupply = 4096;
} // namespace

QRandomGenerator &randomGenerator()
{
    return g_generator;
}

void seedRandom(quint32 seed)
{
    g_generator.seed(seed);
}

void MaskingKeys::next(quint8 key[4])
{
    for (int i = 0; i < 4; ++i)
        key[i] = quint8(randomGenerator().generate() & 0xff);
    // Keys are first filled from the generator. If /dev/urandom cannot be opened or read in full,
    // the supply stays empty, those bytes are kept, and the next call tries again.
    if (m_used + 4 > m_supply.size()) {
        m_supply.clear();
        m_used = 0;
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        QByteArray bytes(MaskingKeySupply, Qt::Uninitialized);
        if (::read(fd, bytes.data(), size_t(bytes.size())) == ssize_t(bytes.size()))
            m_supply = bytes;
        ::close(fd);
        if (m_supply.isEmpty())
            return;
    }
    for (int i = 0; i < 4; ++i)
        key[i] = quint8(m_supply.at(m_used + i));
    m_used += 4;
}
