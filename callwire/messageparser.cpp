#include "callwire/messageparser.h"

#include "callwire/socketargumentcodec.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"

#include <QtEndian>

#include <cstring>
#include <syslog.h>
#include <utility>

namespace {

// Field readers: each consumes its whole field and returns Decoded, or leaves the position
// alone and returns NeedMoreData.

DecodeStatus findMarker(const char *data, int length, int &position)
{
    // Whatever precedes a marker is skipped silently: that is how a connection resynchronizes
    // after a broken message or a write that stopped half-way.
    while (length - position >= MarkerSize) {
        if (qFromLittleEndian<quint32>(data + position) == MessageMarker) {
            position += MarkerSize;
            return Decoded;
        }
        ++position;
    }
    return NeedMoreData;
}

DecodeStatus readByte(const char *data, int length, int &position, quint8 &byte)
{
    if (length - position < 1)
        return NeedMoreData;
    byte = quint8(data[position++]);
    return Decoded;
}

DecodeStatus readCallId(const char *data, int length, int &position, quint16 &callId)
{
    if (length - position < 2)
        return NeedMoreData;
    callId = qFromLittleEndian<quint16>(data + position);
    position += 2;
    return Decoded;
}

// The bytes already searched for the closing 0x00 are not searched again.
DecodeStatus readName(
    const char *data, int length, int &position, QByteArray &name, DecodeProgress &progress)
{
    const int window = qMin(length - position, MaxNameLength + 1);
    const int searched = int(qMin<qint64>(progress.resumeAt, window));
    const void *end = std::memchr(data + position + searched, 0, size_t(window - searched));
    if (!end) {
        progress.examined += window - searched;
        if (window <= MaxNameLength) {
            progress.resumeAt = window;
            return NeedMoreData;
        }
        SYSLOG_LIMITED(
            LogKind::BrokenMessage, LOG_USER | LOG_ERR, "name longer than %d bytes", MaxNameLength);
        progress.restart();
        name.clear();
        return Broken;
    }
    const int size = int(static_cast<const char *>(end) - (data + position));
    progress.examined += size + 1 - searched;
    progress.restart();
    name = QByteArray(data + position, size);
    position += size + 1;
    return Decoded;
}

// The dump quotes at most this much of the receive buffer and of the name (as the line shows it,
// its control bytes written as \xNN), so that the whole line stays inside the 8 KiB a syslog
// daemon takes by default: 4 KiB of hex, up to 1 KiB of name and some 100 bytes of text. Quoted
// whole, the buffer (up to the message limit) would cost hundreds of MiB of text, and a name of up
// to MaxNameLength would push the hex, which is what the dump is there for, beyond the end of what
// the daemon keeps.
constexpr qsizetype MaxDumpedBufferBytes = 2048;
constexpr qsizetype MaxDumpedNameBytes = 1024;

// Said after a field that the dump quotes only the start of.
QByteArray cutNote(qsizetype size, qsizetype shown)
{
    return size > shown ? "... (" + QByteArray::number(size) + " bytes)" : QByteArray();
}

// The parse-failure dump: enough to replay the failure from the log line alone, as long as the
// fields fit their bounds; beyond that, their start and their size.
void dumpParseFailure(const ReceiveState &state)
{
    const qsizetype nameSize = qstrnlen(state.name.constData(), state.name.size());
    qsizetype nameShown = 0;
    const QByteArray name = escapeControlBytes(
        QByteArrayView(state.name.constData(), nameSize), MaxDumpedNameBytes, &nameShown);
    const qsizetype bufferShown = qMin<qsizetype>(state.buffer.size(), MaxDumpedBufferBytes);
    QByteArray text;
    text.reserve(128 + name.size() + 2 * bufferShown);
    text += "method name:";
    text += name;
    text += cutNote(nameSize, nameShown);
    text += " so far parsed parameters:" + QByteArray::number(state.valueCount);
    text += " buffer content:";
    text += QByteArray::fromRawData(state.buffer.constData(), bufferShown).toHex();
    text += cutNote(state.buffer.size(), bufferShown);
    text += ' ';
    SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR, "%s", text.constData());
}

void abandonMessage(ReceiveState &state)
{
    dumpParseFailure(state);
    if (std::exchange(state.progress.overLimit, false))
        state.overLimit = ReceiveState::MessageSize;
    resetParse(state);
}

bool refuseMoreValues(ReceiveState &state)
{
    if (state.valueCount < MaxMessageValues)
        return false;
    SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR, "more than %d values in one message",
        MaxMessageValues);
    abandonMessage(state);
    return true;
}

int valueLimit(ReceiveState &state)
{
    state.progress.messageLimit = state.maxMessageBytes;
    return int(qMax<qint64>(0, state.maxMessageBytes - state.messageBytes));
}

// Appends the chunk and runs step until it needs more data, or until wantsMore() says no
// between two messages; see parseServiceMessages.
template <typename Step, typename WantsMore>
void runReceiveLoop(ReceiveState &state, const QByteArray &received, Step step, WantsMore wantsMore)
{
    state.buffer.append(received);
    if (state.parsing)
        return;
    state.parsing = true;
    int position = 0;
    while (position < state.buffer.size()) {
        if (state.state == FindMarker && !wantsMore())
            break;
        const int before = position;
        const int stateBefore = state.state;
        // A broken message is told in up to three lines within one step (the decoder's, the
        // parser's, the dump); they pass or are counted together.
        const LogEvent event;
        if (!step(position))
            break;
        if (stateBefore != FindMarker)
            state.messageBytes += position - before;
    }
    if (position >= state.buffer.size())
        state.buffer = QByteArray();
    else if (position > 0)
        state.buffer = state.buffer.mid(position);
    state.parsing = false;
}

// What both ends' parsers do alike: finding the marker, reading the kind, and the steps of
// the fields they share. A step returns false when it needs more bytes; the two that read a
// field of variable content give the decoder's verdict, a broken field having abandoned the
// message already. Parser supplies the state after the kind and every later step.
template <typename Parser, typename Handler> class CommonSteps
{
public:
    CommonSteps(ReceiveState &state, Handler &handler)
        : m_state(state)
        , m_handler(handler)
    { }

    // One step of the current state; false when it needs more bytes.
    bool operator()(int &position)
    {
        switch (m_state.state) {
        case FindMarker:
            return findMessage(position);
        case ReadKind:
            if (!readKind(position))
                return false;
            m_state.state = Parser::stateAfterKind(m_state.kind);
            return true;
        default:
            return static_cast<Parser *>(this)->step(position);
        }
    }

protected:
    bool findMessage(int &position)
    {
        if (findMarker(m_state.buffer.constData(), int(m_state.buffer.size()), position) != Decoded)
            return false;
        m_state.messageBytes = MarkerSize;
        m_state.state = ReadKind;
        return true;
    }
    bool readKind(int &position)
    {
        quint8 kind = 0;
        if (readByte(m_state.buffer.constData(), int(m_state.buffer.size()), position, kind)
            != Decoded)
            return false;
        m_state.kind = kind;
        return true;
    }
    bool readCallIdThen(int &position, int next)
    {
        if (readCallId(
                m_state.buffer.constData(), int(m_state.buffer.size()), position, m_state.callId)
            != Decoded)
            return false;
        m_state.state = next;
        return true;
    }
    DecodeStatus readMessageName(int &position)
    {
        return abandonIfBroken(readName(m_state.buffer.constData(), int(m_state.buffer.size()),
            position, m_state.name, m_state.progress));
    }
    DecodeStatus readTag(int &position)
    {
        return abandonIfBroken(readValueType(
            m_state.buffer.constData(), int(m_state.buffer.size()), position, m_state.tag));
    }
    // The value of the tag just read, into the next slot; a broken one is logged by the
    // parser's own line, then the message is abandoned.
    DecodeStatus readMessageValue(int &position)
    {
        ReceiveState &s = m_state;
        const DecodeStatus status = readValue(s.buffer.constData(), int(s.buffer.size()), position,
            s.tag, s.values[s.valueCount], valueLimit(s), s.progress);
        if (status == Broken) {
            static_cast<Parser *>(this)->logBrokenValue(position);
            abandonMessage(s);
        } else if (status == Decoded) {
            ++s.valueCount;
        }
        return status;
    }

    ReceiveState &m_state;
    Handler &m_handler;

private:
    DecodeStatus abandonIfBroken(DecodeStatus status)
    {
        if (status == Broken)
            abandonMessage(m_state);
        return status;
    }
};

class ServiceParser : public CommonSteps<ServiceParser, ServiceMessageHandler>
{
public:
    using CommonSteps::CommonSteps;

    void logBrokenValue(int)
    {
        SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR, "broken rpc command: %s",
            escapeControlBytes(m_state.name).constData());
    }

    static int stateAfterKind(int kind)
    {
        if (kind == CallWithReply)
            return ReadCallId;
        if (kind == SignalSubscription || kind == ClientName)
            return ReadTag;
        return ReadName;
    }

    bool step(int &position)
    {
        ReceiveState &s = m_state;
        switch (s.state) {
        case ReadCallId:
            return readCallIdThen(position, ReadName);
        case ReadName:
            if (const DecodeStatus status = readMessageName(position); status != Decoded)
                return status == Broken;
            if (s.kind == CallWithReply)
                m_handler.callNameParsed();
            s.state = ReadTag;
            return true;
        case ReadSubscription:
        case ReadClientName:
            return readOwnValue(position);
        case ReadTag:
            if (const DecodeStatus status = readTag(position); status != Decoded)
                return status == Broken;
            if (s.kind == SignalSubscription || s.kind == ClientName)
                s.state = s.kind; // whatever the tag; its value reader judges it
            else if (s.tag == Invalid)
                completeCall();
            else if (!refuseMoreValues(s))
                s.state = ReadValue;
            return true;
        case ReadValue:
            if (const DecodeStatus status = readMessageValue(position); status != Decoded)
                return status == Broken;
            s.state = ReadTag;
            return true;
        default:
            // No step leads here; start over rather than stall.
            resetParse(s);
            return true;
        }
    }

private:
    // The one String8 value of a subscription or a client name.
    bool readOwnValue(int &position)
    {
        ReceiveState &s = m_state;
        const bool subscription = s.state == ReadSubscription;
        switch (readValue(s.buffer.constData(), int(s.buffer.size()), position, s.tag,
            s.values[s.valueCount], valueLimit(s), s.progress)) {
        case NeedMoreData:
            return false;
        case Broken:
            SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR,
                subscription ? "broken subscription" : "broken client name");
            abandonMessage(s);
            return true;
        case Decoded:
            break;
        }
        // Another type reads as an empty byte array (the accessor logs it).
        const QByteArray bytes = s.values[s.valueCount++].toString8();
        resetParse(s);
        if (subscription) {
            if (s.subscriptions.size() >= s.maxSubscriptions && !s.subscriptions.contains(bytes))
                s.overLimit = ReceiveState::Subscriptions;
            else
                s.subscriptions.insert(bytes);
        } else if (bytes.size() > s.maxClientNameBytes) {
            s.overLimit = ReceiveState::ClientNameSize;
        } else {
            s.clientName = bytes;
            m_handler.clientNameReceived(bytes);
        }
        return true;
    }

    void completeCall()
    {
        ReceiveState &s = m_state;
        if (s.valueCount > MaxCallValues) {
            // The invoke timer keeps running: a call with reply dropped here is answered by
            // its time-out.
            SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR, "more than 10 arguments!!!");
            resetParse(s);
            return;
        }
        const ReceivedCall call { s.name, s.values, s.valueCount, s.callId, s.kind == CallWithReply,
            s.clientName == "rpc" };
        m_handler.callReceived(call);
        resetParse(s);
    }
};

class ClientParser : public CommonSteps<ClientParser, ClientMessageHandler>
{
public:
    using CommonSteps::CommonSteps;

    void logBrokenValue(int position)
    {
        if (m_state.kind == ReturnValue)
            SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR, "broken return value");
        else
            SYSLOG_LIMITED(LogKind::BrokenMessage, LOG_USER | LOG_ERR,
                "broken signal at position %i: %s", position,
                escapeControlBytes(m_state.name).constData());
    }

    // Whatever is not a return value is taken for a signal emission.
    static int stateAfterKind(int kind) { return kind == ReturnValue ? ReadCallId : ReadName; }

    bool step(int &position)
    {
        ReceiveState &s = m_state;
        const char *data = s.buffer.constData();
        const int length = int(s.buffer.size());
        switch (s.state) {
        case ReadCallId:
            return readCallIdThen(position, ReadSuccess);
        case ReadName:
            if (const DecodeStatus status = readMessageName(position); status != Decoded)
                return status == Broken;
            s.state = ReadTag;
            return true;
        case ReadSuccess: {
            quint8 success = 0;
            if (readByte(data, length, position, success) != Decoded)
                return false;
            s.success = success != 0;
            if (s.success) {
                s.state = ReadTag;
            } else {
                resetParse(s);
                m_handler.returnValueReceived(s.callId, SocketArgument(), ReturnPath::FailureReply);
            }
            return true;
        }
        case ReadTag:
            if (const DecodeStatus status = readTag(position); status != Decoded)
                return status == Broken;
            if (s.tag != Invalid) {
                if (!refuseMoreValues(s))
                    s.state = ReadValue;
            } else if (s.kind == ReturnValue) {
                // No value was read, so the first slot is the invalid "nothing returned".
                m_handler.returnValueReceived(s.callId, s.values[0], ReturnPath::NoValue);
                resetParse(s);
            } else {
                m_handler.signalReceived(
                    buildSignature(s.name, s.values, s.valueCount), s.values, s.valueCount);
                resetParse(s);
            }
            return true;
        case ReadValue:
            if (const DecodeStatus status = readMessageValue(position); status != Decoded)
                return status == Broken;
            if (s.kind == ReturnValue) {
                m_handler.returnValueReceived(s.callId, s.values[0], ReturnPath::Value);
                resetParse(s);
            } else {
                s.state = ReadTag;
            }
            return true;
        default:
            resetParse(s);
            return true;
        }
    }
};

} // namespace

void resetParse(ReceiveState &state)
{
    for (int i = 0; i < state.valueCount && i < MaxMessageValues; ++i)
        state.values[i].clear();
    state.valueCount = 0;
    state.state = FindMarker;
    state.messageBytes = 0;
    state.progress.restart();
}

void dropReceived(ReceiveState &state)
{
    resetParse(state);
    state.buffer = QByteArray();
    state.parsing = false;
}

void parseServiceMessages(
    ReceiveState &state, const QByteArray &received, ServiceMessageHandler &handler)
{
    // A connection over a limit is closed by its service; nothing more of it is parsed.
    runReceiveLoop(state, received, ServiceParser(state, handler), [&state, &handler] {
        return state.overLimit == ReceiveState::WithinLimits && handler.wantsMore();
    });
}

void parseClientMessages(
    ReceiveState &state, const QByteArray &received, ClientMessageHandler &handler)
{
    // Over the limit, its user closes the connection: the rest is no message to look into.
    runReceiveLoop(state, received, ClientParser(state, handler),
        [&state] { return state.overLimit == ReceiveState::WithinLimits; });
}
