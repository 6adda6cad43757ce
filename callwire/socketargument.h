#ifndef CALLWIRE_SOCKETARGUMENT_H
#define CALLWIRE_SOCKETARGUMENT_H

#include "callwire/internalid.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <utility>
#include <variant>

// The tag values are the wire format, shared with every peer service.
enum ValueType : qint32 {
    Invalid = 0,
    String16 = 1,
    String8 = 2,
    Int8 = 3,
    Int16 = 4,
    Int32 = 5,
    Int64 = 6,
    UInt8 = 7,
    UInt16 = 8,
    UInt32 = 9,
    UInt64 = 10,
    Bool = 11,
    IntList = 12,
    StringList = 13,
    InternalIdValue = 14,
    Double = 15,
    StringMap = 16,
    VariantMap = 17
};

constexpr int LastValueType = VariantMap;

using StringMapPayload = QMap<QString, QString>;

// One argument, return value or signal argument of the call framework: a tag and a payload of
// the type the tag names.
class SocketArgument
{
public:
    SocketArgument() = default;
    SocketArgument(const QString &value);
    SocketArgument(const QByteArray &value);
    SocketArgument(const char *text);
    SocketArgument(qint8 value);
    SocketArgument(quint8 value);
    SocketArgument(short value);
    SocketArgument(ushort value);
    SocketArgument(int value);
    SocketArgument(uint value);
    SocketArgument(qint64 value);
    SocketArgument(quint64 value);
    SocketArgument(bool value);
    SocketArgument(const QList<int> &value);
    SocketArgument(const QStringList &value);
    SocketArgument(const InternalId &value);
    SocketArgument(double value);
    SocketArgument(const StringMapPayload &value);
    SocketArgument(const QVariantMap &value);

    void clear();
    ValueType type() const { return ValueType(m_payload.index()); }
    bool isValid() const { return type() != Invalid; }

    // On another tag these log an Error line and return the default; the value is unchanged.
    qint8 toInt8() const;
    quint8 toUInt8() const;
    qint16 toInt16() const;
    quint16 toUInt16() const;
    qint32 toInt32() const;
    quint32 toUInt32() const;
    qint64 toInt64() const;
    quint64 toUInt64() const;
    bool toBool() const;
    const char *string8Data() const;
    const QString &toString16() const;
    const QByteArray &toString8() const;
    const InternalId &toInternalId() const;
    double toDouble() const;
    // Callers test type() first; on another tag these log and return a shared empty container
    // rather than read a payload that is not theirs.
    const QList<int> &toIntList() const;
    const QStringList &toStringList() const;
    const StringMapPayload &toStringMap() const;
    const QVariantMap &toVariantMap() const;

    int size() const;
    const char *typeName() const;
    static const char *typeName(ValueType type);
    QGenericArgument genericArgument() const;
    // Storage of the payload for the meta-object system; null for an invalid value.
    void *data();
    const void *constData() const;
    void setTypeFromName(const char *name);
    // The empty payload of the tag (0, an empty string, a default identifier); Invalid clears.
    void setType(ValueType type);
    QVariant toVariant() const;
    QString toDebugString() const;

private:
    // Alternative i holds the payload of tag i, so the tag is the index and no tag outside
    // 0 to 17 can exist. The payload lives inside the value: decoding into a value again
    // allocates nothing for the value itself.
    using Payload = std::variant<std::monostate, QString, QByteArray, qint8, qint16, qint32, qint64,
        quint8, quint16, quint32, quint64, bool, QList<int>, QStringList, InternalId, double,
        StringMapPayload, QVariantMap>;
    static_assert(std::variant_size_v<Payload> == LastValueType + 1);

    template <ValueType Tag> const auto *payload() const { return std::get_if<Tag>(&m_payload); }

    // Gives the payload of a runtime tag its empty value (0, empty string, default identifier).
    template <std::size_t... Tags>
    static void emplaceEmpty(Payload &payload, int tag, std::index_sequence<Tags...>);

    Payload m_payload;
};

#endif
