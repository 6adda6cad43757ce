#ifndef IPC_SLOTTABLE_H
#define IPC_SLOTTABLE_H

#include "callwire/callprotocol.h"
#include "callwire/socketargument.h"

#include <QByteArray>
#include <QHash>

class QMetaObject;
class QObject;

// A slot that a client may call, as a call found it: its index in the service's meta-object
// and the type of the value its reply carries. The name and signature are the call's, for the
// log lines about it.
struct CallableSlot
{
    // -1: the service has no public slot of that signature.
    int index = -1;
    // Invalid for a void slot and for a return type that has no tag.
    ValueType returnType = Invalid;
    QByteArray name;
    QByteArray signature;
};

// The remotely callable slots of one service, each looked up in the meta-object once per name
// and value types and then found by them: the meta-object's own look-up compares the
// signature's text with every method's, and a call would have to spell its signature out first.
// Only slots that exist are kept, so a client that calls names at random cannot grow the table.
class SlotTable
{
public:
    // meta is the service's own meta-object (its subclass's), which knows every slot it has.
    explicit SlotTable(const QMetaObject *meta)
        : m_meta(meta)
    { }

    // values are the call's, count of them, all valid.
    CallableSlot find(const QByteArray &name, const SocketArgument *values, int count);
    // Calls the slot on object directly, as a direct connection would: values are its
    // arguments, result gets the return value (of the slot's return type). False if the
    // meta-object did not take the call.
    static bool invoke(
        QObject *object, const CallableSlot &slot, SocketArgument *values, SocketArgument &result);

private:
    struct Key
    {
        QByteArray name;
        // The values' tags, five bits each; a call has at most ten, none of them 0.
        quint64 tags;
        bool operator==(const Key &other) const { return tags == other.tags && name == other.name; }
    };
    friend size_t qHash(const Key &key, size_t seed)
    {
        return qHashMulti(seed, key.name, key.tags);
    }

    bool isRemotelyCallable(int methodIndex) const;

    const QMetaObject *m_meta;
    QHash<Key, CallableSlot> m_slots;
};

#endif
