/*
 * Builds the budget run's inputs as raw bytes: JSON ping and save commands for the cloud
 * WebSocket, and binary call and subscription messages in the call protocol's encoding. Each
 * builder appends a fixed head, works out the room left from the requested size, and fills it with
 * one payload shape, so the result ends at the size or a few bytes below it. appendScrambledKey
 * supplies distinct keys to both the JSON distinct-keys payload and the string-map call value.
 */
#include "inputs.h"

#include "callwire/callprotocol.h"
#include "callwire/socketargumentcodec.h"

namespace budget {

namespace {

// Coprime with 62^4 (a prime other than 2 and 31), so that index * step modulo 62^4 visits
// every key once before it repeats.
constexpr qint64 KeyStep = 7919;
// Sixty-two digits, so four of them cover KeySpace values.
constexpr char KeyDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

QByteArray commandHead(int id, const char *type)
{
    return "{\"id\":" + QByteArray::number(id) + ",\"type\":\"" + type + "\",\"payload\":";
}

// Items of `item` separated by commas and enclosed in open and close, as many as fit in room.
QByteArray repeated(const QByteArray &item, char open, char close, qint64 room)
{
    QByteArray out;
    out.reserve(qsizetype(room));
    // Example: item "0" and room 5 give "[0,0]": the third item would need 7 bytes, so the loop
    // stops and the closing bracket fills the last byte.
    out += open;
    // One byte for the comma before each further item, one for the closing bracket.
    while (out.size() + (out.size() > 1 ? 1 : 0) + item.size() + 1 <= room) {
        if (out.size() > 1)
            out += ',';
        out += item;
    }
    out += close;
    return out;
}

// With nesting 3 this gives {"a":{"a":{}}}: nesting - 1 openers, the innermost {}, then nesting -
// 1 closing braces.
QByteArray deepObject()
{
    QByteArray object;
    for (int level = 1; level < DeepObjectNesting; ++level)
        object += "{\"a\":";
    object += "{}";
    object += QByteArray(DeepObjectNesting - 1, '}');
    return object;
}

QByteArray distinctKeys(qint64 room)
{
    QByteArray out;
    out.reserve(qsizetype(room));
    out += '{';
    // "abcd":0 and a comma, and the closing brace.
    constexpr int Member = 8;
    // The loop stops after KeySpace members, because later indices would repeat keys, or as soon
    // as another member and the closing brace might not fit.
    for (qint64 index = 0; index < KeySpace && out.size() + 1 + Member + 1 <= room; ++index) {
        if (index > 0)
            out += ',';
        out += '"';
        appendScrambledKey(out, index);
        out += "\":0";
    }
    out += '}';
    return out;
}

void appendLength(QByteArray &out, qint64 length)
{
    // The protocol's lengths and counts are 32-bit, so the value is narrowed here.
    appendInt32(out, qint32(length));
}

} // namespace

void appendScrambledKey(QByteArray &out, qint64 index)
{
    // The key is written in base 62, least significant digit first. Index 0 gives "0000"; index 1
    // gives 7919 = 2·3844 + 3·62 + 45, which is "J320".
    qint64 value = (index * KeyStep) % KeySpace;
    for (int digit = 0; digit < 4; ++digit) {
        out += KeyDigits[value % 62];
        value /= 62;
    }
}

QByteArray pingFrame(int id, FrameShape shape, qint64 bytes)
{
    QByteArray frame = commandHead(id, "ping");
    // The command's closing brace.
    const qint64 room = bytes - frame.size() - 1;
    switch (shape) {
    case FrameShape::Zeros:
        frame += repeated("0", '[', ']', room);
        break;
    case FrameShape::Pairs:
        frame += repeated("[0,0]", '[', ']', room);
        break;
    case FrameShape::DeepObjects:
        frame += repeated(deepObject(), '[', ']', room);
        break;
    case FrameShape::String:
        // Two bytes of the room go to the quotes, so this frame is exactly `bytes` long.
        frame += '"' + QByteArray(qsizetype(room - 2), 'x') + '"';
        break;
    case FrameShape::DistinctKeys:
        frame += distinctKeys(room);
        break;
    }
    frame += '}';
    return frame;
}

QByteArray pingCommand(int id)
{
    return "{\"id\":" + QByteArray::number(id) + ",\"type\":\"ping\"}";
}

QByteArray saveFrame(int id, const QByteArray &folder, qint64 bytes)
{
    QByteArray frame = commandHead(id, "saveAndShutdown") + "{\"path\":\"" + folder + '/';
    // The path's closing quote and the two closing braces.
    frame += QByteArray(qsizetype(bytes - frame.size() - 3), 'x');
    frame += "\"}}";
    return frame;
}

QByteArray callMessage(quint16 callId, ValueShape shape, qint64 bytes)
{
    QByteArray message;
    message.reserve(qsizetype(bytes));
    appendUInt32(message, MessageMarker);
    appendUInt8(message, CallWithReply);
    appendUInt16(message, callId);
    message += CalledMethod;
    appendUInt8(message, 0);
    // What the value may take: all but the tag 0 that ends the values.
    const qint64 end = bytes - 1;
    switch (shape) {
    case ValueShape::String8: {
        appendUInt8(message, String8);
        // Four bytes go to the length field, so the message ends exactly at `bytes`.
        const qint64 length = end - message.size() - 4;
        appendLength(message, length);
        message += QByteArray(qsizetype(length), 'x');
        break;
    }
    case ValueShape::StringList: {
        appendUInt8(message, StringList);
        constexpr int Element = 4 + 1;
        // Any remainder of the division stays unused, so the message can end up to four bytes
        // short.
        const qint64 count = (end - message.size() - 4) / Element;
        appendLength(message, count);
        for (qint64 i = 0; i < count; ++i) {
            appendLength(message, 1);
            message += 'x';
        }
        break;
    }
    case ValueShape::StringMap: {
        appendUInt8(message, StringMap);
        constexpr int Entry = 4 + 4 + 4 + 1;
        // An entry is a key length, a four-byte key, a value length and a one-byte value; capping
        // at KeySpace keeps every key distinct.
        const qint64 count = qMin(KeySpace, (end - message.size() - 4) / Entry);
        appendLength(message, count);
        for (qint64 i = 0; i < count; ++i) {
            appendLength(message, 4);
            appendScrambledKey(message, i);
            appendLength(message, 1);
            message += 'x';
        }
        break;
    }
    }
    // The tag 0 that ends the values, which `end` kept room for.
    appendUInt8(message, 0);
    return message;
}

QByteArray subscriptionMessage(qint64 bytes)
{
    QByteArray message;
    appendUInt32(message, MessageMarker);
    appendUInt8(message, SignalSubscription);
    appendUInt8(message, String8);
    // The length covers the whole signature, including the "()" appended after the x's.
    const qint64 length = bytes - message.size() - 4;
    appendLength(message, length);
    message += QByteArray(qsizetype(length - 2), 'x');
    message += "()";
    return message;
}

} // namespace budget
