#ifndef CALLWIRE_SOCKETARGUMENTCODEC_H
#define CALLWIRE_SOCKETARGUMENTCODEC_H

#include "callwire/socketargument.h"

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

// The byte encoding of a SocketArgument: one tag byte, then the body of that tag, all integers
// little-endian. Shared with every peer service of the call framework.

enum DecodeStatus {
    // The item is complete and the position has moved past it.
    Decoded = 0,
    // The bytes end inside the item; the position is unchanged, repeat with more bytes.
    NeedMoreData = 1,
    // The bytes cannot be a value; a syslog line says why.
    Broken = 2
};

// A received length or count that claims more than this many bytes is broken at once instead
// of being waited for, so a peer cannot make us buffer or allocate without bound. It bounds a
// whole message (the message layer passes what is left of it as the limit of each value) and
// is far above any real message of the framework: names, configuration values, short lists.
constexpr int MaxValueBytes = 64 * 1024 * 1024;
// No writer nests maps; the bound keeps a foreign peer from driving the decoder's recursion.
constexpr int MaxVariantMapDepth = 16;

// A list or map whose elements arrived only in part: what is decoded of it so far.
struct DecodeFrame
{
    qint32 count = 0;
    qint32 done = 0;
    // The entry under way has its key (and, in a VariantMap, its tag) decoded already.
    bool haveKey = false;
    bool haveTag = false;
    QString key;
    qint8 tag = 0;
    QStringList list;
    StringMapPayload strings;
    QVariantMap variants;
};

// How far a reader got into the field at the read position before the bytes ran out, so that
// the next read resumes there: decoding a big list again from its start on every read would
// make a value trickled in by a peer cost the square of its size.
struct DecodeProgress
{
    // Bytes of the field, from the read position on, that are decoded and need no second look.
    qint64 resumeAt = 0;
    // The lists and maps under way, outermost first; a VariantMap nests one per level.
    QList<DecodeFrame> frames;
    // Bytes the readers walked over, for the life of the progress: each byte of a field once,
    // however the field was cut into reads. Tests hold it against the bytes received.
    qint64 examined = 0;
    // The limit of the whole message, for the log line that refuses a claim beyond it; and
    // whether a claim went beyond the limit (rather than the bytes being broken otherwise),
    // for the caller to take it out on the connection. Kept across restart().
    qint64 messageLimit = MaxValueBytes;
    bool overLimit = false;

    // Forgets the field under way, not the count of examined bytes.
    void restart()
    {
        resumeAt = 0;
        frames.clear();
    }
};

// Reads one tag byte. Tags above 17 are broken.
DecodeStatus readValueType(const char *data, int length, int &position, qint8 &tag);
// Reads the body of a value whose tag was read; on Decoded, value gets that tag and payload,
// otherwise it is left as it was. The body may take at most limit bytes from position.
// NeedMoreData leaves the position, and the whole item is decoded again on the next call.
DecodeStatus readValue(const char *data, int length, int &position, qint8 tag,
    SocketArgument &value, int limit = MaxValueBytes);
// The same, resuming where the last call for this value stopped: progress must come from a
// call with the same tag and the value's bytes still at position (the buffer may have grown).
// Decoded and Broken leave progress ready for the next value.
DecodeStatus readValue(const char *data, int length, int &position, qint8 tag,
    SocketArgument &value, int limit, DecodeProgress &progress);

// Double: sign, an 11-bit two's-complement binary exponent and a 52-bit mantissa with an
// explicit leading bit, so finite values keep 52 of their 53 significant bits (the last one is
// truncated). What the format cannot carry is mapped so that no peer sees a surprise:
// - NaN is sent as zero, and negative zero as zero;
// - infinities and magnitudes of 2^1023 and above are sent as the largest magnitude the
//   format has, (2^52 - 1) x 2^971, with their sign;
// - magnitudes below 2^-1025 are sent with the smallest exponent and a mantissa without its
//   leading bit, which is exact for every such double.
// Decoding always gives a finite number.
void encodeDouble(double value, char *bytes);
double decodeDouble(const char *bytes);

// Where encoded pieces go: a byte array, or a connection's socket, which gets every field as a
// separate write rather than the whole value assembled first.
class ByteSink
{
public:
    // Strings from this size on are handed over whole, so that a sink that can keep them by
    // reference need not copy them.
    static constexpr int SharedPieceBytes = 16 * 1024;

    virtual ~ByteSink() = default;
    virtual bool put(const char *data, qint64 length) = 0;
    virtual bool putShared(const QByteArray &bytes) { return put(bytes.constData(), bytes.size()); }
};

// One integer in its wire form: little-endian, two's complement.
template <typename T> bool putNumber(ByteSink &sink, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    return sink.put(bytes, qint64(sizeof(T)));
}

// The tag byte and the body; an invalid value is its tag byte alone. A VariantMap entry that
// is neither a byte array nor a string is logged and left out of the entry count, so the map
// stays decodable. Stops at the first failed put.
bool encodeValue(ByteSink &sink, const SocketArgument &value);

// The writers into a byte array, for a message assembled before it is sent: the same bytes as
// putNumber() and encodeValue().
template <typename T> void appendNumber(QByteArray &buffer, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    buffer.append(bytes, qsizetype(sizeof(T)));
}
constexpr auto appendInt8 = appendNumber<qint8>;
constexpr auto appendInt16 = appendNumber<qint16>;
constexpr auto appendInt32 = appendNumber<qint32>;
constexpr auto appendInt64 = appendNumber<qint64>;
constexpr auto appendUInt8 = appendNumber<quint8>;
constexpr auto appendUInt16 = appendNumber<quint16>;
constexpr auto appendUInt32 = appendNumber<quint32>;
constexpr auto appendUInt64 = appendNumber<quint64>;
void appendDouble(QByteArray &buffer, double value);
void appendInternalId(QByteArray &buffer, const InternalId &id);
void appendValue(QByteArray &buffer, const SocketArgument &value);

#endif
