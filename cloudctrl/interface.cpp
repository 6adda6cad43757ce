#include "cloudctrl/interface.h"

#include "callwire/socketargument.h"
#include "cloudctrl/cloudctrladaptor.h"
#include "cloudctrl/logexcerpt.h"
#include "cloudctrl/savepath.h"
#include "ipc/peerservices.h"
#include "ipc/socketinterface.h"
#include "logging/logging.h"
#include "logging/ratelimit.h"
#include "json/entity.h"
#include "json/exception.h"
#include "json/parser.h"
#include "json/writer.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStringList>

#include <csignal>
#include <memory>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace cci {

namespace {

QByteArray responseHead(int id)
{
    return "{ \"id\": " + QByteArray::number(id) + ", \"type\": \"response\"";
}

// The payload travels as the content of a JSON string, escaped as the JSON writer escapes.
QByteArray escapedString(const QByteArray &text)
{
    const std::string escaped
        = minijson::EscapeString(std::string(text.constData(), size_t(text.size())));
    return QByteArray(escaped.data(), qsizetype(escaped.size()));
}

// The JSON library's messages may quote what it was given, a key or a piece of the frame; the
// library bounds their size.
QByteArray quotedMessage(const minijson::CException &e)
{
    return escapeControlBytes(e.message);
}

// The one error code the save command answers with, whichever step failed.
constexpr int SaveFailedCode = 1;

// pgrep prints nothing for a while only when it hangs; this bounds each wait for its output.
constexpr int PgrepReadTimeoutMs = 30000;

// The first process id that pgrep prints for the diagnosis service's name, or 0 when it prints
// none. Only an id above 0 names one process: kill() with 0 or a negative number would hit this
// process's own group or every process there is. The name must match whole and the process
// must be of our own user: any local user can start a program named "xzoru_diagnosis", or
// "zoru_diagnosis", and would otherwise have our SIGTERM sent to it while the real service runs
// on.
pid_t findDiagnosisProcess()
{
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"),
        { QStringLiteral("-x"), QStringLiteral("-u"), QString::number(::geteuid()),
            QString::fromLatin1(DiagnosisService::ProcessName) },
        QIODevice::ReadWrite);
    QString output;
    while (pgrep.waitForReadyRead(PgrepReadTimeoutMs))
        output += QString::fromLatin1(pgrep.readAllStandardOutput().constData());

    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return 0;
    const QString &first = lines.first();
    // toInt alone would let blanks around the number pass.
    for (const QChar c : first)
        if ((c < QLatin1Char('0') || c > QLatin1Char('9')) && c != QLatin1Char('-')
            && c != QLatin1Char('+'))
            return 0;
    bool ok = false;
    const int id = first.toInt(&ok, 10);
    return ok && id > 0 ? pid_t(id) : 0;
}

} // namespace

const char PingPayload[] = "[ \"pong\" ]";

// ---- connection

CloudWebSocket::CloudWebSocket(EntityHandler handler, QObject *parent)
    : QObject(parent)
    , m_webSocket(this)
    , m_entityHandler(std::move(handler))
    , m_endpoint(defaultEndpoint())
{
    connect(&m_webSocket, &WebSocket::connected, this, &CloudWebSocket::onConnected);
    connect(&m_webSocket, &WebSocket::disconnected, this, &CloudWebSocket::onDisconnect);
    connect(&m_webSocket, &WebSocket::frameReceived, this, &CloudWebSocket::onFrameReceived);
}

CloudWebSocket::~CloudWebSocket() = default;

QUrl CloudWebSocket::defaultEndpoint()
{
    return QUrl(QStringLiteral("ws://127.0.0.1:8080/sock"));
}

void CloudWebSocket::connectToCloud()
{
    m_webSocket.open(WebSocketRequest(m_endpoint));
}

void CloudWebSocket::sendResponse(int id, const QByteArray &payload)
{
    send(responseHead(id) + ", \"payload\": \"" + escapedString(payload) + "\" }");
}

void CloudWebSocket::sendSuccess(int id)
{
    send(responseHead(id) + " }");
}

void CloudWebSocket::sendError(int id, int errorCode)
{
    send(responseHead(id) + ",\"errorCode\": " + QByteArray::number(errorCode) + " }");
}

void CloudWebSocket::send(const QByteArray &text)
{
    // A response for a connection that is gone has no one to go to; the cloud repeats what it
    // still wants after the reconnection.
    if (!m_webSocket.isOpen())
        return;
    m_webSocket.sendText(text);
}

void CloudWebSocket::onConnected()
{
    if (m_reconnectTries > 0)
        CDEBUG_LIMITED(LogKind::CloudConnection, Warning)
            << "Reconnected to cloud controller after" << m_reconnectTries << "tries";
    m_reconnectTries = 0;
    emit connected();
}

void CloudWebSocket::onDisconnect(WebSocket::Error, QString)
{
    if (m_reconnectTries >= MaxReconnectTries)
        qFatal("Unable to reconnect to the cloud controller");
    ++m_reconnectTries;
    QTimer::singleShot(m_reconnectTries * ReconnectStepMs, this,
        &CloudWebSocket::onTriggerTimeOutForReconnectAfterError);
}

void CloudWebSocket::onTriggerTimeOutForReconnectAfterError()
{
    if (m_webSocket.isOpen())
        return;
    connectToCloud();
}

void CloudWebSocket::onFrameReceived(WebSocket::PayloadType pt, QByteArray data)
{
    if (pt != WebSocket::Text) {
        CDEBUG_LIMITED(LogKind::InvalidFrame, Error) << "Invalid payload type in frame" << int(pt);
        return;
    }
    try {
        try {
            minijson::CParser parser;
            parser.SetMemoryBudget(size_t(m_commandMemory.available()));
            // The payload is read as a C string: whatever follows a NUL byte is not looked at.
            std::unique_ptr<minijson::CEntity> entity(parser.Parse(data.constData()));
            if (!entity)
                throw minijson::CException("Parsing did not yield a json entity");
            m_entityHandler(m_commandMemory.hold(entity.release()));
        } catch (const minijson::CMemoryBudgetException &e) {
            // What the parser had left was the budget less the trees of earlier commands that
            // wait or run.
            const QByteArray budget = "(" + m_commandMemory.describe() + ", "
                + QByteArray::number(m_commandMemory.held()) + " bytes held by earlier commands)";
            CDEBUG_LIMITED(LogKind::InvalidFrame, Error)
                << "Websocket payload is not valid" << quotedMessage(e) << budget;
        } catch (const minijson::CParseErrorException &e) {
            CDEBUG_LIMITED(LogKind::InvalidFrame, Error)
                << "Websocket payload is not valid" << quotedMessage(e);
        } catch (const minijson::CException &e) {
            CDEBUG_LIMITED(LogKind::InvalidFrame, Error) << "Websocket error" << quotedMessage(e);
        } catch (...) {
            CDEBUG_LIMITED(LogKind::InvalidFrame, Error) << "Unknown websocket error";
        }
    } catch (const minijson::CException &e) {
        const LogEvent event; // the exception and the frame pass or are counted together
        CDEBUG_LIMITED(LogKind::InvalidFrame, Perma)
            << "Failed to parse websockst json result frame, exception:" << quotedMessage(e);
        CDEBUG_LIMITED(LogKind::InvalidFrame, Perma) << "json:" << logExcerpt(data);
    } catch (...) {
        // Hex of the head only: the whole of a big frame doubled would be a second burst of
        // memory at the moment one just failed. The size tells how much is left out.
        const QByteArray head = data.left(LogExcerptSize / 2).toHex();
        CDEBUG_LIMITED(LogKind::InvalidFrame, Perma)
            << "Unknown exception on frame from cloud controller"
            << (head.size() < data.size() * 2
                       ? head + "... [" + QByteArray::number(data.size()) + " bytes]"
                       : head);
    }
}

// ---- queue

Queue::Queue(QObject *parent)
    : QObject(parent)
{
    connect(&m_sweepTimer, &QTimer::timeout, this, &Queue::onTickTimeout);
    m_sweepTimer.setSingleShot(true);
    m_sweepTimer.setInterval(SweepIntervalMs);
}

Queue::~Queue() = default;

bool Queue::add(QSharedPointer<Command> command)
{
    if (m_commands.size() >= MaxCommands) {
        CDEBUG_LIMITED(LogKind::CommandLimit, Error) << "Command limit exceeded";
        return false;
    }
    for (auto it = m_commands.begin(); it != m_commands.end(); ++it) {
        const Command &waiting = **it;
        if (waiting.id == command->id && waiting.direction == command->direction)
            return false;
        if (command->received < waiting.received) {
            m_commands.insert(it, std::move(command));
            return true;
        }
    }
    m_commands.append(std::move(command));
    return true;
}

QSharedPointer<Command> Queue::take(int direction)
{
    for (auto it = m_commands.begin(); it != m_commands.end(); ++it) {
        if ((*it)->direction == direction) {
            QSharedPointer<Command> command = std::move(*it);
            m_commands.erase(it);
            return command;
        }
    }
    return {};
}

void Queue::remove(int direction, int id)
{
    for (auto it = m_commands.begin(); it != m_commands.end(); ++it) {
        if ((*it)->direction == direction && (*it)->id == id) {
            m_commands.erase(it);
            return;
        }
    }
}

void Queue::start()
{
    m_sweepTimer.start();
}

void Queue::stop()
{
    m_sweepTimer.stop();
}

void Queue::sweep(MonotonicClock::time_point now)
{
    for (auto it = m_commands.begin(); it != m_commands.end();) {
        const Command &command = **it;
        if (now - command.received <= std::chrono::milliseconds(CommandTimeoutMs)) {
            ++it;
            continue;
        }
        const LogEvent event; // a command's lines pass or are counted together
        CDEBUG_LIMITED(LogKind::CommandTimeout, Error) << "Command from cloud controller timed out";
        CDEBUG_LIMITED(LogKind::CommandTimeout, Error) << "Id:" << command.id;
        CDEBUG_LIMITED(LogKind::CommandTimeout, Error) << "Direction:" << command.direction;
        // Local time with milliseconds, so the line can be set beside the cloud's own records.
        CDEBUG_LIMITED(LogKind::CommandTimeout, Error)
            << "Time:" << command.time.toString(Qt::ISODateWithMs);
        if (command.payload)
            CDEBUG_LIMITED(LogKind::CommandTimeout, Error)
                << "Payload:" << logExcerpt(*command.payload);
        else
            CDEBUG_LIMITED(LogKind::CommandTimeout, Error) << "Payload:";
        it = m_commands.erase(it);
    }
}

void Queue::onTickTimeout()
{
    sweep(MonotonicClock::now());
    m_sweepTimer.start();
}

// ---- dispatcher

CommandDispatcher::CommandDispatcher(CloudWebSocket *connection, Queue *queue, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_queue(queue)
{
    m_tickTimer.setSingleShot(true);
    m_tickTimer.setInterval(TickIntervalMs);
    connect(&m_tickTimer, &QTimer::timeout, this, &CommandDispatcher::onTickTimeout);
}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::start()
{
    if (!m_tickTimer.isActive())
        m_tickTimer.start();
}

void CommandDispatcher::onTickTimeout()
{
    if (QSharedPointer<Command> command = m_queue->take(0)) {
        if (!command->payload) {
            CDEBUG(Error) << "Command without payload" << command->direction << command->id;
        } else if (!command->handler) {
            CDEBUG_LIMITED(LogKind::UnknownCommand, Warning)
                << "Cloud Command" << command->id << command->direction
                << logExcerpt(*command->payload) << "has no handler";
        } else {
            try {
                command->handler(*m_connection, command);
            } catch (const minijson::CException &e) {
                CDEBUG_LIMITED(LogKind::InvalidCommand, Error)
                    << "Caught exception during cmd processing" << quotedMessage(e) << command->id
                    << logExcerpt(*command->payload);
            } catch (...) {
                // A handler that fails otherwise has nothing useful to say; the next
                // command must still run.
            }
        }
    }
    if (!m_queue->isEmpty())
        m_tickTimer.start();
}

// ---- handlers

void pingHandler(CloudWebSocket &connection, QSharedPointer<Command> command)
{
    connection.sendResponse(command->id, PingPayload);
}

void saveAndShutdownHandler(CloudWebSocket &connection, QSharedPointer<Command> command)
{
    // A share of the adaptor's connection, kept until the command is answered, whatever run
    // stage comes next.
    const CloudCtrlAdaptor *adaptor = CloudCtrlAdaptor::instance();
    const QSharedPointer<SocketInterface> database
        = adaptor ? adaptor->databaseInterface() : QSharedPointer<SocketInterface>();
    if (!database) {
        connection.sendError(command->id, SaveFailedCode);
        return;
    }

    const std::string &member
        = command->payload->Object()["payload"].Object().StringMember("path", std::string());
    const QByteArray path(member.data(), qsizetype(member.size()));
    // The database service runs as root and writes wherever it is told: the cloud's choice is
    // checked here, before anything is written. Read at each save, as saves are rare.
    const QByteArray refusal = savePathRefusal(
        path, QFile::encodeName(QSettings().value(QLatin1String(SaveDirectoryKey)).toString()));
    if (!refusal.isEmpty()) {
        CDEBUG_LIMITED(LogKind::SaveRefused, Warning)
            << "Save refused (" + refusal + "):" << logExcerpt(path);
        connection.sendError(command->id, SaveFailedCode);
        return;
    }
    const SocketArgument saved = DatabaseService::saveProjectToFile(*database, path);
    if (!saved.isValid() || !saved.toBool()) {
        connection.sendError(command->id, SaveFailedCode);
        return;
    }

    const pid_t diagnosis = findDiagnosisProcess();
    if (diagnosis <= 0) {
        connection.sendError(command->id, SaveFailedCode);
        return;
    }
    ::kill(diagnosis, SIGTERM);
    connection.sendSuccess(command->id);
}

// ---- intake

CloudInterface::CloudInterface()
    : m_connection([this](QSharedPointer<minijson::CEntity> entity) { onCommand(entity); })
    , m_queue(nullptr)
    , m_dispatcher(&m_connection, &m_queue, nullptr)
{ }

CloudInterface::~CloudInterface() = default;

void CloudInterface::onCommand(QSharedPointer<minijson::CEntity> entity)
{
    if (!entity->IsObject()) {
        CDEBUG_LIMITED(LogKind::InvalidCommand, Error)
            << "Base entity is not an object" << logExcerpt(*entity);
        return;
    }
    minijson::CObject &object = entity->Object();
    if (!object.HasMember("id")) {
        CDEBUG_LIMITED(LogKind::InvalidCommand, Error)
            << "Command has no id" << logExcerpt(*entity);
        return;
    }
    const int id = object.IntMember("id", 0);
    const QByteArray type(object.StringMember("type", std::string()).c_str());
    if (type.isEmpty()) {
        CDEBUG_LIMITED(LogKind::InvalidCommand, Error) << "Command is empty" << logExcerpt(*entity);
        return;
    }
    minijson::CEntity *payload = object.Member("payload");

    auto command = QSharedPointer<Command>::create();
    command->id = id;
    command->direction = 0;
    command->payload = entity;
    command->time = m_wallClock();
    command->received = MonotonicClock::now();

    if (!findHandler(command, type, payload)) {
        CDEBUG_LIMITED(LogKind::UnknownCommand, Warning)
            << "Unknown command from cloud" << id << logExcerpt(type);
        return;
    }
    // A full queue or a duplicate is the queue's to refuse; the dispatcher runs what waits.
    m_queue.add(command);
    m_dispatcher.start();
}

bool CloudInterface::findHandler(
    QSharedPointer<Command> command, const QByteArray &type, minijson::CEntity *payload)
{
    if (type == "ping") {
        command->handler = pingHandler;
        return true;
    }
    if (type == "saveAndShutdown" && payload) {
        // A payload that is not an object throws, and the frame is logged as a websocket error.
        const minijson::CObject &arguments = payload->Object();
        if (arguments.StringMember("path", std::string()).empty())
            return false;
        command->handler = saveAndShutdownHandler;
        return true;
    }
    return false;
}

} // namespace cci
