#ifndef CALLWIRE_MESSAGEPARSER_H
#define CALLWIRE_MESSAGEPARSER_H

#include "callwire/callprotocol.h"
#include "callwire/socketargument.h"
#include "callwire/socketargumentcodec.h"

#include <QByteArray>
#include <QSet>

#include <climits>

// The resumable receive side of the call protocol. Each end keeps one ReceiveState per
// connection and hands it every chunk the socket delivers; a step consumes one whole field or
// waits for more bytes, so a message may arrive split anywhere. No socket, timer or event loop
// in here: what the parse finds goes to a handler.

// Numbered as the protocol's description numbers them; the service uses 0 to 5, 7 and 8, the
// client 0 to 3 and 6 to 8.
enum ParseState {
    FindMarker = 0,
    ReadKind = 1,
    ReadCallId = 2,
    ReadName = 3,
    ReadSubscription = 4,
    ReadClientName = 5,
    ReadSuccess = 6,
    ReadTag = 7,
    ReadValue = 8
};

struct ReceiveState
{
    // Bytes received but not consumed; a field cut off by the end of a chunk waits here.
    QByteArray buffer;
    int state = FindMarker;
    // The raw kind byte. Kinds a side does not expect are parsed as a call without reply on
    // the service and as a signal on the client.
    int kind = 0;
    quint16 callId = 0;
    QByteArray name;
    qint8 tag = 0;
    bool success = false;
    int valueCount = 0;
    SocketArgument values[MaxMessageValues];
    // Bytes of the current message consumed so far, held against MaxMessageBytes.
    qint64 messageBytes = 0;
    // How far the name or value at the read position got on earlier reads.
    DecodeProgress progress;

    // Service side only: what the client told about itself.
    QByteArray clientName;
    QSet<QByteArray> subscriptions;

    // What one connection may make the service hold; a service sets its own. A message, a
    // subscription or a client name beyond them ends the parse with `overLimit` naming which.
    qint64 maxMessageBytes = MaxMessageBytes;
    int maxSubscriptions = INT_MAX;
    int maxClientNameBytes = INT_MAX;
    enum Limit { WithinLimits, MessageSize, Subscriptions, ClientNameSize };
    Limit overLimit = WithinLimits;

    // Set while a parse runs, so a handler that makes the socket deliver more bytes (a blocking
    // wait inside a callback) only appends them for the running parse.
    bool parsing = false;
};

// Drops the message being parsed: releases its values and what was decoded of a partial field,
// and starts over at the marker search.
// The buffer is untouched; name, kind and call id are overwritten by the next message.
void resetParse(ReceiveState &state);

// Forgets what was received and the message under way, after a failure the parse cannot resume
// from (an allocation that failed in the middle of a step): the next bytes start a new search for
// a marker. Gives the buffer's memory back at once.
void dropReceived(ReceiveState &state);

// A complete call, valid during ServiceMessageHandler::callReceived only. The handler may move
// the values out; the parse releases what is left of them next.
struct ReceivedCall
{
    QByteArray name;
    SocketArgument *values;
    int count;
    quint16 callId;
    // A CallWithReply: the handler stops the invoke timer and answers the call.
    bool replyWanted;
    // From the client named "rpc", whose calls go before all others.
    bool priority;

    // How a receiver spells the call (see buildSignature); built only when asked for, as the
    // service finds its slots by the name and the values' tags. Valid until the values are
    // taken.
    QByteArray signature() const { return buildSignature(name, values, count); }
};

class ServiceMessageHandler
{
public:
    virtual ~ServiceMessageHandler() = default;
    // The name of a call with reply is parsed: its invoke timer starts now.
    virtual void callNameParsed() = 0;
    virtual void callReceived(const ReceivedCall &call) = 0;
    // The state holds the new client name already.
    virtual void clientNameReceived(const QByteArray &name) = 0;
    // Asked between messages: false leaves the rest in the buffer for a later parse.
    virtual bool wantsMore() const { return true; }
};

// The service end: appends received to the buffer and parses as far as it goes. Subscriptions
// and the client name are stored in the state.
void parseServiceMessages(
    ReceiveState &state, const QByteArray &received, ServiceMessageHandler &handler);

// Where a return value came from. The client's delivery takes its table lock under a label of
// its own for each.
enum class ReturnPath {
    // Success byte 0x00: the value is invalid.
    FailureReply,
    // Success, then the tag 0: the slot returned nothing; the value is invalid.
    NoValue,
    // Success and one value.
    Value
};

class ClientMessageHandler
{
public:
    virtual ~ClientMessageHandler() = default;
    virtual void returnValueReceived(quint16 callId, const SocketArgument &value, ReturnPath path)
        = 0;
    // Every kind but ReturnValue arrives as a signal. The values are valid during the call only.
    virtual void signalReceived(
        const QByteArray &signature, const SocketArgument *values, int count)
        = 0;
};

// The client end: appends received to the buffer and parses as far as it goes, or up to a
// message beyond maxMessageBytes, which sets `overLimit`.
void parseClientMessages(
    ReceiveState &state, const QByteArray &received, ClientMessageHandler &handler);

#endif
