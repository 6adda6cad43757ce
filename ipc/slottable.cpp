#include "ipc/slottable.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>

namespace {

// Bits of one tag in a key: tags run up to 17.
constexpr int TagBits = 5;
static_assert(LastValueType < (1 << TagBits) && MaxCallValues * TagBits <= 64);

} // namespace

CallableSlot SlotTable::find(const QByteArray &name, const SocketArgument *values, int count)
{
    quint64 tags = 0;
    for (int i = 0; i < count && i < MaxCallValues; ++i)
        tags = tags << TagBits | quint64(values[i].type());
    const Key key { name, tags };
    const auto known = m_slots.constFind(key);
    if (known != m_slots.cend())
        return *known;

    CallableSlot slot;
    slot.name = name;
    slot.signature = buildSignature(name, values, count);
    const int index
        = count <= MaxCallValues ? m_meta->indexOfMethod(slot.signature.constData()) : -1;
    if (index < 0 || !isRemotelyCallable(index))
        return slot;
    slot.index = index;
    // A return type without a tag (void among them) still runs the slot; its result is
    // dropped and the reply carries no value.
    SocketArgument holder;
    holder.setTypeFromName(m_meta->method(index).typeName());
    slot.returnType = holder.type();
    m_slots.insert(key, slot);
    return slot;
}

bool SlotTable::isRemotelyCallable(int methodIndex) const
{
    // The service's public slots only: not its signals, not the framework's own protected
    // slots, and not QObject's deleteLater(), which would let any client destroy the service.
    const QMetaMethod method = m_meta->method(methodIndex);
    return method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Public
        && methodIndex >= QObject::staticMetaObject.methodCount();
}

bool SlotTable::invoke(
    QObject *object, const CallableSlot &slot, SocketArgument *values, SocketArgument &result)
{
    // What a direct connection hands the slot: the return value's storage first, then each
    // argument's. The index came from the signature that the values' types spell, so they fit
    // the slot's parameters; a missing value (and a return type without a tag) is null.
    result.setType(slot.returnType);
    void *arguments[1 + MaxCallValues];
    arguments[0] = result.data();
    for (int i = 0; i < MaxCallValues; ++i)
        arguments[1 + i] = values[i].data();
    // The meta-object hands back a negative index once some class of the object took the call.
    return QMetaObject::metacall(object, QMetaObject::InvokeMetaMethod, slot.index, arguments) < 0;
}
