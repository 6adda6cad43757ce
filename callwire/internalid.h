#ifndef CALLWIRE_INTERNALID_H
#define CALLWIRE_INTERNALID_H

#include <QByteArray>
#include <QDataStream>
#include <QtGlobal>

// Names a device (by its 12-digit hexadecimal serial) or a component below it, for example
// ABCDEF012345/ch0003/idp0010.
class InternalId
{
public:
    // The numbers travel on the wire; values without a name (0, 9, 11 to 254) can still
    // arrive through the binary and data-stream forms.
    enum ComponentType : quint8 {
        Device = 1,
        Channel = 2,
        Pm = 3,
        ChannelPm = 4,
        ChannelIdp = 5,
        ChannelOdp = 6,
        ChannelSc = 7,
        ChannelFn = 8,
        Dic = 10,
        InvalidComponent = 255
    };

    // Only the data-stream form carries another mode; this one hides the serial in the text.
    static constexpr qint32 MaskedSerialMode = 2;
    // Size of the binary form inside a call-framework value.
    static constexpr int WireSize = 9;

    InternalId();
    // A device.
    InternalId(quint16 serialHigh, quint32 serialLow);
    // Parses the text form. Never fails: bad text gives InvalidComponent or zero numbers, and
    // the text form stays the input verbatim.
    explicit InternalId(const QByteArray &text);
    // A copy computes its text form anew from the fields.
    InternalId(const InternalId &other);
    InternalId &operator=(const InternalId &other);

    static InternalId makeChannel(quint16 serialHigh, quint32 serialLow, quint8 channel);
    // Pm keeps its own number in the channel field.
    static InternalId makePm(quint16 serialHigh, quint32 serialLow, quint8 number);
    static InternalId makeChannelPm(
        quint16 serialHigh, quint32 serialLow, quint8 channel, quint8 subIndex);
    static InternalId makeChannelIdp(
        quint16 serialHigh, quint32 serialLow, quint8 channel, quint8 subIndex);
    static InternalId makeChannelOdp(
        quint16 serialHigh, quint32 serialLow, quint8 channel, quint8 subIndex);

    // Below a channel identifier: its serial and channel, mode 0.
    static InternalId makeChannelPm(const InternalId &channelId, quint8 subIndex);
    static InternalId makeChannelIdp(const InternalId &channelId, quint8 subIndex);
    static InternalId makeChannelOdp(const InternalId &channelId, quint8 subIndex);

    // From any identifier: these keep its serial and its mode. The channel form also keeps the
    // sub-index, except that of a device.
    static InternalId makeChannel(const InternalId &id, quint8 channel);
    static InternalId makeChannelPm(const InternalId &id, quint8 channel, quint8 subIndex);
    static InternalId makeChannelIdp(const InternalId &id, quint8 channel, quint8 subIndex);
    static InternalId makeChannelOdp(const InternalId &id, quint8 channel, quint8 subIndex);

    quint16 serialHigh() const { return m_serialHigh; }
    quint32 serialLow() const { return m_serialLow; }
    quint8 componentType() const { return m_componentType; }
    quint8 channel() const { return m_channel; }
    quint8 subIndex() const { return m_subIndex; }
    qint32 mode() const { return m_mode; }

    QByteArray toByteArray() const;
    QByteArray componentText() const;
    QByteArray deviceText() const;
    bool toChannelId(InternalId &channelId) const;
    bool toDeviceId(InternalId &deviceId) const;
    bool belongsTo(const InternalId &other) const;

    static bool isValidText(const QByteArray &text);

    // The binary form of a call-framework value: kind, serialHigh, serialLow (little-endian),
    // channel, sub-index. The mode is not carried; a decoded identifier has mode 0.
    void toWire(char *data) const;
    static InternalId fromWire(const char *data);

    bool operator==(const InternalId &other) const;
    bool operator!=(const InternalId &other) const { return !(*this == other); }
    bool operator<(const InternalId &other) const;
    bool operator>(const InternalId &other) const { return other < *this; }

private:
    InternalId(quint16 serialHigh, quint32 serialLow, quint8 componentType, quint8 channel,
        quint8 subIndex, qint32 mode);

    QByteArray serialText(bool masked) const;

    quint16 m_serialHigh = 0;
    quint32 m_serialLow = 0;
    quint8 m_componentType = InvalidComponent;
    quint8 m_channel = 0;
    quint8 m_subIndex = 0;
    qint32 m_mode = 0;
    mutable QByteArray m_text;
    mutable bool m_textStale = true;

    friend QDataStream &operator>>(QDataStream &stream, InternalId &id);
};

size_t qHash(const InternalId &id, size_t seed = 0);

QDataStream &operator<<(QDataStream &stream, const InternalId &id);
QDataStream &operator>>(QDataStream &stream, InternalId &id);

#endif
