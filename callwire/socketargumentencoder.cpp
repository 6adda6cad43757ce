/*
 * Turns SocketArgument values into the wire bytes that the decoder reads. encodeValue() writes the
 * tag byte and then the body, piece by piece, into any ByteSink, and the append functions produce
 * the same bytes in a QByteArray through a private ArraySink. A string is an Int32 byte count
 * followed by its UTF-8 bytes, and a list or map is an Int32 count followed by its elements.
 * Doubles go through encodeDouble(), whose layout decodeDouble() reverses.
 */
#include "callwire/socketargumentcodec.h"

#include "logging/logging.h"

#include <QtEndian>

#include <cmath>
#include <syslog.h>

namespace {

// The Double layout: sign, 11-bit two's-complement exponent, 52-bit mantissa.
constexpr int MantissaBits = 52;
constexpr quint64 MantissaMask = (quint64(1) << MantissaBits) - 1;
constexpr int ExponentBits = 11;
constexpr int MaxExponent = (1 << (ExponentBits - 1)) - 1; // 1023
constexpr int MinExponent = -(1 << (ExponentBits - 1)); // -1024
constexpr quint64 SignBit = quint64(1) << 63;

// A sink whose put() appends to the caller's array and never fails, so encoding into it always
// runs to the end.
class ArraySink : public ByteSink
{
public:
    explicit ArraySink(QByteArray &buffer)
        : m_buffer(buffer)
    { }
    bool put(const char *data, qint64 length) override
    {
        m_buffer.append(data, qsizetype(length));
        return true;
    }

private:
    QByteArray &m_buffer;
};

// Writes the Int32 byte count, then the bytes. From SharedPieceBytes on, the whole array goes to
// putShared(), so a 20000-byte string is one call, while a 100-byte one is copied through put().
bool putString(ByteSink &sink, const QByteArray &bytes)
{
    if (!putNumber(sink, qint32(bytes.size())))
        return false;
    return bytes.size() >= ByteSink::SharedPieceBytes ? sink.putShared(bytes)
                                                      : sink.put(bytes.constData(), bytes.size());
}

// Only byte arrays and strings are written; an entry of any other type, an invalid QVariant
// included, is skipped.
bool isWritableMapValue(const QVariant &value)
{
    const int type = value.metaType().id();
    return type == QMetaType::QByteArray || type == QMetaType::QString;
}

bool putVariantMap(ByteSink &sink, const QVariantMap &map)
{
    // The count is taken before anything is written so that it matches the entries the loop
    // writes: a map of three strings and one int goes out with count 2.
    qint32 count = 0;
    for (const QVariant &entry : map)
        count += isWritableMapValue(entry) ? 1 : 0;
    if (!putNumber(sink, count))
        return false;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!isWritableMapValue(it.value())) {
            const char *name = it.value().typeName();
            logSyslog(LOG_USER | LOG_ERR, "invalid QVariantMap value from type %s",
                name ? name : "invalid");
            continue;
        }
        // Strings go as String8 too: peers read every map value as a byte array.
        const QByteArray bytes = it.value().metaType().id() == QMetaType::QByteArray
            ? it.value().toByteArray()
            : it.value().toString().toUtf8();
        // Each entry is the key as a string, the tag byte String8, and the value as a string,
        // which is the key, tag and body that the decoder's VariantMap reader expects.
        if (!putString(sink, it.key().toUtf8()) || !putNumber(sink, qint8(String8))
            || !putString(sink, bytes))
            return false;
    }
    return true;
}

} // namespace

void encodeDouble(double value, char *bytes)
{
    quint64 mantissa = 0;
    int exponent = 0;
    bool negative = false;
    if (!std::isnan(value)) {
        negative = value < 0;
        const double magnitude = std::fabs(value);
        int binaryExponent = 0;
        // frexp splits the magnitude into a fraction in [0.5, 1) and a power of two, so 1.0
        // becomes 0.5 x 2^1.
        const double fraction = std::frexp(magnitude, &binaryExponent);
        // frexp gives 1024 for any magnitude from 2^1023 on, one past the largest exponent the
        // format stores.
        if (std::isinf(magnitude) || binaryExponent > MaxExponent) {
            mantissa = MantissaMask;
            exponent = MaxExponent;
        } else if (magnitude == 0) {
            // Eight zero bytes, whatever the sign.
            negative = false;
        } else if (binaryExponent < MinExponent) {
            exponent = MinExponent;
            // Scaling by 2^1076 makes every double below 2^-1025 a whole number below 2^51, since
            // the smallest double is 2^-1074; decodeDouble() scales it back by 2^(-1024 - 52).
            mantissa = quint64(std::ldexp(magnitude, MantissaBits - MinExponent));
        } else {
            exponent = binaryExponent;
            // The fraction times 2^52 lies in [2^51, 2^52), so bit 51 is the explicit leading bit
            // and the cast truncates the rest: 1.0 gives mantissa 2^51 with exponent 1.
            mantissa = quint64(std::ldexp(fraction, MantissaBits));
        }
    }
    // Masking to 11 bits stores a negative exponent in two's complement, so -1 is kept as 2047;
    // decoding subtracts 2048 again.
    const quint64 bits = mantissa | (quint64(exponent & ((1 << ExponentBits) - 1)) << MantissaBits)
        | (negative ? SignBit : 0);
    qToLittleEndian(bits, bytes);
}

double decodeDouble(const char *bytes)
{
    const quint64 bits = qFromLittleEndian<quint64>(bytes);
    int exponent = int((bits >> MantissaBits) & ((1 << ExponentBits) - 1));
    if (exponent > MaxExponent)
        exponent -= 1 << ExponentBits;
    // The mantissa is an integer, so it is scaled by 2^(exponent - 52): mantissa 2^51 with
    // exponent 1 gives 2^51 x 2^-51 = 1.0.
    const double magnitude = std::ldexp(double(bits & MantissaMask), exponent - MantissaBits);
    return (bits & SignBit) ? -magnitude : magnitude;
}

bool encodeValue(ByteSink &sink, const SocketArgument &value)
{
    const ValueType tag = value.type();
    if (!putNumber(sink, qint8(tag)))
        return false;
    switch (tag) {
    case String16:
        return putString(sink, value.toString16().toUtf8());
    case String8:
        return putString(sink, value.toString8());
    case Int8:
        return putNumber(sink, value.toInt8());
    case Int16:
        return putNumber(sink, value.toInt16());
    case Int32:
        return putNumber(sink, value.toInt32());
    case Int64:
        return putNumber(sink, value.toInt64());
    case UInt8:
        return putNumber(sink, value.toUInt8());
    case UInt16:
        return putNumber(sink, value.toUInt16());
    case UInt32:
        return putNumber(sink, value.toUInt32());
    case UInt64:
        return putNumber(sink, value.toUInt64());
    case Bool:
        return putNumber(sink, quint8(value.toBool() ? 1 : 0));
    case Double: {
        char bytes[8];
        encodeDouble(value.toDouble(), bytes);
        return sink.put(bytes, 8);
    }
    case InternalIdValue: {
        char bytes[InternalId::WireSize];
        value.toInternalId().toWire(bytes);
        return sink.put(bytes, InternalId::WireSize);
    }
    case IntList: {
        const QList<int> &list = value.toIntList();
        if (!putNumber(sink, qint32(list.size())))
            return false;
        for (int element : list) {
            if (!putNumber(sink, qint32(element)))
                return false;
        }
        return true;
    }
    case StringList: {
        const QStringList &list = value.toStringList();
        if (!putNumber(sink, qint32(list.size())))
            return false;
        for (const QString &element : list) {
            if (!putString(sink, element.toUtf8()))
                return false;
        }
        return true;
    }
    case StringMap: {
        const StringMapPayload &map = value.toStringMap();
        if (!putNumber(sink, qint32(map.size())))
            return false;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!putString(sink, it.key().toUtf8()) || !putString(sink, it.value().toUtf8()))
                return false;
        }
        return true;
    }
    case VariantMap:
        return putVariantMap(sink, value.toVariantMap());
    // An invalid value is its tag byte alone, which is already written.
    case Invalid:
        break;
    }
    return true;
}

void appendDouble(QByteArray &buffer, double value)
{
    char bytes[8];
    encodeDouble(value, bytes);
    buffer.append(bytes, 8);
}

void appendInternalId(QByteArray &buffer, const InternalId &id)
{
    char bytes[InternalId::WireSize];
    id.toWire(bytes);
    buffer.append(bytes, InternalId::WireSize);
}

void appendValue(QByteArray &buffer, const SocketArgument &value)
{
    if (value.type() == Invalid) {
        appendInt8(buffer, qint8(Invalid));
        logSyslog(LOG_USER | LOG_ERR, "unhandled data type: %d", int(Invalid));
        return;
    }
    ArraySink sink(buffer);
    encodeValue(sink, value);
}
