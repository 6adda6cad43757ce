// The cloud connection's reconnection schedule against a real endpoint that comes and goes, and
// the end of the process when the endpoint stays away.
#include "cloudctrl/interface.h"
#include "tests/cloudctrl/testendpoint.h"
#include "tests/logcapture.h"
#include "tests/ownsession.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <syslog.h>

namespace {

constexpr int ConnectTimeoutMs = 15000;
// Bounds around the scheduled waits: Qt lets timers of 2 seconds and more fire up to 5 % early,
// and a slow build or an emulator on a loaded machine makes everything late.
constexpr qint64 EarlyPercent = 10;
constexpr qint64 LateMs = 3000;

QList<QByteArray> bodiesContaining(const LogCapture &log, const QByteArray &part)
{
    QList<QByteArray> result;
    for (const LogCapture::Line &line : log.lines())
        if (line.text.contains(part))
            result << logBody(line.text);
    return result;
}

bool within(qint64 gap, qint64 expected)
{
    return gap >= expected - expected * EarlyPercent / 100 && gap <= expected + LateMs;
}

// The child process of fatalAfterLastTry: one more failed try ends it.
int runFatalChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    openLogging(false, false);
    setLogSink([](int priority, const char *text) {
        std::printf("%d\t%s\n", priority, text);
        std::fflush(stdout);
    });
    cci::CloudWebSocket connection([](QSharedPointer<minijson::CEntity>) {});
    connection.setEndpoint(TestEndpoint::urlFor(quint16(QByteArray(argv[2]).toUInt())));
    connection.setReconnectTries(cci::CloudWebSocket::MaxReconnectTries);
    connection.connectToCloud();
    QTimer::singleShot(ConnectTimeoutMs, &app, &QCoreApplication::quit);
    return app.exec();
}

} // namespace

class TestCloudWebSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reconnectSchedule();
    void responseWhileConnecting();
    void lastTryBeforeTheEnd();
    void fatalAfterLastTry();
};

void TestCloudWebSocket::reconnectSchedule()
{
    LogCapture log;
    const quint16 port = TestEndpoint::freePort();
    TestEndpoint endpoint;
    QElapsedTimer clock;

    cci::CloudWebSocket connection([](QSharedPointer<minijson::CEntity>) {});
    QCOMPARE(connection.endpoint(), QUrl("ws://127.0.0.1:8080/sock"));
    connection.setEndpoint(TestEndpoint::urlFor(port));

    QList<qint64> failures;
    QList<qint64> openings;
    auto *webSocket = connection.findChild<WebSocket *>();
    QVERIFY(webSocket);
    connect(webSocket, &WebSocket::disconnected, this, [&]() { failures << clock.elapsed(); });
    connect(
        &connection, &cci::CloudWebSocket::connected, this, [&]() { openings << clock.elapsed(); });

    const auto timeline = [&]() {
        QByteArray text = "failures";
        for (qint64 at : failures)
            text += ' ' + QByteArray::number(at);
        text += ", openings";
        for (qint64 at : openings)
            text += ' ' + QByteArray::number(at);
        return text;
    };

    QTimer::singleShot(4000, this, [&]() { QVERIFY(endpoint.listen(port)); });
    clock.start();
    connection.connectToCloud();
    QTRY_COMPARE_WITH_TIMEOUT(openings.size(), 1, ConnectTimeoutMs);

    // Tries at about 0, 1 and 3 seconds fail; the one at about 6 seconds finds the endpoint.
    QCOMPARE(failures.size(), 3);
    QVERIFY2(failures.at(0) < LateMs, timeline());
    QVERIFY2(within(failures.at(1) - failures.at(0), 1000), timeline());
    QVERIFY2(within(failures.at(2) - failures.at(1), 2000), timeline());
    QVERIFY2(within(openings.at(0) - failures.at(2), 3000), timeline());
    QCOMPARE(bodiesContaining(log, "Reconnected"),
        QList<QByteArray>({ "Reconnected to cloud controller after 3 tries " }));
    QCOMPARE(connection.reconnectTries(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(endpoint.client, ConnectTimeoutMs);

    // The endpoint drops the connection: the count starts again, so the wait is 1 second.
    endpoint.client->abort();
    QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 4, ConnectTimeoutMs);
    QVERIFY(!connection.isOpen());

    // Responses meanwhile have no one to go to: no frame, and no trace in the log.
    const int linesBefore = log.lines().size();
    connection.sendResponse(1, "[ \"pong\" ]");
    connection.sendSuccess(2);
    connection.sendError(3, 1);
    QCOMPARE(log.lines().size(), linesBefore);

    QTRY_COMPARE_WITH_TIMEOUT(openings.size(), 2, ConnectTimeoutMs);
    QVERIFY2(within(openings.at(1) - failures.at(3), 1000), timeline());
    QCOMPARE(bodiesContaining(log, "Reconnected").size(), 2);
    QCOMPARE(bodiesContaining(log, "Reconnected").at(1),
        QByteArray("Reconnected to cloud controller after 1 tries "));
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.connections, 2, ConnectTimeoutMs);
    QTest::qWait(200);
    QCOMPARE(endpoint.frames.size(), 0);
}

void TestCloudWebSocket::responseWhileConnecting()
{
    LogCapture log;
    TestEndpoint endpoint;
    QVERIFY(endpoint.listen());
    cci::CloudWebSocket connection([](QSharedPointer<minijson::CEntity>) {});
    connection.setEndpoint(endpoint.url());
    connection.connectToCloud();
    // The socket exists but the handshake has not happened: a frame now would arrive in front
    // of the handshake request.
    connection.sendSuccess(1);
    QTRY_VERIFY_WITH_TIMEOUT(connection.isOpen() && endpoint.client, ConnectTimeoutMs);
    connection.sendSuccess(2);
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.frames.size(), 1, ConnectTimeoutMs);
    QCOMPARE(endpoint.frames.at(0).text, QByteArray("{ \"id\": 2, \"type\": \"response\" }"));
    QCOMPARE(log.lines().size(), 0);
}

void TestCloudWebSocket::lastTryBeforeTheEnd()
{
    LogCapture log;
    cci::CloudWebSocket connection([](QSharedPointer<minijson::CEntity>) {});
    connection.setEndpoint(TestEndpoint::urlFor(TestEndpoint::freePort()));
    connection.setReconnectTries(cci::CloudWebSocket::MaxReconnectTries - 1);
    connection.connectToCloud();
    // The 1000th failure still only schedules the next try.
    QTRY_COMPARE_WITH_TIMEOUT(
        connection.reconnectTries(), cci::CloudWebSocket::MaxReconnectTries, ConnectTimeoutMs);
    QVERIFY(!log.contains("fatal error"));
}

void TestCloudWebSocket::fatalAfterLastTry()
{
    QProcess child;
    useOwnSession(child);
    child.start(QCoreApplication::applicationFilePath(),
        { "--fatal-child", QString::number(TestEndpoint::freePort()) });
    QVERIFY(child.waitForFinished(3 * ConnectTimeoutMs));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    QVERIFY2(lines.contains(QByteArray::number(LOG_USER | LOG_CRIT)
                 + "\tfatal error: Unable to reconnect to the cloud controller"),
        lines.join('|'));
}

int main(int argc, char **argv)
{
    if (argc > 2 && qstrcmp(argv[1], "--fatal-child") == 0)
        return runFatalChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestCloudWebSocket test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cloudwebsocket.moc"
