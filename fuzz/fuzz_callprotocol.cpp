// Feeds arbitrary bytes to both receive state machines of the call protocol and to the value
// decoder. Checked on every input:
// - a parse of the bytes cut into reads at input-chosen points finds exactly what a parse of
//   the whole bytes finds (events, log line count, final state), having looked at each byte of
//   names and values as often as the whole parse (never again on a later read);
// - every call and signal found, written again and parsed again, is written the same way;
// - a decoded value, encoded and decoded again, encodes the same way, no prefix of that
//   encoding decodes, and fed in pieces it decodes to the same value, each byte looked at once.
#include "callwire/callprotocol.h"
#include "callwire/messageparser.h"
#include "callwire/socketargumentcodec.h"
#include "logging/logging.h"

#include <QByteArrayList>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

int g_logLines = 0;

void countLine(int, const char *)
{
    ++g_logLines;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

QByteArray encodedValues(const SocketArgument *values, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        appendValue(bytes, values[i]);
    return bytes;
}

struct Recorder : ServiceMessageHandler, ClientMessageHandler
{
    QByteArrayList events;
    // Each call and signal found, written again as a message.
    QByteArrayList rewritten;

    void callNameParsed() override { events << "timer"; }
    void callReceived(const ReceivedCall &call) override
    {
        events << "call " + call.signature() + " " + QByteArray::number(call.callId)
                + QByteArray::number(call.replyWanted) + QByteArray::number(call.priority) + " "
                + encodedValues(call.values, call.count).toHex();
        MessageBuffer sink;
        check(writeCallMessage(sink, call.replyWanted ? CallWithReply : CallWithoutReply,
            call.callId, call.name, call.values, call.count));
        rewritten << sink.bytes;
    }
    void clientNameReceived(const QByteArray &name) override { events << "client " + name; }
    void returnValueReceived(quint16 callId, const SocketArgument &value, ReturnPath path) override
    {
        events << "return " + QByteArray::number(callId) + " " + QByteArray::number(int(path)) + " "
                + encodedValues(&value, 1).toHex();
    }
    void signalReceived(
        const QByteArray &signature, const SocketArgument *values, int count) override
    {
        events << "signal " + signature + " " + encodedValues(values, count).toHex();
        // The name is the signature up to its parameter list.
        rewritten << signalEmissionMessage(
            signature.left(signature.lastIndexOf('(')), values, count);
    }
};

struct Outcome
{
    Recorder recorder;
    int logLines = 0;
    int state = 0;
    qint64 examined = 0;
    QByteArray clientName;
    QList<QByteArray> subscriptions;
};

// Cut points come from the first input byte, so the fuzzer explores them too.
QByteArrayList cut(const QByteArray &stream, quint8 seed)
{
    QByteArrayList chunks;
    quint32 state = seed * 2654435761u + 1;
    // Reads of up to 17 bytes cut small inputs everywhere; long inputs, there to pass the size
    // limits, get proportionally longer reads, which still cut their fields, so that they do
    // not slow the fuzzer down to a crawl.
    const int maxChunk = (1 + seed % 17) * (1 + int(stream.size()) / 4096);
    for (int at = 0; at < stream.size();) {
        state = state * 1103515245u + 12345u;
        const int size = 1 + int((state >> 16) % quint32(maxChunk));
        chunks << stream.mid(at, size);
        at += size;
    }
    return chunks;
}

Outcome parse(const QByteArrayList &chunks, bool service)
{
    Outcome outcome;
    ReceiveState state;
    g_logLines = 0;
    for (const QByteArray &chunk : chunks) {
        if (service)
            parseServiceMessages(state, chunk, outcome.recorder);
        else
            parseClientMessages(state, chunk, outcome.recorder);
    }
    outcome.logLines = g_logLines;
    outcome.state = state.state;
    outcome.examined = state.progress.examined;
    outcome.clientName = state.clientName;
    outcome.subscriptions = state.subscriptions.values();
    std::sort(outcome.subscriptions.begin(), outcome.subscriptions.end());
    return outcome;
}

void checkStateMachine(const QByteArray &stream, quint8 seed, bool service)
{
    const Outcome whole = parse(QByteArrayList { stream }, service);
    const Outcome pieces = parse(cut(stream, seed), service);
    check(whole.recorder.events == pieces.recorder.events);
    check(whole.logLines == pieces.logLines);
    check(whole.state == pieces.state);
    check(whole.examined == pieces.examined);
    check(whole.clientName == pieces.clientName);
    check(whole.subscriptions == pieces.subscriptions);

    for (const QByteArray &message : whole.recorder.rewritten) {
        const Outcome again = parse(QByteArrayList { message }, service);
        check(again.recorder.rewritten.size() == 1);
        check(again.recorder.rewritten.first() == message);
    }
}

void checkValueDecoder(const QByteArray &stream, quint8 seed)
{
    int position = 0;
    qint8 tag = 0;
    if (readValueType(stream.constData(), int(stream.size()), position, tag) != Decoded)
        return;
    SocketArgument value;
    if (readValue(stream.constData(), int(stream.size()), position, tag, value) != Decoded)
        return;
    check(position <= stream.size());

    QByteArray first;
    appendValue(first, value);
    position = 0;
    SocketArgument again;
    check(readValueType(first.constData(), int(first.size()), position, tag) == Decoded);
    check(readValue(first.constData(), int(first.size()), position, tag, again) == Decoded);
    check(position == first.size());
    QByteArray second;
    appendValue(second, again);
    check(first == second);

    // The body must not decode from fewer bytes; a few cut points keep this cheap.
    for (int cutAt : { 1, int(first.size()) / 2, int(first.size()) - 1 }) {
        if (cutAt < 1 || cutAt >= first.size())
            continue;
        position = 1;
        SocketArgument partial;
        check(readValue(first.constData(), cutAt, position, tag, partial) == NeedMoreData);
        check(position == 1);
    }

    // In pieces, resuming where each read stopped.
    DecodeProgress progress;
    SocketArgument resumed;
    const int step = 1 + seed % 17;
    position = 1;
    DecodeStatus status = NeedMoreData;
    for (int length = 1; status == NeedMoreData; length += step) {
        status = readValue(first.constData(), qMin(length, int(first.size())), position, tag,
            resumed, MaxValueBytes, progress);
        if (length >= first.size())
            break;
    }
    check(status == Decoded);
    check(position == first.size());
    check(progress.examined == first.size() - 1);
    QByteArray third;
    appendValue(third, resumed);
    check(third == first);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        setLogSink(countLine);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    const quint8 seed = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    checkStateMachine(stream, seed, true);
    checkStateMachine(stream, seed, false);
    checkValueDecoder(stream, seed);
    return 0;
}
