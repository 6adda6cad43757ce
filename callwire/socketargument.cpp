/*
 * Implements SocketArgument, a tagged value held in a std::variant whose alternative index is the
 * wire tag. Constructors pick the alternative by tag, and the typed accessors read it back or log
 * and hand out a default. setType, setTypeFromName and emplaceEmpty turn a tag or a type name into
 * an empty payload, which a decoder or the meta-object system then fills through data(). The Names
 * table ties each tag to its slot-signature spelling and to its QGenericArgument name, so
 * typeName, setTypeFromName and genericArgument all rely on its rows following ValueType's order.
 * toVariant and toDebugString convert values for other code and for logs.
 */
#include "callwire/socketargument.h"

#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <cstring>

namespace {

struct TypeNames
{
    // Spelled as the meta-object system normalizes signatures: slots are found by these.
    const char *signature;
    // The names placed in QGenericArgument when a slot is invoked.
    const char *generic;
};

// Index = tag. The map's three spellings differ on purpose; peers rely on each.
constexpr TypeNames Names[] = {
    { "", nullptr },
    { "QString", "QString" },
    { "QByteArray", "QByteArray" },
    { "char", "qint8" },
    { "short", "qint16" },
    { "int", "int" },
    { "qlonglong", "qint64" },
    { "uchar", "quint8" },
    { "ushort", "quint16" },
    { "uint", "uint" },
    { "qulonglong", "quint64" },
    { "bool", "bool" },
    { "QList<int>", "QList<int>" },
    { "QStringList", "QStringList" },
    { "InternalId", "InternalId" },
    { "double", "double" },
    { "QMap<QString,QString>", "<QMap<QString, QString>>" },
    { "QVariantMap", "QVariantMap" },
};
// Fails the build if ValueType gains a tag without a row here, since genericArgument indexes Names
// by the tag without a range check.
static_assert(sizeof(Names) / sizeof(Names[0]) == LastValueType + 1);

// A text dump shows a long string by its two ends only.
constexpr int MaxWholeDumpSize = 256;
// How many characters of each end a long String16 dump keeps; see toDebugString for how a string
// is judged long.
constexpr int DumpEndCharacters = 64;

} // namespace

// Each constructor selects the variant alternative by its index, which is the tag, so the stored
// tag is fixed by the overload chosen and not by which alternative could hold the value.
SocketArgument::SocketArgument(const QString &value)
    : m_payload(std::in_place_index<String16>, value)
{ }

SocketArgument::SocketArgument(const QByteArray &value)
    : m_payload(std::in_place_index<String8>, value)
{ }

// A C string becomes String8, copied into a QByteArray up to its terminating zero.
SocketArgument::SocketArgument(const char *text)
    : m_payload(std::in_place_index<String8>, QByteArray(text))
{ }

SocketArgument::SocketArgument(qint8 value)
    : m_payload(std::in_place_index<Int8>, value)
{ }

SocketArgument::SocketArgument(quint8 value)
    : m_payload(std::in_place_index<UInt8>, value)
{ }

SocketArgument::SocketArgument(short value)
    : m_payload(std::in_place_index<Int16>, value)
{ }

SocketArgument::SocketArgument(ushort value)
    : m_payload(std::in_place_index<UInt16>, value)
{ }

SocketArgument::SocketArgument(int value)
    : m_payload(std::in_place_index<Int32>, value)
{ }

SocketArgument::SocketArgument(uint value)
    : m_payload(std::in_place_index<UInt32>, value)
{ }

SocketArgument::SocketArgument(qint64 value)
    : m_payload(std::in_place_index<Int64>, value)
{ }

SocketArgument::SocketArgument(quint64 value)
    : m_payload(std::in_place_index<UInt64>, value)
{ }

SocketArgument::SocketArgument(bool value)
    : m_payload(std::in_place_index<Bool>, value)
{ }

SocketArgument::SocketArgument(const QList<int> &value)
    : m_payload(std::in_place_index<IntList>, value)
{ }

SocketArgument::SocketArgument(const QStringList &value)
    : m_payload(std::in_place_index<StringList>, value)
{ }

SocketArgument::SocketArgument(const InternalId &value)
    : m_payload(std::in_place_index<InternalIdValue>, value)
{ }

SocketArgument::SocketArgument(double value)
    : m_payload(std::in_place_index<Double>, value)
{ }

SocketArgument::SocketArgument(const StringMapPayload &value)
    : m_payload(std::in_place_index<StringMap>, value)
{ }

SocketArgument::SocketArgument(const QVariantMap &value)
    : m_payload(std::in_place_index<VariantMap>, value)
{ }

void SocketArgument::clear()
{
    // Back to monostate, index 0, so type() reports Invalid and the old payload is destroyed.
    m_payload = std::monostate();
}

// The log lines of the accessors carry fixed source lines that operators search for.
qint8 SocketArgument::toInt8() const
{
    // payload<Tag>() is get_if on the variant: a pointer only when the held alternative is that
    // tag. No conversion between numeric tags happens, so an Int16 read with toInt32 logs and
    // returns 0.
    if (const auto *value = payload<Int8>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 146)
        << "type is not int8 - returning default value type=" << int(type());
    return 0;
}

quint8 SocketArgument::toUInt8() const
{
    if (const auto *value = payload<UInt8>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 155)
        << "type is not uint8 - returning default value type=" << int(type());
    return 0;
}

qint16 SocketArgument::toInt16() const
{
    if (const auto *value = payload<Int16>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 163)
        << "type is not int16 - returning default value type=" << int(type());
    return 0;
}

quint16 SocketArgument::toUInt16() const
{
    if (const auto *value = payload<UInt16>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 171)
        << "type is not uint16 - returning default value type=" << int(type());
    return 0;
}

qint32 SocketArgument::toInt32() const
{
    if (const auto *value = payload<Int32>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 179)
        << "type is not int32 - returning default value type=" << int(type());
    return 0;
}

quint32 SocketArgument::toUInt32() const
{
    if (const auto *value = payload<UInt32>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 187)
        << "type is not uint32 - returning default value type=" << int(type());
    return 0;
}

qint64 SocketArgument::toInt64() const
{
    if (const auto *value = payload<Int64>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 195)
        << "type is not int64 - returning default value type=" << int(type());
    return 0;
}

quint64 SocketArgument::toUInt64() const
{
    if (const auto *value = payload<UInt64>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 203)
        << "type is not uint64 - returning default value type=" << int(type());
    return 0;
}

bool SocketArgument::toBool() const
{
    if (const auto *value = payload<Bool>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 211)
        << "type is not bool - returning default value type=" << int(type());
    return false;
}

const char *SocketArgument::string8Data() const
{
    if (const auto *value = payload<String8>())
        return value->constData();
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 227)
        << "type is not string8 - returning default value type=" << int(type());
    // On a mismatch this points to a static empty literal. On a match it points into the payload
    // and stays valid only while this value keeps that QByteArray unchanged.
    return "";
}

const QString &SocketArgument::toString16() const
{
    if (const auto *value = payload<String16>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 235)
        << "type is not string16 - returning default value type=" << int(type());
    // A function-local static, so the returned reference outlives the call and every mismatch
    // shares one empty object.
    static const QString empty;
    return empty;
}

const QByteArray &SocketArgument::toString8() const
{
    if (const auto *value = payload<String8>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 244)
        << "type is not string8 - returning default value type=" << int(type());
    static const QByteArray empty;
    return empty;
}

const InternalId &SocketArgument::toInternalId() const
{
    if (const auto *value = payload<InternalIdValue>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 253)
        << "type is not internalid - returning default value type=" << int(type());
    static const InternalId invalid;
    return invalid;
}

double SocketArgument::toDouble() const
{
    if (const auto *value = payload<Double>())
        return *value;
    CDEBUG_AT_LIMITED(LogKind::WrongValueType, Error, 263)
        << "type is not double - returning default value type=" << int(type());
    return 0.0;
}

const QList<int> &SocketArgument::toIntList() const
{
    if (const auto *value = payload<IntList>())
        return *value;
    // The container accessors log through CDEBUG_LIMITED, with no fixed source line, unlike the
    // scalar accessors above.
    CDEBUG_LIMITED(LogKind::WrongValueType, Error)
        << "type is not intlist - returning default value type=" << int(type());
    static const QList<int> empty;
    return empty;
}

const QStringList &SocketArgument::toStringList() const
{
    if (const auto *value = payload<StringList>())
        return *value;
    CDEBUG_LIMITED(LogKind::WrongValueType, Error)
        << "type is not stringlist - returning default value type=" << int(type());
    static const QStringList empty;
    return empty;
}

const StringMapPayload &SocketArgument::toStringMap() const
{
    if (const auto *value = payload<StringMap>())
        return *value;
    CDEBUG_LIMITED(LogKind::WrongValueType, Error)
        << "type is not stringmap - returning default value type=" << int(type());
    static const StringMapPayload empty;
    return empty;
}

const QVariantMap &SocketArgument::toVariantMap() const
{
    if (const auto *value = payload<VariantMap>())
        return *value;
    CDEBUG_LIMITED(LogKind::WrongValueType, Error)
        << "type is not variantmap - returning default value type=" << int(type());
    static const QVariantMap empty;
    return empty;
}

int SocketArgument::size() const
{
    // Units differ by tag: bytes for strings and scalars, element counts for lists and maps.
    switch (type()) {
    case String16:
        // Two bytes per character plus one more pair: "abc" gives (3 + 1) * 2 = 8.
        return (int(payload<String16>()->size()) + 1) * 2;
    case String8:
        return int(payload<String8>()->size());
    case Int8:
    case UInt8:
    case Bool:
        return 1;
    case Int16:
    case UInt16:
        return 2;
    case Int32:
    case UInt32:
        return 4;
    case Int64:
    case UInt64:
    case Double:
        return 8;
    case InternalIdValue:
        // The fixed InternalId::WireSize, whatever the identifier holds.
        return InternalId::WireSize;
    case IntList:
        return int(payload<IntList>()->size());
    case StringList:
        return int(payload<StringList>()->size());
    case StringMap:
        return int(payload<StringMap>()->size());
    case VariantMap:
        return int(payload<VariantMap>()->size());
    case Invalid:
        break;
    }
    // Invalid leaves the switch and reports 0.
    return 0;
}

const char *SocketArgument::typeName() const
{
    return typeName(type());
}

const char *SocketArgument::typeName(ValueType type)
{
    // A tag outside the table yields an empty name instead of reading past Names; tag 0 yields the
    // Invalid row's empty signature.
    if (type < Invalid || type > LastValueType)
        return "";
    return Names[type].signature;
}

QGenericArgument SocketArgument::genericArgument() const
{
    // Invalid gives a default QGenericArgument, as the Invalid row has no generic name and data()
    // has no storage to offer.
    if (type() == Invalid)
        return QGenericArgument();
    return QGenericArgument(Names[type()].generic, constData());
}

void *SocketArgument::data()
{
    if (type() == Invalid)
        return nullptr;
    // std::visit hands the held alternative to the lambda, whose address is the payload's storage;
    // monostate never reaches here because of the check above.
    return std::visit([](auto &value) -> void * { return &value; }, m_payload);
}

const void *SocketArgument::constData() const
{
    // Reuses data() by casting away const; the pointer goes back to the caller as const.
    return const_cast<SocketArgument *>(this)->data();
}

void SocketArgument::setTypeFromName(const char *name)
{
    // Cleared first, so a null, empty or unknown name leaves the value Invalid.
    m_payload = std::monostate();
    if (!name || !*name)
        return;
    // The meta-object system reports a slot's map return type without the blank.
    if (std::strcmp(name, "QMap<QString, QString>") == 0
        || std::strcmp(name, "QMap<QString,QString>") == 0) {
        // Both spellings map to StringMap, so the loop below skips that row and does not match its
        // signature a second time.
        m_payload.emplace<StringMap>();
        return;
    }
    // Starting at String16 passes over the Invalid row. The first row whose signature equals name
    // wins; for example "short" selects Int16 and "qulonglong" selects UInt64.
    for (int tag = String16; tag <= LastValueType; ++tag) {
        if (tag != StringMap && std::strcmp(name, Names[tag].signature) == 0) {
            setType(ValueType(tag));
            return;
        }
    }
}

void SocketArgument::setType(ValueType type)
{
    // Invalid and out-of-range tags both clear the value.
    if (type <= Invalid || type > LastValueType) {
        m_payload = std::monostate();
        return;
    }
    // The runtime tag becomes a compile-time variant index by trying each index from 0 to
    // LastValueType.
    emplaceEmpty(m_payload, type, std::make_index_sequence<LastValueType + 1>());
}

// The fold over || stops at the first index equal to tag and emplaces a default-constructed
// alternative there: 0, false, an empty string or container, or a default InternalId. A tag
// matching no index changes nothing.
template <std::size_t... Tags>
void SocketArgument::emplaceEmpty(Payload &payload, int tag, std::index_sequence<Tags...>)
{
    (void)((tag == int(Tags) && (payload.template emplace<Tags>(), true)) || ...);
}

QVariant SocketArgument::toVariant() const
{
    // Narrow integers widen to int and UInt32 to uint. IntList, InternalIdValue, StringMap and
    // Invalid give an invalid QVariant.
    switch (type()) {
    case String16:
        return *payload<String16>();
    case String8:
        return *payload<String8>();
    case Int8:
        return int(*payload<Int8>());
    case Int16:
        return int(*payload<Int16>());
    case Int32:
        return int(*payload<Int32>());
    case UInt8:
        return int(*payload<UInt8>());
    case UInt16:
        return int(*payload<UInt16>());
    case UInt32:
        return uint(*payload<UInt32>());
    case Int64:
        return qlonglong(*payload<Int64>());
    case UInt64:
        return qulonglong(*payload<UInt64>());
    case Bool:
        return *payload<Bool>();
    case StringList:
        return *payload<StringList>();
    case Double:
        return *payload<Double>();
    case VariantMap:
        return *payload<VariantMap>();
    case IntList:
    case InternalIdValue:
    case StringMap:
    case Invalid:
        break;
    }
    return QVariant();
}

QString SocketArgument::toDebugString() const
{
    switch (type()) {
    case String16: {
        const QString &text = *payload<String16>();
        // size() counts (n + 1) * 2 for n characters, so up to 127 characters print whole. 128
        // characters count 258 and print as the first 64, "...", then the last 64.
        if (size() <= MaxWholeDumpSize)
            return QLatin1String("QString:") + text;
        return QLatin1String("QString:") + text.left(DumpEndCharacters) + QLatin1String("...")
            + text.right(DumpEndCharacters);
    }
    case String8:
        // Bytes are shown in hex at full length, with no truncation.
        return QLatin1String("QByteArray:") + QString::fromLatin1(payload<String8>()->toHex());
    case Int8:
        return QLatin1String("char:") + QString::number(*payload<Int8>());
    case Int16:
        return QLatin1String("short:") + QString::number(*payload<Int16>());
    case Int32:
        return QLatin1String("int:") + QString::number(*payload<Int32>());
    case Int64:
        return QLatin1String("qlonglong:") + QString::number(*payload<Int64>());
    case UInt8:
        return QLatin1String("uchar:") + QString::number(*payload<UInt8>());
    case UInt16:
        return QLatin1String("ushort:") + QString::number(*payload<UInt16>());
    case UInt32:
        return QLatin1String("uint:") + QString::number(*payload<UInt32>());
    case UInt64:
        return QLatin1String("qulonglong:") + QString::number(*payload<UInt64>());
    case Bool:
        return QLatin1String(*payload<Bool>() ? "bool:true" : "bool:false");
    case IntList: {
        QString text = QLatin1String("QList<int>:");
        for (int number : *payload<IntList>())
            text += QString::number(number) + QLatin1Char(' ');
        return text;
    }
    case StringList: {
        QString text = QLatin1String("QStringList:");
        // element is a copy, so replace() escapes newlines in the dump only and leaves the payload
        // unchanged.
        for (QString element : *payload<StringList>())
            text += QLatin1Char('"') + element.replace(QLatin1Char('\n'), QLatin1String("\\n"))
                + QLatin1String("\" ");
        return text;
    }
    case InternalIdValue:
        return QLatin1String("InternalId:")
            + QString::fromLatin1(payload<InternalIdValue>()->toByteArray());
    case Double:
        // Six significant digits, so 3.14159265 prints as 3.14159.
        return QLatin1String("double:") + QString::number(*payload<Double>(), 'g', 6);
    case StringMap: {
        QString text = QLatin1String("QMap<QString, QString>:");
        const StringMapPayload &map = *payload<StringMap>();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            text += it.key() + QLatin1Char(':') + it.value() + QLatin1Char(',');
        return text;
    }
    case VariantMap: {
        QString text = QLatin1String("QVariantMap:");
        const QVariantMap &map = *payload<VariantMap>();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            text += it.key() + QLatin1Char(':') + it.value().toString() + QLatin1Char(',');
        return text;
    }
    case Invalid:
        break;
    }
    // Invalid gives a null QString.
    return QString();
}
