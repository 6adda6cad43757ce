#include "websocket/websocketframe.h"

#include <QtEndian>

#include <cstring>

namespace {

constexpr quint8 FinBit = 0x80;
constexpr quint8 MaskBit = 0x80;
constexpr quint8 OpcodeBits = 0x0f;
constexpr quint8 LengthBits = 0x7f;
constexpr quint8 Length16Code = 126;
constexpr quint8 Length64Code = 127;

} // namespace

WebSocketFrameReader::Frame WebSocketFrameReader::read(const char *data, qsizetype size)
{
    Frame frame;
    if (size < 2)
        return frame;

    const auto *bytes = reinterpret_cast<const uchar *>(data);
    if (!(bytes[0] & FinBit)) {
        frame.status = Broken;
        frame.error = QStringLiteral("fragmented frames are currently not supported");
        return frame;
    }
    if (bytes[1] & MaskBit) {
        frame.status = Broken;
        frame.error = QStringLiteral("server data must not be masked");
        return frame;
    }
    frame.opcode = bytes[0] & OpcodeBits;

    const quint8 lengthCode = bytes[1] & LengthBits;
    quint32 payloadLength = 0;
    if (lengthCode < Length16Code) {
        payloadLength = lengthCode;
        frame.headerLength = 2;
    } else if (lengthCode == Length16Code) {
        if (size < 4)
            return frame;
        // A 16-bit length below 126 is not the shortest form, but harmless: it is accepted.
        payloadLength = qFromBigEndian<quint16>(bytes + 2);
        frame.headerLength = 4;
    } else {
        if (size < 10)
            return frame;
        if (qFromBigEndian<quint32>(bytes + 2) != 0) {
            frame.status = Broken;
            frame.error = QStringLiteral("received frame is much too large");
            return frame;
        }
        payloadLength = qFromBigEndian<quint32>(bytes + 6);
        if (payloadLength > MaxReceivedPayloadSize) {
            frame.status = Broken;
            frame.error = QStringLiteral("received far to large frame");
            return frame;
        }
        frame.headerLength = 10;
    }
    frame.payloadLength = int(payloadLength);

    if (size - frame.headerLength < qsizetype(payloadLength))
        return frame;
    frame.status = Complete;
    return frame;
}

void WebSocketFrameWriter::clientFrame(QByteArray *frame, quint8 opcode, const char *payload,
    qsizetype size, const quint8 maskingKey[4])
{
    uchar header[14];
    int headerLength = 2;
    header[0] = FinBit | (opcode & OpcodeBits);
    if (size < Length16Code) {
        header[1] = MaskBit | quint8(size);
    } else if (size <= 0xffff) {
        header[1] = MaskBit | Length16Code;
        qToBigEndian<quint16>(quint16(size), header + 2);
        headerLength = 4;
    } else {
        // Only 32 bits of the 64-bit length are written: the four upper bytes stay zero, which
        // bounds a sent frame to 4 GiB, far beyond anything this client sends.
        header[1] = MaskBit | Length64Code;
        qToBigEndian<quint32>(0, header + 2);
        qToBigEndian<quint32>(quint32(size), header + 6);
        headerLength = 10;
    }
    std::memcpy(header + headerLength, maskingKey, 4);
    headerLength += 4;

    frame->resize(headerLength + size);
    char *out = frame->data();
    std::memcpy(out, header, headerLength);
    if (size > 0)
        std::memcpy(out + headerLength, payload, size);
    mask(out + headerLength, size, maskingKey);
}

void WebSocketFrameWriter::mask(
    char *data, qsizetype size, const quint8 maskingKey[4], qsizetype offset)
{
    quint8 key[4];
    for (int i = 0; i < 4; ++i)
        key[i] = maskingKey[(offset + i) & 3];

    // Eight bytes at a time: the key repeats every four bytes, so a doubled key masks a whole
    // 64-bit word, and the word's start keeps the key's phase because 8 is a multiple of 4.
    quint64 wide;
    std::memcpy(&wide, key, 4);
    std::memcpy(reinterpret_cast<char *>(&wide) + 4, key, 4);
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, data + i, 8);
        word ^= wide;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i)
        data[i] = char(data[i] ^ key[i & 3]);
}
