/*
 * Builds, parses, compares and serializes identifiers made of a serial split into a 16-bit high
 * and a 32-bit low part, a component type, a channel, a sub-index and a mode. The text form is
 * cached in m_text, with m_textStale telling toByteArray to rebuild it from the fields. The
 * parsing constructor keeps its input as the cached text, while copies, assignment and reading
 * from a data stream mark it stale. The 9-byte binary form leaves the mode out, and the
 * data-stream form narrows it to one byte.
 */
#include "callwire/internalid.h"

#include "logging/logging.h"

#include <QList>
#include <QtEndian>

#include <tuple>

namespace {

// The serial is 4 + 8 hexadecimal digits in front of everything else.
constexpr int SerialDigits = 12;
// Kinds whose text carries the serial; the others have no device text.
constexpr quint8 FirstSerialKind = InternalId::Device;
constexpr quint8 LastSerialKind = InternalId::ChannelFn;

// Four upper-case hexadecimal digits, zero-padded: 10 gives "000A", and a quint8 gives at most
// "00FF".
QByteArray hex4(quint8 number)
{
    return QByteArray::number(number, 16).toUpper().rightJustified(4, '0');
}

// For example, "0110" reads as 0x110 and keeps 0x10.
quint8 lowByteOfHex(const QByteArray &digits)
{
    // A text number above 255 keeps only its low 8 bits; unreadable text gives 0.
    return quint8(digits.toUInt(nullptr, 16) & 0xff);
}

bool isUpperHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isValidComponentPart(const QByteArray &part)
{
    // A short lower-case prefix ("ch", "idp"), then a number of at most four decimal digits;
    // hexadecimal letters after the prefix are not counted.
    constexpr int MaxPrefixLetters = 3;
    constexpr int MaxDigits = 4;
    int i = 0;
    while (i < part.size() && part.at(i) >= 'a' && part.at(i) <= 'z')
        ++i;
    // A prefix of four or more letters, such as "abcd0001", is refused.
    if (i > MaxPrefixLetters)
        return false;
    // Digits are counted anywhere after the prefix, and other characters are not refused: "ch0003"
    // passes with 4 digits, "ch00003" fails with 5.
    int digits = 0;
    for (; i < part.size(); ++i) {
        if (part.at(i) >= '0' && part.at(i) <= '9')
            ++digits;
    }
    return digits <= MaxDigits;
}

} // namespace

// InvalidComponent with zero numbers; its stale text makes toByteArray return an empty array.
InternalId::InternalId() = default;

InternalId::InternalId(quint16 serialHigh, quint32 serialLow)
    : InternalId(serialHigh, serialLow, Device, 0, 0, 0)
{ }

InternalId::InternalId(quint16 serialHigh, quint32 serialLow, quint8 componentType, quint8 channel,
    quint8 subIndex, qint32 mode)
    : m_serialHigh(serialHigh)
    , m_serialLow(serialLow)
    , m_componentType(componentType)
    , m_channel(channel)
    , m_subIndex(subIndex)
    , m_mode(mode)
{ }

InternalId::InternalId(const QByteArray &text)
{
    m_mode = 0;
    // Short text keeps the default fields, so the identifier stays InvalidComponent.
    if (text.size() < SerialDigits) {
        CDEBUG_AT(Error, 338) << "Tried to construct an InternalId from to small string: " << text;
    } else {
        // The serial comes from the first 12 characters, whatever follows: "ABCDEF012345" gives
        // high 0xABCD and low 0xEF012345, and unreadable hex gives 0.
        m_serialHigh = quint16(text.mid(0, 4).toUInt(nullptr, 16));
        m_serialLow = text.mid(4, 8).toUInt(nullptr, 16);
        const QList<QByteArray> parts = text.split('/');
        // Four or more parts set no type, so the default InvalidComponent remains while the serial
        // is kept.
        if (parts.size() == 1) {
            m_componentType = Device;
        } else if (parts.size() == 2) {
            // There is no rule for "dic": every second part that is not a channel is a Pm.
            m_componentType = parts.at(1).startsWith("ch") ? Channel : Pm;
            // The number follows the two-letter prefix: "ch0003" gives 3.
            m_channel = lowByteOfHex(parts.at(1).mid(2, 4));
        } else if (parts.size() == 3) {
            const QByteArray &component = parts.at(2);
            // Three-letter prefixes move the number one place on: "idp0010" reads "0010", giving
            // sub-index 16.
            int numberAt = 2;
            if (component.startsWith("idp")) {
                m_componentType = ChannelIdp;
                numberAt = 3;
            } else if (component.startsWith("odp")) {
                m_componentType = ChannelOdp;
                numberAt = 3;
            } else if (component.startsWith("pm")) {
                m_componentType = ChannelPm;
            } else if (component.startsWith("sc")) {
                m_componentType = ChannelSc;
            } else if (component.startsWith("fn")) {
                m_componentType = ChannelFn;
            } else {
                // The type stays InvalidComponent, but the channel and sub-index below are still
                // read.
                CDEBUG_AT(Error, 395) << "unknown component type" << text;
            }
            m_channel = lowByteOfHex(parts.at(1).mid(2, 4));
            m_subIndex = lowByteOfHex(component.mid(numberAt, 4));
        }
    }
    // The text form of a parsed identifier is its input, whatever the fields became.
    m_text = text;
    m_textStale = false;
}

// Delegating to the field constructor leaves the text stale, so a copy of a parsed identifier
// rebuilds its text from the fields, and that text can differ from the parsed input.
InternalId::InternalId(const InternalId &other)
    : InternalId(other.m_serialHigh, other.m_serialLow, other.m_componentType, other.m_channel,
        other.m_subIndex, other.m_mode)
{ }

InternalId &InternalId::operator=(const InternalId &other)
{
    if (this != &other) {
        m_serialHigh = other.m_serialHigh;
        m_serialLow = other.m_serialLow;
        m_componentType = other.m_componentType;
        m_channel = other.m_channel;
        m_subIndex = other.m_subIndex;
        m_mode = other.m_mode;
        // Dropping the cached text keeps the target from showing the text of its previous value.
        m_text.clear();
        m_textStale = true;
    }
    return *this;
}

InternalId InternalId::makeChannel(quint16 serialHigh, quint32 serialLow, quint8 channel)
{
    return InternalId(serialHigh, serialLow, Channel, channel, 0, 0);
}

InternalId InternalId::makePm(quint16 serialHigh, quint32 serialLow, quint8 number)
{
    return InternalId(serialHigh, serialLow, Pm, number, 0, 0);
}

InternalId InternalId::makeChannelPm(
    quint16 serialHigh, quint32 serialLow, quint8 channel, quint8 subIndex)
{
    return InternalId(serialHigh, serialLow, ChannelPm, channel, subIndex, 0);
}

InternalId InternalId::makeChannelIdp(
    quint16 serialHigh, quint32 serialLow, quint8 channel, quint8 subIndex)
{
    return InternalId(serialHigh, serialLow, ChannelIdp, channel, subIndex, 0);
}

InternalId InternalId::makeChannelOdp(
    quint16 serialHigh, quint32 serialLow, quint8 channel, quint8 subIndex)
{
    return InternalId(serialHigh, serialLow, ChannelOdp, channel, subIndex, 0);
}

InternalId InternalId::makeChannelPm(const InternalId &channelId, quint8 subIndex)
{
    return makeChannelPm(
        channelId.m_serialHigh, channelId.m_serialLow, channelId.m_channel, subIndex);
}

InternalId InternalId::makeChannelIdp(const InternalId &channelId, quint8 subIndex)
{
    return makeChannelIdp(
        channelId.m_serialHigh, channelId.m_serialLow, channelId.m_channel, subIndex);
}

InternalId InternalId::makeChannelOdp(const InternalId &channelId, quint8 subIndex)
{
    return makeChannelOdp(
        channelId.m_serialHigh, channelId.m_serialLow, channelId.m_channel, subIndex);
}

InternalId InternalId::makeChannel(const InternalId &id, quint8 channel)
{
    // A device's sub-index is forced to 0; any other kind passes its own on.
    const quint8 subIndex = id.m_componentType == Device ? 0 : id.m_subIndex;
    return InternalId(id.m_serialHigh, id.m_serialLow, Channel, channel, subIndex, id.m_mode);
}

InternalId InternalId::makeChannelPm(const InternalId &id, quint8 channel, quint8 subIndex)
{
    return InternalId(id.m_serialHigh, id.m_serialLow, ChannelPm, channel, subIndex, id.m_mode);
}

InternalId InternalId::makeChannelIdp(const InternalId &id, quint8 channel, quint8 subIndex)
{
    return InternalId(id.m_serialHigh, id.m_serialLow, ChannelIdp, channel, subIndex, id.m_mode);
}

InternalId InternalId::makeChannelOdp(const InternalId &id, quint8 channel, quint8 subIndex)
{
    return InternalId(id.m_serialHigh, id.m_serialLow, ChannelOdp, channel, subIndex, id.m_mode);
}

// Masked, the low part becomes eight X: high 0xABCD gives "ABCDXXXXXXXX".
QByteArray InternalId::serialText(bool masked) const
{
    QByteArray text = QByteArray::number(m_serialHigh, 16).toUpper().rightJustified(4, '0');
    if (masked)
        text += "XXXXXXXX";
    else
        text += QByteArray::number(m_serialLow, 16).toUpper().rightJustified(8, '0');
    return text;
}

// Built on the first call after the text went stale, then served from the mutable cache. For
// example, ChannelIdp with serial ABCD/EF012345, channel 3 and sub-index 16 gives
// "ABCDEF012345/ch0003/idp0010".
QByteArray InternalId::toByteArray() const
{
    if (!m_textStale)
        return m_text;
    m_textStale = false;
    if (m_componentType == InvalidComponent) {
        m_text = QByteArray();
        return m_text;
    }
    QByteArray text = serialText(m_mode == MaskedSerialMode);
    switch (m_componentType) {
    case Device:
        break;
    case Channel:
        text += "/ch" + hex4(m_channel);
        break;
    case Pm:
        text += "/pm" + hex4(m_channel);
        break;
    case ChannelPm:
        text += "/ch" + hex4(m_channel) + "/pm" + hex4(m_subIndex);
        break;
    case ChannelIdp:
        text += "/ch" + hex4(m_channel) + "/idp" + hex4(m_subIndex);
        break;
    case ChannelOdp:
        text += "/ch" + hex4(m_channel) + "/odp" + hex4(m_subIndex);
        break;
    case ChannelSc:
        text += "/ch" + hex4(m_channel) + "/sc" + hex4(m_subIndex);
        break;
    case ChannelFn:
        text += "/ch" + hex4(m_channel) + "/fn" + hex4(m_subIndex);
        break;
    case Dic:
        text += "/dic" + hex4(m_channel);
        break;
    // A type without a name (such as 9) logs and leaves the serial alone as the text.
    default:
        CDEBUG_AT(Error, 480) << "unknown component type" << int(m_componentType);
        break;
    }
    m_text = text;
    return m_text;
}

// Only the last path element, except that a device gives its whole text; Dic and types without a
// name give an empty array.
QByteArray InternalId::componentText() const
{
    switch (m_componentType) {
    case Device:
        return toByteArray();
    case Channel:
        return "ch" + hex4(m_channel);
    case Pm:
        return "pm" + hex4(m_channel);
    case ChannelPm:
        return "pm" + hex4(m_subIndex);
    case ChannelIdp:
        return "idp" + hex4(m_subIndex);
    case ChannelOdp:
        return "odp" + hex4(m_subIndex);
    case ChannelSc:
        return "sc" + hex4(m_subIndex);
    case ChannelFn:
        return "fn" + hex4(m_subIndex);
    default:
        return QByteArray();
    }
}

QByteArray InternalId::deviceText() const
{
    // Only types 1 to 8 carry a device text, and it is never masked, even in MaskedSerialMode.
    if (m_componentType < FirstSerialKind || m_componentType > LastSerialKind)
        return QByteArray();
    return serialText(false);
}

// Any valid non-device kind, Pm and Dic included, yields a channel with the same channel field.
// The assignment marks the target's text stale, so the changed fields show in its text.
bool InternalId::toChannelId(InternalId &channelId) const
{
    if (m_componentType == Device || m_componentType == InvalidComponent)
        return false;
    channelId = *this;
    channelId.m_componentType = Channel;
    channelId.m_subIndex = 0;
    return true;
}

bool InternalId::toDeviceId(InternalId &deviceId) const
{
    if (m_componentType == InvalidComponent)
        return false;
    // Serial and mode are kept; the channel and sub-index are cleared.
    deviceId = *this;
    deviceId.m_componentType = Device;
    deviceId.m_channel = 0;
    deviceId.m_subIndex = 0;
    return true;
}

// True when this identifier equals other or lies below it, with serial and mode equal. For
// example, ch3/idp16 belongs to its device and to ch3, but ch3 does not belong to ch3/idp16.
bool InternalId::belongsTo(const InternalId &other) const
{
    if (m_serialHigh != other.m_serialHigh || m_serialLow != other.m_serialLow
        || m_mode != other.m_mode)
        return false;
    if (other.m_componentType == Device)
        return true;
    if (m_componentType == Device)
        return false;
    if (m_channel != other.m_channel)
        return false;
    if (other.m_componentType == Channel)
        return true;
    if (m_componentType == Channel)
        return false;
    // Below channel level, both the kind and the sub-index must match.
    return m_componentType == other.m_componentType && m_subIndex == other.m_subIndex;
}

// Checks only the shape: a serial of exactly 12 upper-case hexadecimal digits, then any number of
// parts that pass isValidComponentPart. Lower-case serial digits are refused.
bool InternalId::isValidText(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    const QList<QByteArray> parts = text.split('/');
    const QByteArray &serial = parts.first();
    if (serial.size() != SerialDigits)
        return false;
    for (char c : serial) {
        if (!isUpperHexDigit(c))
            return false;
    }
    for (int i = 1; i < parts.size(); ++i) {
        if (!isValidComponentPart(parts.at(i)))
            return false;
    }
    return true;
}

// data must hold WireSize bytes: the type at 0, the high serial at 1 and 2, the low serial at 3 to
// 6, the channel at 7 and the sub-index at 8.
void InternalId::toWire(char *data) const
{
    data[0] = char(m_componentType);
    qToLittleEndian(m_serialHigh, data + 1);
    qToLittleEndian(m_serialLow, data + 3);
    data[7] = char(m_channel);
    data[8] = char(m_subIndex);
}

InternalId InternalId::fromWire(const char *data)
{
    return InternalId(qFromLittleEndian<quint16>(data + 1), qFromLittleEndian<quint32>(data + 3),
        quint8(data[0]), quint8(data[7]), quint8(data[8]), 0);
}

// The cached text is not compared, so a parsed identifier equals a built one with the same fields.
bool InternalId::operator==(const InternalId &other) const
{
    return m_serialLow == other.m_serialLow && m_serialHigh == other.m_serialHigh
        && m_componentType == other.m_componentType && m_channel == other.m_channel
        && m_subIndex == other.m_subIndex && m_mode == other.m_mode;
}

// The low serial is compared before the high serial, so identifiers sort by their low part first.
bool InternalId::operator<(const InternalId &other) const
{
    return std::tie(m_serialLow, m_serialHigh, m_componentType, m_channel, m_subIndex, m_mode)
        < std::tie(other.m_serialLow, other.m_serialHigh, other.m_componentType, other.m_channel,
            other.m_subIndex, other.m_mode);
}

size_t qHash(const InternalId &id, size_t seed)
{
    // The channel goes into bits 16 to 23 and the sub-index into bits 24 to 31. The high serial,
    // the type and the mode are left out, so identifiers differing only there hash alike, and
    // equality still tells them apart.
    const quint32 numbers = (quint32(id.subIndex()) << 24) | (quint32(id.channel()) << 16);
    return size_t(id.serialLow() ^ numbers) ^ seed;
}

QDataStream &operator<<(QDataStream &stream, const InternalId &id)
{
    stream << id.serialHigh() << id.serialLow() << id.componentType() << id.channel()
           << id.subIndex() << quint8(id.mode());
    return stream;
}

QDataStream &operator>>(QDataStream &stream, InternalId &id)
{
    quint8 mode = 0;
    // Reads straight into the fields as a friend, with the same order and sizes that operator<<
    // writes.
    stream >> id.m_serialHigh >> id.m_serialLow >> id.m_componentType >> id.m_channel
        >> id.m_subIndex >> mode;
    // The mode comes back as an unsigned byte, so only 0 to 255 are restored.
    id.m_mode = mode;
    // The fields changed under any cached text, so it must be rebuilt.
    id.m_textStale = true;
    return stream;
}
