#ifndef TESTS_CLOUDCTRL_BUDGET_INPUTS_H
#define TESTS_CLOUDCTRL_BUDGET_INPUTS_H

// The inputs of the memory budget run: what the cloud connector and the backend's clients may
// send cloudctrl within every limit it has, shaped to cost it as much memory per byte as each
// kind of input can. Each fills its size from a few bytes below it up to it, never beyond.
#include <QByteArray>
#include <QtGlobal>

namespace budget {

constexpr qint64 MiB = 1024 * 1024;

// The nesting of one element of the deep-object payload: with the command object and the
// payload array around it, this reaches the JSON parser's depth limit of 512 exactly.
constexpr int DeepObjectNesting = 510;

enum class FrameShape {
    // [0,0,...]: the most values per byte.
    Zeros,
    // [[0,0],...]: an array node per five bytes on top.
    Pairs,
    // [{"a":{"a":...{}}},...]: objects and keys as deep as the parser takes them.
    DeepObjects,
    // "xxx...": one string of the whole size.
    String,
    // {"0a1B":0,...}: distinct four-byte keys in no order, for the key sort of a big object.
    DistinctKeys
};

// A ping command, {"id":ID,"type":"ping","payload":PAYLOAD}, of at most `bytes` bytes. The
// service answers it like any ping once it has parsed and queued it.
QByteArray pingFrame(int id, FrameShape shape, qint64 bytes);
// A ping without a payload, for checking that the service still answers.
QByteArray pingCommand(int id);
// A save command whose path, one long segment inside `folder`, fills it to at most `bytes`:
// the service passes the path on to the database service as one call value.
QByteArray saveFrame(int id, const QByteArray &folder, qint64 bytes);

enum class ValueShape {
    String8,
    // One-byte strings: a list element per five bytes.
    StringList,
    // Distinct four-byte keys with one-byte values: a map entry per thirteen bytes.
    StringMap
};

// The method that the calls of callMessage() name: cloudctrl's run stage slot, which takes
// none of these values, so a call that is read whole gets a failure reply.
constexpr const char *CalledMethod = "run";

// A call with reply of CalledMethod with one value of the shape, at most `bytes` bytes on the
// wire from the marker on.
QByteArray callMessage(quint16 callId, ValueShape shape, qint64 bytes);
// A signal subscription whose signature fills the message to at most `bytes` bytes.
QByteArray subscriptionMessage(qint64 bytes);

// The four-byte key of entry `index` in a scrambled order, distinct for each index below
// KeySpace.
constexpr qint64 KeySpace = qint64(62) * 62 * 62 * 62;
void appendScrambledKey(QByteArray &out, qint64 index);

} // namespace budget

#endif
