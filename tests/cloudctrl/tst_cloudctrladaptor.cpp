// The service adaptor in this process, with the stand-in database service as a process of its
// own and a WebSocket endpoint of the test's own.
#include "backend.h"
#include "cloudctrl/cloudctrladaptor.h"
#include "cloudctrl/interface.h"
#include "ipc/configcache.h"
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "testendpoint.h"
#include "tests/ipc/servicefixture.h"
#include "tests/logcapture.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using backend::StartedProcess;

class TestCloudCtrlAdaptor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void remotelyCallableSlots();
    void stages_data();
    void stages();
    void databaseStages();
    void destructionReleasesDatabase();
    void cloudStage();
    void quitEndsTheLoop();

private:
    bool startDatabase();

    std::unique_ptr<OwnBusyTable> m_busyTable;
    QTemporaryDir m_dir;
    std::unique_ptr<StartedProcess> m_database;
};

void TestCloudCtrlAdaptor::initTestCase()
{
    QVERIFY(m_dir.isValid());
    useSettingsIn(m_dir);
    // The busy table is held for the whole run and released only in cleanupTestCase.
    m_busyTable = std::make_unique<OwnBusyTable>(backend::segmentName(), "com.vux.zoru.cloudctrl");
    limitBlockingWaits();
}

void TestCloudCtrlAdaptor::cleanupTestCase()
{
    // Resets in reverse order of creation, so the database process ends while the busy table still
    // exists.
    m_database.reset();
    m_busyTable.reset();
}

bool TestCloudCtrlAdaptor::startDatabase()
{
    // Replacing the pointer destroys the process object of any earlier test, so each test gets a
    // fresh database.
    m_database = std::make_unique<StartedProcess>("database");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The database's configuration goes under the temporary folder, next to its values file.
    environment.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
    return m_database->start(backend::tool("databaseservice"),
               { "--values", m_dir.filePath("values.conf") }, environment)
        && m_database->waitForLine(QStringLiteral("listening as com.vux.zoru.database"));
}

void TestCloudCtrlAdaptor::remotelyCallableSlots()
{
    cci::CloudInterface cloud;
    CloudCtrlAdaptor adaptor(nullptr, &cloud);
    QCOMPARE(adaptor.serviceName(), QStringLiteral("com.vux.zoru.cloudctrl"));

    const QMetaObject *meta = adaptor.metaObject();
    const int run = meta->indexOfMethod("run(int)");
    const int quit = meta->indexOfMethod("quit()");
    QVERIFY(run >= 0);
    // quit() must exist and be declared after run(int). It must be one-way (Q_NOREPLY), so callers
    // do not wait for an answer.
    QVERIFY(quit > run);
    QCOMPARE(meta->method(run).access(), QMetaMethod::Public);
    QCOMPARE(meta->method(quit).access(), QMetaMethod::Public);
    QCOMPARE(QByteArray(meta->method(quit).tag()), QByteArray("Q_NOREPLY"));
    // The database's signal reaches a slot that no client may call.
    const int backup = meta->indexOfSlot("onLoadingBackupFinished()");
    QVERIFY(backup >= 0);
    QVERIFY(meta->method(backup).access() != QMetaMethod::Public);
    // instance() points at the adaptor constructed last; destructionReleasesDatabase checks that
    // it is cleared again.
    QCOMPARE(CloudCtrlAdaptor::instance(), &adaptor);
}

void TestCloudCtrlAdaptor::stages_data()
{
    QTest::addColumn<QList<int>>("stages");
    QTest::addColumn<QList<QByteArray>>("warnings");

    QTest::newRow("255 first") << QList<int> { 255 }
                               << QList<QByteArray> { "received same run stage twice 255 " };
    QTest::newRow("the same stage twice")
        << QList<int> { 5, 5 } << QList<QByteArray> { "received same run stage twice 5 " };
    QTest::newRow("other stages are recorded") << QList<int> { 5, 6, 5 } << QList<QByteArray>();
    QTest::newRow("stage 2 without a database") << QList<int> { 2 } << QList<QByteArray>();
}

void TestCloudCtrlAdaptor::stages()
{
    QFETCH(QList<int>, stages);
    QFETCH(QList<QByteArray>, warnings);

    cci::CloudInterface cloud;
    CloudCtrlAdaptor adaptor(nullptr, &cloud);
    LogCapture capture;
    for (const int stage : stages)
        adaptor.run(stage);
    QCOMPARE(logBodies(capture), warnings);
    for (const LogCapture::Line &line : capture.lines())
        QCOMPARE(line.priority, LOG_USER | LOG_WARNING);
    // The stage is recorded even when it caused a warning.
    QCOMPARE(adaptor.runStage(), stages.last());
    // No row uses stage 0, the stage that databaseStages shows opening the database connection.
    QVERIFY(!adaptor.databaseInterface());
}

void TestCloudCtrlAdaptor::databaseStages()
{
    QVERIFY(startDatabase());
    cci::CloudInterface cloud;
    CloudCtrlAdaptor adaptor(nullptr, &cloud);
    LogCapture capture;

    adaptor.run(0);
    const QWeakPointer<SocketInterface> first = adaptor.databaseInterface();
    QVERIFY(first && first.toStrongRef()->isConnected());
    // Stage 0 also gives the shared configuration cache a connected database interface.
    QVERIFY(ConfigCache::instance()->databaseInterface());
    QVERIFY(ConfigCache::instance()->databaseInterface()->isConnected());
    // The backup signal has a slot here, so the binding is not refused.
    QCOMPARE(logBodies(capture), QList<QByteArray>());

    adaptor.run(2);
    QVERIFY(!adaptor.databaseInterface());
    // A null weak pointer means that no strong reference is left anywhere, the cache's included.
    QVERIFY(first.isNull());

    adaptor.run(0);
    QVERIFY(adaptor.databaseInterface());
    QVERIFY(adaptor.databaseInterface()->isConnected());
    QCOMPARE(logBodies(capture), QList<QByteArray>());

    // The signal arrives at the slot.
    SocketInterface database(0, "com.vux.zoru.database", m_dir.path());
    // A separate connection asks the database to load a backup. The signal it emits afterwards
    // must reach the adaptor's slot, which logs the awaited line.
    database.call(SocketInterface::NonBlocking, "loadBackup");
    QTRY_VERIFY_WITH_TIMEOUT(
        logBodies(capture).contains("database service finished loading a backup "), 30000);
}

void TestCloudCtrlAdaptor::destructionReleasesDatabase()
{
    QVERIFY(startDatabase());
    cci::CloudInterface cloud;
    auto adaptor = std::make_unique<CloudCtrlAdaptor>(nullptr, &cloud);
    adaptor->run(0);
    const QWeakPointer<SocketInterface> database = adaptor->databaseInterface();
    QVERIFY(database);

    adaptor.reset();
    // Destroying the adaptor drops the last reference to its database interface.
    QVERIFY(database.isNull());
    // A save command after the adaptor has gone finds no adaptor instead of a freed one.
    QCOMPARE(CloudCtrlAdaptor::instance(), nullptr);
}

void TestCloudCtrlAdaptor::cloudStage()
{
    TestEndpoint endpoint;
    // listen() with no port lets the system choose one, and url() carries the chosen port.
    QVERIFY(endpoint.listen());
    cci::CloudInterface cloud;
    // The endpoint is set before the adaptor exists, so stage 128 connects to this test's server.
    cloud.connection().setEndpoint(endpoint.url());
    CloudCtrlAdaptor adaptor(nullptr, &cloud);

    adaptor.run(128);
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.connections, 1, 30000);
    // A connection counted by the server is not yet open on the client side, so both are awaited.
    QTRY_VERIFY_WITH_TIMEOUT(cloud.connection().isOpen(), 30000);
    QCOMPARE(endpoint.path, QStringLiteral("/sock"));

    // A later stage 128 opens the connection anew.
    adaptor.run(5);
    adaptor.run(128);
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.connections, 2, 30000);
}

void TestCloudCtrlAdaptor::quitEndsTheLoop()
{
    cci::CloudInterface cloud;
    CloudCtrlAdaptor adaptor(nullptr, &cloud);
    LogCapture capture;
    // quit() ends the application's loop only, as it ends main's in the service.
    QTimer::singleShot(0, &adaptor, [&adaptor]() { adaptor.quit(); });
    // This fallback makes a hung loop end with 1, which fails the comparison instead of blocking
    // the run; both timers are dropped if the adaptor is destroyed first.
    QTimer::singleShot(30000, &adaptor, []() { QCoreApplication::exit(1); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(logBodies(capture), QList<QByteArray>());
}

// A guiless QCoreApplication is enough here, and quitEndsTheLoop runs its event loop.
QTEST_GUILESS_MAIN(TestCloudCtrlAdaptor)
#include "tst_cloudctrladaptor.moc"
