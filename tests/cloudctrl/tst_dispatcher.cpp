// The dispatcher's steps for commands that the intake never produces: other directions, missing
// payloads or handlers, and handlers that throw.
#include "cloudctrl/interface.h"
#include "tests/logcapture.h"
#include "json/entity.h"
#include "json/exception.h"
#include "json/parser.h"

#include <QtTest>

#include <stdexcept>
#include <syslog.h>

using cci::Command;

namespace {

QSharedPointer<Command> command(int id, int direction, cci::CommandHandler handler)
{
    auto result = QSharedPointer<Command>::create();
    result->id = id;
    result->direction = direction;
    result->time = QDateTime::currentDateTime();
    minijson::CParser parser;
    // The payload's own "id" is 5 whatever id the command gets, so the payload text quoted in
    // dropped_data's log lines does not depend on the row.
    result->payload.reset(parser.Parse("{\"id\": 5, \"type\": \"x\"}"));
    result->handler = std::move(handler);
    return result;
}

// One dispatch step, without waiting for the tick.
void tick(cci::CommandDispatcher &dispatcher)
{
    // QMetaObject::invokeMethod finds the slot by name and, with a direct connection, runs it at
    // once in this thread. If no slot is called onTickTimeout, QVERIFY fails, but it returns only
    // from this helper, so the calling test goes on.
    QVERIFY(QMetaObject::invokeMethod(&dispatcher, "onTickTimeout", Qt::DirectConnection));
}

} // namespace

class TestDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void handlerGetsConnectionAndCommand();
    void dropped_data();
    void dropped();
    void otherDirectionWaits();
    void timerStopsWhenEmpty();

private:
    // The members are created anew by init() before each test function and destroyed by cleanup()
    // after it.
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<cci::CloudWebSocket> m_connection;
    std::unique_ptr<cci::Queue> m_queue;
    std::unique_ptr<cci::CommandDispatcher> m_dispatcher;
};

void TestDispatcher::init()
{
    m_log = std::make_unique<LogCapture>();
    // The callback given to the connection ignores every entity it is handed.
    m_connection = std::make_unique<cci::CloudWebSocket>([](QSharedPointer<minijson::CEntity>) {});
    m_queue = std::make_unique<cci::Queue>();
    // The dispatcher gets the connection and the queue as plain pointers, so both must outlive it.
    m_dispatcher = std::make_unique<cci::CommandDispatcher>(m_connection.get(), m_queue.get());
}

void TestDispatcher::cleanup()
{
    // The dispatcher goes first because it still points at the queue and the connection.
    m_dispatcher.reset();
    m_queue.reset();
    m_connection.reset();
    m_log.reset();
}

// One tick takes the front direction-0 command off the queue and calls its handler with the
// dispatcher's connection and that same command. A successful run writes no log line.
void TestDispatcher::handlerGetsConnectionAndCommand()
{
    cci::CloudWebSocket *seenConnection = nullptr;
    int seenId = 0;
    // Direction 0 is the direction the dispatcher runs; otherDirectionWaits shows that direction 1
    // is passed over.
    m_queue->add(command(8, 0, [&](cci::CloudWebSocket &connection, QSharedPointer<Command> c) {
        seenConnection = &connection;
        seenId = c->id;
    }));
    tick(*m_dispatcher);
    QCOMPARE(seenConnection, m_connection.get());
    QCOMPARE(seenId, 8);
    QVERIFY(m_queue->isEmpty());
    QCOMPARE(m_log->lines().size(), 0);
}

// Each row fails command 7 in one way. "priority" and "line" give the single log line expected; an
// empty "line" means no log line at all, and the priority is then unused.
void TestDispatcher::dropped_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QByteArray>("line");

    // This is the fixed payload as the log quotes it: the JSON writer's indented text followed by
    // a space.
    const QByteArray payload = "{\n  \"id\":5,\n  \"type\":\"x\"\n} ";
    QTest::newRow("no payload") << QByteArray("no payload") << (LOG_USER | LOG_ERR)
                                << QByteArray("Command without payload 0 7 ");
    QTest::newRow("no handler") << QByteArray("no handler") << (LOG_USER | LOG_WARNING)
                                << "Cloud Command 7 0 " + payload + "has no handler ";
    QTest::newRow("handler throws a JSON error")
        << QByteArray("json error") << (LOG_USER | LOG_ERR)
        << "Caught exception during cmd processing key 'path' not found in operator[] 7 " + payload;
    QTest::newRow("handler throws something else")
        << QByteArray("other error") << 0 << QByteArray();
}

void TestDispatcher::dropped()
{
    QFETCH(QByteArray, kind);
    QFETCH(int, priority);
    QFETCH(QByteArray, line);

    int calls = 0;
    // The handler counts its calls before throwing, so the test can tell a handler that threw from
    // one that was never called.
    QSharedPointer<Command> first
        = command(7, 0, [&](cci::CloudWebSocket &, QSharedPointer<Command>) {
              ++calls;
              if (kind == "json error")
                  throw minijson::CException("key '%s' not found in operator[]", "path");
              throw std::runtime_error("not ours");
          });
    if (kind == "no payload")
        first->payload.reset();
    if (kind == "no handler")
        first->handler = nullptr;
    int nextCalls = 0;
    m_queue->add(first);
    m_queue->add(
        command(9, 0, [&](cci::CloudWebSocket &, QSharedPointer<Command>) { ++nextCalls; }));

    tick(*m_dispatcher);
    // Only "json error" and "other error" end in "error", so only those rows may call the handler.
    // A missing payload or handler means no call.
    QCOMPARE(calls, kind.endsWith("error") ? 1 : 0);
    if (line.isEmpty()) {
        QCOMPARE(m_log->lines().size(), 0);
    } else {
        QCOMPARE(m_log->lines().size(), 1);
        QCOMPARE(m_log->lines().at(0).priority, priority);
        QCOMPARE(logBody(m_log->lines().at(0).text), line);
    }
    // The command is gone and the next one runs at the next tick.
    QCOMPARE(m_queue->count(), 1);
    // Command 9 is still waiting, so the timer must still be running.
    QVERIFY(m_dispatcher->isActive());
    tick(*m_dispatcher);
    QCOMPARE(nextCalls, 1);
}

void TestDispatcher::otherDirectionWaits()
{
    int calls = 0;
    const cci::CommandHandler count
        = [&](cci::CloudWebSocket &, QSharedPointer<Command>) { ++calls; };
    // Direction 1 is never run by a tick, but it stays in the queue.
    m_queue->add(command(1, 1, count));
    tick(*m_dispatcher);
    QCOMPARE(calls, 0);
    QCOMPARE(m_queue->count(), 1);
    // A command of any direction keeps the timer going.
    QVERIFY(m_dispatcher->isActive());

    m_queue->add(command(2, 0, count));
    tick(*m_dispatcher);
    QCOMPARE(calls, 1);
    // The tick ran command 2, which was behind command 1, and left command 1 at the front.
    QCOMPARE(m_queue->commands().at(0)->id, 1);
}

void TestDispatcher::timerStopsWhenEmpty()
{
    m_queue->add(command(1, 0, cci::pingHandler));
    m_queue->add(command(2, 0, cci::pingHandler));
    // start() runs the ticks on the dispatcher's own timer. QTRY_VERIFY_WITH_TIMEOUT spins the
    // event loop for up to 5000 ms.
    m_dispatcher->start();
    QTRY_VERIFY_WITH_TIMEOUT(m_queue->isEmpty(), 5000);
    // Once the queue is empty, a tick stops the timer.
    QVERIFY(!m_dispatcher->isActive());
    // The connection is not open: the ping handler's responses vanish without a trace.
    QCOMPARE(m_log->lines().size(), 0);
}

QTEST_MAIN(TestDispatcher)
#include "tst_dispatcher.moc"
