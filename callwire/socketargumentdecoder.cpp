#include "callwire/socketargumentcodec.h"

#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QtEndian>

#include <syslog.h>

namespace {

// The smallest body an element can have, to refuse a count before walking its elements.
constexpr qint64 MinStringBytes = 4;
constexpr qint64 MinMapEntryBytes = 4 + 1; // key length and the nested tag

// Reads over [position, length) of the receive buffer without ever consuming a partial item:
// the caller's position moves only when the whole value is there. The complete elements of a
// list or map that is not are kept in the progress, so a value that arrives in many reads is
// decoded once, not once per read.
struct Cursor
{
    const char *data;
    qint64 length;
    qint64 position;
    // No declared length may reach beyond this.
    qint64 limitEnd;
    // Where the value's body starts.
    qint64 start;
    DecodeProgress &progress;

    bool has(qint64 count) const { return count <= length - position; }
    const char *here() const { return data + position; }
    template <typename T> T take()
    {
        const T value = qFromLittleEndian<T>(here());
        position += qint64(sizeof(T));
        return value;
    }

    // The list or map at this nesting depth was begun on an earlier read.
    bool resuming(int depth) const { return progress.frames.size() > depth; }
    // Frames are looked up again after each nested decode, which may add frames and so move
    // them.
    DecodeFrame &frame(int depth) { return progress.frames[depth]; }
    void open(qint32 count)
    {
        DecodeFrame frame;
        frame.count = count;
        progress.frames.append(std::move(frame));
        commit();
    }
    // Everything before the position is decoded into the frames; a later read starts here.
    void commit() { progress.resumeAt = position - start; }
};

DecodeStatus decodeBody(Cursor &cursor, qint8 tag, SocketArgument &value, int depth);

// An integer of the type's size; the value gets that type.
template <typename T> DecodeStatus takeNumber(Cursor &cursor, SocketArgument &value)
{
    if (!cursor.has(qint64(sizeof(T))))
        return NeedMoreData;
    value = SocketArgument(cursor.take<T>());
    return Decoded;
}

// A count or length field: 4 bytes, then whether the claim fits the limit. Negative counts are
// accepted here; the callers decide what they mean.
DecodeStatus readCount(Cursor &cursor, qint32 &count, qint64 bytesPerUnit, const char *what)
{
    if (!cursor.has(4))
        return NeedMoreData;
    const qint64 at = cursor.position;
    count = qFromLittleEndian<qint32>(cursor.here());
    if (count > 0 && at + 4 + count * bytesPerUnit > cursor.limitEnd) {
        SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR,
            "%s %d at position %i exceeds the limit of %d bytes per message", what, count, int(at),
            int(cursor.progress.messageLimit));
        cursor.progress.overLimit = true;
        return Broken;
    }
    return Decoded;
}

// The count of a list or map, begun on this read: Decoded with count > 0 opens its frame.
// minEntryBytes is the smallest entry, so that a count is refused before its entries are
// walked.
DecodeStatus beginContainer(Cursor &cursor, qint32 &count, qint64 minEntryBytes)
{
    const DecodeStatus status = readCount(cursor, count, minEntryBytes, "count");
    if (status != Decoded)
        return status;
    if (count > 0 && !cursor.has(4 + minEntryBytes * count))
        return NeedMoreData;
    cursor.position += 4;
    if (count > 0)
        cursor.open(count);
    return Decoded;
}

// A string body: Int32 byte count, then the bytes. The decoder needs the bytes themselves, so
// a negative count has no meaning and is broken.
DecodeStatus readStringBody(Cursor &cursor, const char *&bytes, qint32 &size)
{
    const qint64 at = cursor.position;
    DecodeStatus status = readCount(cursor, size, 1, "length");
    if (status != Decoded)
        return status;
    if (size < 0) {
        SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR,
            "negative length %d at position %i", size, int(at));
        return Broken;
    }
    if (!cursor.has(4 + qint64(size)))
        return NeedMoreData;
    bytes = cursor.here() + 4;
    cursor.position += 4 + qint64(size);
    return Decoded;
}

DecodeStatus readString16(Cursor &cursor, QString &text)
{
    const char *bytes = nullptr;
    qint32 size = 0;
    const DecodeStatus status = readStringBody(cursor, bytes, size);
    if (status == Decoded)
        text = QString::fromUtf8(bytes, size);
    return status;
}

DecodeStatus decodeIntList(Cursor &cursor, SocketArgument &value)
{
    qint32 count = 0;
    const DecodeStatus status = readCount(cursor, count, 4, "count");
    if (status != Decoded)
        return status;
    QList<int> list;
    if (count > 0) {
        if (!cursor.has(4 + 4 * qint64(count)))
            return NeedMoreData;
        // All elements are in the buffer, so this allocation is bounded by received bytes.
        list.reserve(count);
        for (qint32 i = 0; i < count; ++i)
            list.append(qFromLittleEndian<qint32>(cursor.here() + 4 + 4 * qint64(i)));
        cursor.position += 4 * qint64(count);
    }
    cursor.position += 4;
    value = SocketArgument(list);
    return Decoded;
}

DecodeStatus decodeStringList(Cursor &cursor, SocketArgument &value, int depth)
{
    if (!cursor.resuming(depth)) {
        qint32 count = 0;
        const DecodeStatus status = beginContainer(cursor, count, MinStringBytes);
        if (status != Decoded)
            return status;
        if (count <= 0) {
            value = SocketArgument(QStringList());
            return Decoded;
        }
    }
    DecodeFrame &frame = cursor.frame(depth);
    while (frame.done < frame.count) {
        QString element;
        const DecodeStatus status = readString16(cursor, element);
        if (status != Decoded)
            return status;
        frame.list.append(element);
        ++frame.done;
        cursor.commit();
    }
    value = SocketArgument(frame.list);
    cursor.progress.frames.removeLast();
    return Decoded;
}

DecodeStatus decodeStringMap(Cursor &cursor, SocketArgument &value, int depth)
{
    if (!cursor.resuming(depth)) {
        qint32 count = 0;
        const DecodeStatus status = beginContainer(cursor, count, 2 * MinStringBytes);
        if (status != Decoded)
            return status;
        if (count <= 0) {
            value = SocketArgument(StringMapPayload());
            return Decoded;
        }
    }
    DecodeFrame &frame = cursor.frame(depth);
    while (frame.done < frame.count) {
        DecodeStatus status = Decoded;
        if (!frame.haveKey) {
            status = readString16(cursor, frame.key);
            if (status != Decoded)
                return status;
            frame.haveKey = true;
            cursor.commit();
        }
        QString text;
        status = readString16(cursor, text);
        if (status != Decoded)
            return status;
        frame.strings.insert(frame.key, text);
        frame.haveKey = false;
        ++frame.done;
        cursor.commit();
    }
    value = SocketArgument(frame.strings);
    cursor.progress.frames.removeLast();
    return Decoded;
}

DecodeStatus decodeVariantMap(Cursor &cursor, SocketArgument &value, int depth)
{
    if (!cursor.resuming(depth)) {
        if (depth >= MaxVariantMapDepth) {
            SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR,
                "QVariantMap nested deeper than %d levels at position %i", MaxVariantMapDepth,
                int(cursor.position));
            return Broken;
        }
        qint32 count = 0;
        const DecodeStatus status = beginContainer(cursor, count, MinMapEntryBytes);
        if (status != Decoded)
            return status;
        if (count <= 0) {
            value = SocketArgument(QVariantMap());
            return Decoded;
        }
    }
    while (cursor.frame(depth).done < cursor.frame(depth).count) {
        DecodeFrame &frame = cursor.frame(depth);
        DecodeStatus status = Decoded;
        if (!frame.haveKey) {
            status = readString16(cursor, frame.key);
            if (status != Decoded)
                return status;
            frame.haveKey = true;
            cursor.commit();
        }
        if (!frame.haveTag) {
            if (!cursor.has(1))
                return NeedMoreData;
            int position = int(cursor.position);
            status = readValueType(cursor.data, int(cursor.length), position, frame.tag);
            cursor.position = position;
            // A broken entry cannot become whole with more bytes; waiting for it would stall
            // the connection and let the receive buffer grow for ever.
            if (status != Decoded)
                return status;
            frame.haveTag = true;
            cursor.commit();
        }
        SocketArgument entry;
        status = decodeBody(cursor, frame.tag, entry, depth + 1);
        if (status != Decoded)
            return status;
        DecodeFrame &done = cursor.frame(depth);
        done.variants.insert(done.key, entry.toVariant());
        done.haveKey = false;
        done.haveTag = false;
        ++done.done;
        cursor.commit();
    }
    value = SocketArgument(cursor.frame(depth).variants);
    cursor.progress.frames.removeLast();
    return Decoded;
}

DecodeStatus decodeBody(Cursor &cursor, qint8 tag, SocketArgument &value, int depth)
{
    switch (quint8(tag)) {
    case String16: {
        QString text;
        const DecodeStatus status = readString16(cursor, text);
        if (status == Decoded)
            value = SocketArgument(text);
        return status;
    }
    case String8: {
        const char *bytes = nullptr;
        qint32 size = 0;
        const DecodeStatus status = readStringBody(cursor, bytes, size);
        if (status == Decoded)
            value = SocketArgument(QByteArray(bytes, size));
        return status;
    }
    case Int8:
        return takeNumber<qint8>(cursor, value);
    case UInt8:
        return takeNumber<quint8>(cursor, value);
    case Bool:
        if (!cursor.has(1))
            return NeedMoreData;
        value = SocketArgument(cursor.take<quint8>() != 0);
        return Decoded;
    case Int16:
        return takeNumber<qint16>(cursor, value);
    case UInt16:
        return takeNumber<quint16>(cursor, value);
    case Int32:
        return takeNumber<qint32>(cursor, value);
    case UInt32:
        return takeNumber<quint32>(cursor, value);
    case Int64:
        return takeNumber<qint64>(cursor, value);
    case UInt64:
        return takeNumber<quint64>(cursor, value);
    case Double:
        if (!cursor.has(8))
            return NeedMoreData;
        value = SocketArgument(decodeDouble(cursor.here()));
        cursor.position += 8;
        return Decoded;
    case InternalIdValue:
        if (!cursor.has(InternalId::WireSize))
            return NeedMoreData;
        value = SocketArgument(InternalId::fromWire(cursor.here()));
        cursor.position += InternalId::WireSize;
        return Decoded;
    case IntList:
        return decodeIntList(cursor, value);
    case StringList:
        return decodeStringList(cursor, value, depth);
    case StringMap:
        return decodeStringMap(cursor, value, depth);
    case VariantMap:
        return decodeVariantMap(cursor, value, depth);
    default:
        SYSLOG_LIMITED(
            LogKind::BrokenMessage, LOG_USER | LOG_ERR, "Unsupported data type %i", int(tag));
        return Broken;
    }
}

} // namespace

DecodeStatus readValueType(const char *data, int length, int &position, qint8 &tag)
{
    if (position >= length)
        return NeedMoreData;
    tag = qint8(data[position]);
    ++position;
    if (quint8(tag) > LastValueType) {
        SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR,
            "invalid value type %i at position %i", int(tag), position);
        return Broken;
    }
    return Decoded;
}

DecodeStatus readValue(
    const char *data, int length, int &position, qint8 tag, SocketArgument &value, int limit)
{
    DecodeProgress progress;
    return readValue(data, length, position, tag, value, limit, progress);
}

DecodeStatus readValue(const char *data, int length, int &position, qint8 tag,
    SocketArgument &value, int limit, DecodeProgress &progress)
{
    const qint64 resumeAt = qint64(position) + progress.resumeAt;
    Cursor cursor { data, length, resumeAt, qint64(position) + qMax(limit, 0), position, progress };
    SocketArgument decoded;
    const DecodeStatus status = decodeBody(cursor, tag, decoded, 0);
    progress.examined += cursor.position - resumeAt;
    if (status == NeedMoreData)
        return status;
    progress.restart();
    if (status == Decoded) {
        value = std::move(decoded);
        position = int(cursor.position);
    }
    return status;
}
