// The command queue on its own: order, duplicates, directions and the time-out sweep, which the
// service never starts and which a whole-service test therefore cannot reach.
#include "cloudctrl/interface.h"
#include "tests/logcapture.h"
#include "json/entity.h"
#include "json/parser.h"

#include <QtTest>

#include <chrono>
#include <syslog.h>

using cci::Command;
using cci::MonotonicClock;
using cci::Queue;
using std::chrono::milliseconds;

namespace {

const QDateTime Received(QDate(2024, 3, 1), QTime(12, 34, 56, 789));
const MonotonicClock::time_point Arrived(std::chrono::hours(1));

QSharedPointer<minijson::CEntity> parse(const QByteArray &text)
{
    minijson::CParser parser;
    return QSharedPointer<minijson::CEntity>(parser.Parse(text.constData()));
}

// A command that arrived `atMs` after the others' reference time, on both clocks.
QSharedPointer<Command> command(int id, int direction = 0, qint64 atMs = 0)
{
    auto result = QSharedPointer<Command>::create();
    result->id = id;
    result->direction = direction;
    result->time = Received.addMSecs(atMs);
    result->received = Arrived + milliseconds(atMs);
    result->payload = parse("{\"id\": " + QByteArray::number(id) + "}");
    return result;
}

QList<int> ids(const Queue &queue)
{
    QList<int> result;
    for (const QSharedPointer<Command> &waiting : queue.commands())
        result << waiting->id;
    return result;
}

} // namespace

class TestQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void limit();
    void orderAndDuplicates();
    void takeAndRemoveByDirection();
    void sweep_data();
    void sweep();
    void sweepTimer();
    void lastReferenceFreesTree();
};

void TestQueue::limit()
{
    LogCapture log;
    Queue queue;
    for (int id = 1; id <= 10; ++id)
        QVERIFY(queue.add(command(id)));
    QCOMPARE(log.lines().size(), 0);
    QVERIFY(!queue.add(command(11)));
    QCOMPARE(queue.count(), 10);
    QCOMPARE(log.lines().size(), 1);
    QCOMPARE(log.lines().at(0).priority, LOG_USER | LOG_ERR);
    QCOMPARE(logBody(log.lines().at(0).text), QByteArray("Command limit exceeded "));

    QVERIFY(queue.take(0));
    QVERIFY(queue.add(command(11)));
}

void TestQueue::orderAndDuplicates()
{
    LogCapture log;
    Queue queue;
    QVERIFY(queue.add(command(1, 0, 0)));
    QVERIFY(queue.add(command(2, 0, 20)));
    // The same time goes behind, an earlier one in front of the first later one.
    QVERIFY(queue.add(command(3, 0, 0)));
    QVERIFY(queue.add(command(4, 0, 10)));
    QCOMPARE(ids(queue), QList<int>({ 1, 3, 4, 2 }));

    // A duplicate is refused silently, but only the commands in front of where it would go
    // are compared; the other direction is never a duplicate.
    QVERIFY(!queue.add(command(3, 0, 30)));
    QVERIFY(queue.add(command(2, 0, 5)));
    QVERIFY(queue.add(command(1, 1, 30)));
    QCOMPARE(ids(queue), QList<int>({ 1, 3, 2, 4, 2, 1 }));
    QCOMPARE(log.lines().size(), 0);
}

void TestQueue::takeAndRemoveByDirection()
{
    Queue queue;
    queue.add(command(1, 1));
    queue.add(command(2, 1));
    QVERIFY(!queue.take(0));
    QCOMPARE(ids(queue), QList<int>({ 1, 2 }));

    queue.add(command(3, 0));
    queue.add(command(4, 0));
    QCOMPARE(queue.take(0)->id, 3);
    QCOMPARE(queue.take(1)->id, 1);
    QCOMPARE(ids(queue), QList<int>({ 2, 4 }));

    queue.remove(0, 2); // wrong direction: stays
    QCOMPARE(ids(queue), QList<int>({ 2, 4 }));
    queue.remove(1, 2);
    QCOMPARE(ids(queue), QList<int>({ 4 }));
}

void TestQueue::sweep_data()
{
    QTest::addColumn<qint64>("waitedMs");
    QTest::addColumn<bool>("withPayload");
    QTest::addColumn<QList<QByteArray>>("lines");

    const QList<QByteArray> timedOut = {
        "Command from cloud controller timed out ",
        "Id: 5 ",
        "Direction: 0 ",
        "Time: 2024-03-01T12:34:56.789 ",
        "Payload: {\n  \"id\":5\n} ",
    };
    QList<QByteArray> timedOutWithoutPayload = timedOut;
    timedOutWithoutPayload.last() = "Payload: ";

    QTest::newRow("waited exactly 10000 ms") << qint64(10000) << true << QList<QByteArray>();
    QTest::newRow("waited 10001 ms") << qint64(10001) << true << timedOut;
    QTest::newRow("arrived after now") << qint64(-60000) << true << QList<QByteArray>();
    QTest::newRow("no payload") << qint64(10001) << false << timedOutWithoutPayload;
}

void TestQueue::sweep()
{
    QFETCH(qint64, waitedMs);
    QFETCH(bool, withPayload);
    QFETCH(QList<QByteArray>, lines);

    LogCapture log;
    Queue queue;
    QSharedPointer<Command> old = command(5);
    if (!withPayload)
        old->payload.reset();
    queue.add(old);
    queue.add(command(6, 0, 1));

    queue.sweep(Arrived + milliseconds(waitedMs));
    QList<QByteArray> bodies;
    for (const LogCapture::Line &line : log.lines()) {
        QCOMPARE(line.priority, LOG_USER | LOG_ERR);
        bodies << logBody(line.text);
    }
    QCOMPARE(bodies, lines);
    QCOMPARE(ids(queue), lines.isEmpty() ? QList<int>({ 5, 6 }) : QList<int>({ 6 }));
}

void TestQueue::sweepTimer()
{
    LogCapture log;
    Queue queue;
    QVERIFY(!queue.isSweepRunning());
    // The wall clock stepped back an hour since the first arrived and forward an hour since
    // the second: only their ages on the monotonic clock count.
    const MonotonicClock::time_point now = MonotonicClock::now();
    const QDateTime wallNow = QDateTime::currentDateTime();
    QSharedPointer<Command> older = command(1);
    older->received = now - milliseconds(10500);
    older->time = wallNow.addSecs(3600);
    QSharedPointer<Command> younger = command(2);
    younger->received = now - milliseconds(8000);
    younger->time = wallNow.addSecs(-3600);
    queue.add(older);
    queue.add(younger);
    queue.start();
    QTRY_COMPARE_WITH_TIMEOUT(queue.count(), 1, 5000);
    QCOMPARE(queue.commands().at(0)->id, 2);
    QCOMPARE(log.lines().size(), 5);
    // It keeps sweeping: the second command goes once it is old enough.
    QVERIFY(queue.isSweepRunning());
    QTRY_COMPARE_WITH_TIMEOUT(queue.count(), 0, 15000);
    QCOMPARE(log.lines().size(), 10);
    queue.stop();
    QVERIFY(!queue.isSweepRunning());
}

void TestQueue::lastReferenceFreesTree()
{
    Queue queue;
    QSharedPointer<Command> waiting = command(1);
    QWeakPointer<minijson::CEntity> tree = waiting->payload;
    queue.add(waiting);
    waiting.reset();
    QVERIFY(!tree.isNull());
    QSharedPointer<Command> taken = queue.take(0);
    QVERIFY(!tree.isNull());
    taken.reset();
    QVERIFY(tree.isNull());
}

QTEST_MAIN(TestQueue)
#include "tst_queue.moc"
