/*
 * Runs a ConfigCache against a separate database service process and checks which answers come
 * from memory and which are read from the service. Each test starts the service in a fresh
 * temporary socket folder. askDatabase opens its own blocking SocketInterface, so the test can
 * seed values, send change or batch signals and read the service's readCount without going through
 * the cache. The busy table lives for the whole run; init points the socket settings at a new
 * folder before each test, and cleanup stops the service before that folder is removed.
 */
#include "ipc/configcache.h"
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tests/ipc/servicefixture.h"
#include "tests/ipc/serviceprocess.h"
#include "tests/logcapture.h"
#include "tests/ownsettings.h"
#include "tests/runname.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// The busy table and every service start use this one name, built by runname::of from the test's
// prefix.
QByteArray segmentName()
{
    return runname::of("tst_configcache_");
}

// The service name, passed to the busy table, to each service start and to every connection the
// test opens.
const char *const Database = "com.vux.zoru.database";

} // namespace

class TestConfigCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void readsEachKeyOnce();
    void changeSignalsKeepTheCacheCurrent();
    void batchUpdates_data();
    void batchUpdates();
    void writes();
    void nonBlockingWriteKeepsValueOnError();
    void databaseUnreachable();
    void failedReadCachesNothing();
    void survivesDatabaseRestart();
    void staleValuesAfterDatabaseRestart_data();
    void staleValuesAfterDatabaseRestart();
    void processWideInstance();
    void boundedInBytesAndEntries_data();
    void boundedInBytesAndEntries();
    void valueNotCachedIsReadFromTheDatabase();
    void changeBeyondTheMessageLimitLeftAStaleValue();

private:
    bool startDatabase(const char *mode = "database");
    // The database's own view, through a connection of the test's own.
    SocketArgument askDatabase(const QByteArray &method, const SocketArgument &value = {},
        const SocketArgument &value2 = {});

    // Created in initTestCase and released in cleanupTestCase, so one table serves every test of
    // the run.
    std::unique_ptr<OwnBusyTable> m_busyTable;
    // Replaced in each init and removed in cleanup, so no test sees another's socket folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    ServiceProcess m_database;
};

void TestConfigCache::initTestCase()
{
    m_busyTable = std::make_unique<OwnBusyTable>(segmentName(), "tst.cache", Database);
    limitBlockingWaits();
}

void TestConfigCache::cleanupTestCase()
{
    m_busyTable.reset();
}

void TestConfigCache::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Every connection made during the test, the cache's included, finds the service through this
    // folder.
    setSocketSettings(m_dir->path(), QStringLiteral("local"));
}

void TestConfigCache::cleanup()
{
    // The service is stopped first, while its socket folder still exists, and the folder is
    // removed afterwards.
    m_database.stop();
    m_dir.reset();
}

bool TestConfigCache::startDatabase(const char *mode)
{
    // The mode picks how the service process behaves; failedReadCachesNothing passes "echo" for a
    // service without getConfigValue.
    return m_database.start(0, m_dir->path(), Database, segmentName(), mode);
}

SocketArgument TestConfigCache::askDatabase(
    const QByteArray &method, const SocketArgument &value, const SocketArgument &value2)
{
    // Each question uses a fresh connection apart from the cache's own. That way the cache's
    // connection is untouched, and readCount counts only the cache's reads.
    SocketInterface database(0, Database, m_dir->path());
    return database.call(SocketInterface::Blocking, method, value, value2);
}

// Three reads of one key, with and without ok, cost the service one read. An unset key then costs
// one more read and comes back empty with ok set.
void TestConfigCache::readsEachKeyOnce()
{
    QVERIFY(startDatabase());
    askDatabase(
        "preset", SocketArgument(QStringLiteral("lang")), SocketArgument(QStringLiteral("de")));
    ConfigCache cache;

    bool ok = false;
    QCOMPARE(cache.getConfigValue("lang", &ok), QString("de"));
    QVERIFY(ok);
    QCOMPARE(cache.getConfigValue("lang"), QString("de"));
    ok = false;
    QCOMPARE(cache.getConfigValue("lang", &ok), QString("de"));
    QVERIFY(ok);
    QCOMPARE(askDatabase("readCount").toInt32(), 1);
    // An unknown key is an empty value, and cached like every other.
    QCOMPARE(cache.getConfigValue("unset", &ok), QString());
    QVERIFY(ok);
    QCOMPARE(askDatabase("readCount").toInt32(), 2);
}

void TestConfigCache::changeSignalsKeepTheCacheCurrent()
{
    QVERIFY(startDatabase());
    ConfigCache cache;
    QVERIFY(cache.openDatabase());
    QVERIFY(cache.openDatabase()); // an open connection is kept

    askDatabase("changeValue", SocketArgument(QStringLiteral("fresh")),
        SocketArgument(QStringLiteral("1")));
    // QTRY_COMPARE waits because the change arrives as a signal through the event loop. The
    // readCount of 0 that follows shows the value came from the signal, not from a read.
    QTRY_COMPARE(cache.cachedValues().value("fresh"), QString("1"));
    QCOMPARE(cache.getConfigValue("fresh"), QString("1"));
    QCOMPARE(askDatabase("readCount").toInt32(), 0);
}

void TestConfigCache::batchUpdates_data()
{
    QTest::addColumn<QStringList>("batch");
    QTest::addColumn<QStringList>("cached"); // keys and values after the batch
    QTest::addColumn<QByteArray>("logged");

    // Each test seeds old=cached before the batch arrives, so a valid batch must drop that entry.
    QTest::newRow("even list replaces the cache, the later pair wins")
        << QStringList { "new", "1", "other", "x", "new", "2" }
        << QStringList { "new", "2", "other", "x" } << QByteArray();
    QTest::newRow("empty list empties the cache") << QStringList() << QStringList() << QByteArray();
    // An odd-length list is rejected whole and logged with its length, so the seeded entry stays.
    QTest::newRow("odd list changes nothing")
        << QStringList { "new", "1", "stray" } << QStringList { "old", "cached" }
        << QByteArray("configValueBatchUpdate received an odd-length list: 3 ");
}

void TestConfigCache::batchUpdates()
{
    QFETCH(QStringList, batch);
    QFETCH(QStringList, cached);
    QFETCH(QByteArray, logged);
    QMap<QString, QString> expected;
    // The expected map is built from the flat key/value list two items at a time.
    for (int i = 0; i < cached.size(); i += 2)
        expected.insert(cached.at(i), cached.at(i + 1));

    QVERIFY(startDatabase());
    ConfigCache cache;
    // The entry is seeded through the change slot before any connection exists, so it is cached
    // without a database read.
    cache.configValueChanged("old", "cached", false);
    QVERIFY(cache.openDatabase());

    LogCapture capture;
    askDatabase("batchUpdate", SocketArgument(batch));
    // With nothing to log, the test waits for the cache to change. Otherwise it waits for the log
    // line, and the cache must then still be as seeded.
    if (logged.isEmpty()) {
        QTRY_COMPARE(cache.cachedValues(), expected);
        QVERIFY(capture.lines().isEmpty());
    } else {
        QTRY_COMPARE(logBodies(capture), QList<QByteArray> { logged });
        QCOMPARE(cache.cachedValues(), expected);
    }
}

void TestConfigCache::writes()
{
    QVERIFY(startDatabase());
    ConfigCache cache;
    // A blocking write must be stored by the service by the time the call returns, so it is
    // checked at once. The non-blocking write that follows is polled for.
    QVERIFY(cache.setConfigValue("mode", "eco", true));
    QCOMPARE(askDatabase("storedValue", SocketArgument(QStringLiteral("mode"))).toString16(),
        QString("eco"));
    QVERIFY(cache.setConfigValueNonBlocking("level", "3", false));
    QTRY_COMPARE(askDatabase("storedValue", SocketArgument(QStringLiteral("level"))).toString16(),
        QString("3"));
    QCOMPARE(cache.getConfigValue("mode"), QString("eco"));
    QCOMPARE(cache.getConfigValue("level"), QString("3"));
    // Both written values are then answered from the cache, so the service counts no reads.
    QCOMPARE(askDatabase("readCount").toInt32(), 0);

    // The database goes away during the call.
    LogCapture capture;
    QVERIFY(!cache.setConfigValue("die", "now", false));
    QVERIFY(capture.contains("setConfigValue call failed:"));
    // Once the process has ended, a read of the uncached key cannot open a connection. It reports
    // failure with an empty value and logs that the open failed.
    m_database.waitForFinished();
    bool ok = true;
    capture.clear();
    QCOMPARE(cache.getConfigValue("die", &ok), QString());
    QVERIFY(!ok);
    QVERIFY(capture.contains("failed to open interface to database"));
}

void TestConfigCache::nonBlockingWriteKeepsValueOnError()
{
    QVERIFY(startDatabase());
    ConfigCache cache;
    QVERIFY(cache.openDatabase());
    // Gone, and the cache has not heard of it yet.
    m_database.stop();

    LogCapture capture;
    // The non-blocking write fails against the stopped service, yet its value is still kept in the
    // cache and read back with ok set.
    QVERIFY(!cache.setConfigValueNonBlocking("mode", "eco", false));
    QVERIFY(capture.contains("setConfigValue call failed:"));
    bool ok = false;
    QCOMPARE(cache.getConfigValue("mode", &ok), QString("eco"));
    QVERIFY(ok);
}

void TestConfigCache::databaseUnreachable()
{
    ConfigCache cache;
    LogCapture capture;
    QVERIFY(!cache.openDatabase());
    bool ok = true;
    QCOMPARE(cache.getConfigValue("lang", &ok), QString());
    QVERIFY(!ok);
    QCOMPARE(cache.getConfigValue("lang"), QString());
    QVERIFY(!cache.setConfigValue("lang", "en", false));
    QVERIFY(!cache.setConfigValueNonBlocking("lang", "en", false));
    // With no service started, each of the five attempts tries to open the interface and logs
    // once: openDatabase, two reads and two writes.
    QCOMPARE(logBodies(capture).count("failed to open interface to database "), 5);
}

void TestConfigCache::failedReadCachesNothing()
{
    // A service without getConfigValue answers with a failure reply.
    QVERIFY(startDatabase("echo"));
    ConfigCache cache;
    LogCapture capture;
    bool ok = true;
    QCOMPARE(cache.getConfigValue("lang", &ok), QString());
    QVERIFY(!ok);
    QCOMPARE(logBodies(capture), QList<QByteArray>({ "getConfigValue call failed:  " }));
    capture.clear();
    cache.getConfigValue("lang", &ok);
    QVERIFY(!ok);
    // The second read fails and logs again, which shows the failed read left nothing in the cache.
    QCOMPARE(capture.lines().size(), 1);
}

void TestConfigCache::survivesDatabaseRestart()
{
    QVERIFY(startDatabase());
    askDatabase(
        "preset", SocketArgument(QStringLiteral("lang")), SocketArgument(QStringLiteral("de")));
    ConfigCache cache;
    QCOMPARE(cache.getConfigValue("lang"), QString("de"));
    SocketInterface *first = cache.databaseInterface();
    QVERIFY(first);

    m_database.stop();
    // The cache drops its interface when the service stops but keeps answering the key it already
    // holds.
    QTRY_VERIFY(!cache.databaseInterface());
    bool ok = false;
    QCOMPARE(cache.getConfigValue("lang", &ok), QString("de"));
    QVERIFY(ok);

    QVERIFY(startDatabase());
    askDatabase(
        "preset", SocketArgument(QStringLiteral("unit")), SocketArgument(QStringLiteral("C")));
    // Reading a key not yet cached opens a new connection to the restarted service.
    QCOMPARE(cache.getConfigValue("unit", &ok), QString("C"));
    QVERIFY(ok);
    QVERIFY(cache.databaseInterface());
    // The new connection follows the change signals again.
    askDatabase("changeValue", SocketArgument(QStringLiteral("lang")),
        SocketArgument(QStringLiteral("fr")));
    QTRY_COMPARE(cache.getConfigValue("lang"), QString("fr"));
}

void TestConfigCache::staleValuesAfterDatabaseRestart_data()
{
    QTest::addColumn<QString>("reopenedBy");
    QTest::newRow("run stage 0") << "open";
    QTest::newRow("read of an uncached key") << "read";
    QTest::newRow("write") << "write";
}

void TestConfigCache::staleValuesAfterDatabaseRestart()
{
    // While the connection was down no change could reach the cache, so nothing it holds from
    // before can be trusted once the database is back.
    QFETCH(QString, reopenedBy);
    // Before the restart "lang" is cached as de and is still answered while the service is down.
    // After the restart it is preset to fr, and each row reopens the connection in a different way
    // before fr must be read.
    const auto preset = [this](const QString &value) {
        askDatabase("preset", SocketArgument(QStringLiteral("lang")), SocketArgument(value));
    };
    QVERIFY(startDatabase());
    preset("de");
    ConfigCache cache;
    QCOMPARE(cache.getConfigValue("lang"), QString("de"));

    m_database.stop();
    QTRY_VERIFY(!cache.databaseInterface());
    QCOMPARE(cache.getConfigValue("lang"), QString("de"));

    QVERIFY(startDatabase());
    preset("fr");
    if (reopenedBy == QLatin1String("open"))
        QVERIFY(cache.openDatabase());
    else if (reopenedBy == QLatin1String("read"))
        cache.getConfigValue("unit");
    else
        QVERIFY(cache.setConfigValue("unit", "C", false));
    QVERIFY(cache.databaseInterface());
    QCOMPARE(cache.getConfigValue("lang"), QString("fr"));

    // Opening a connection that is still there keeps what was read through it.
    preset("es");
    QVERIFY(cache.openDatabase());
    QCOMPARE(cache.getConfigValue("lang"), QString("fr"));
}

void TestConfigCache::processWideInstance()
{
    // instance() makes a cache on first use and then keeps returning it. A second ConfigCache on
    // the stack does not take its place, but once the first is deleted, the next one constructed
    // becomes the instance.
    ConfigCache *created = ConfigCache::instance();
    QCOMPARE(ConfigCache::instance(), created);
    {
        ConfigCache second;
        QCOMPARE(ConfigCache::instance(), created);
    }
    delete created;
    ConfigCache next;
    QCOMPARE(ConfigCache::instance(), &next);
}

void TestConfigCache::boundedInBytesAndEntries_data()
{
    // Each change is "key size" (a value of that many characters); the cache has room for two
    // entries of 100 characters, unless entries are fewer.
    QTest::addColumn<int>("maxEntries");
    QTest::addColumn<bool>("asBatch");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QStringList>("cached");
    QTest::addColumn<int>("logged");

    // The byte limit is twice one entry of a one-letter key with a 100-character value, so any two
    // such entries fill it exactly.
    QTest::newRow("within both bounds")
        << 10 << false << QStringList { "a 100", "b 100" } << QStringList { "a", "b" } << 0;
    // Both c 100 and c 90 are refused but log only once for c; d 100 logs once more, giving 2.
    QTest::newRow("beyond the bytes left, logged once per key")
        << 10 << false << QStringList { "a 100", "b 100", "c 100", "c 90", "d 100" }
        << QStringList { "a", "b" } << 2;
    QTest::newRow("beyond the entries")
        << 2 << false << QStringList { "a 1", "b 1", "c 1" } << QStringList { "a", "b" } << 1;
    // Replacing a's value uses no new entry, so the limit of two entries is not exceeded.
    QTest::newRow("a kept key takes no new entry")
        << 2 << false << QStringList { "a 1", "b 1", "a 5" } << QStringList { "a", "b" } << 0;
    // When a 300 does not fit, the older a 100 is dropped too rather than left stale, which
    // empties the cache.
    QTest::newRow("a value too big drops the key's older one")
        << 10 << false << QStringList { "a 100", "a 300" } << QStringList {} << 1;
    // Once a and b fill the room, c 100 is refused and logged. When a shrinks to 1, room is freed
    // and c 1 then fits.
    QTest::newRow("a smaller value makes room")
        << 10 << false << QStringList { "a 100", "b 100", "c 100", "a 1", "c 1" }
        << QStringList { "a", "b", "c" } << 1;
    // The batch replaces the seeded "gone" entry and applies its pairs in list order, with the
    // same outcome and log count as the single changes.
    QTest::newRow("a batch keeps what fits, in list order")
        << 10 << true << QStringList { "a 100", "b 100", "c 100", "a 1", "c 1" }
        << QStringList { "a", "b", "c" } << 1;
}

// A database that sends more than the cache may hold: what does not fit is not cached, the
// count of bytes stays true as values come and go, and a key is logged once, not per change.
void TestConfigCache::boundedInBytesAndEntries()
{
    QFETCH(int, maxEntries);
    QFETCH(bool, asBatch);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, cached);
    QFETCH(int, logged);

    ConfigCache cache;
    QCOMPARE(cache.maxBytes(), ConfigCache::DefaultMaxBytes);
    QCOMPARE(cache.maxEntries(), ConfigCache::DefaultMaxEntries);
    const auto keyOf = [](const QString &change) { return change.section(' ', 0, 0); };
    // The limits are set before any change, so every row starts from an empty cache with the same
    // byte room.
    cache.setLimits(2 * ConfigCache::entryBytes(keyOf("a 100"), QString(100, 'v')), maxEntries);
    QStringList batch;
    LogCapture capture;
    for (const QString &change : changes) {
        const QString key = keyOf(change);
        // The number after the blank gives the length of the value, made of repeated 'v'
        // characters.
        const QString value(change.section(' ', 1).toInt(), 'v');
        if (asBatch)
            batch << key << value;
        else
            cache.configValueChanged(key, value, false);
    }
    if (asBatch) {
        // The entry is seeded before the batch so that its absence afterwards shows the batch
        // replaces the cache rather than merging into it.
        cache.configValueChanged("gone", "x", false);
        cache.configValueBatchUpdate(batch);
    }

    QCOMPARE(cache.cachedValues().keys(), cached);
    // Recounting bytes from what remains checks that the cache's running total kept step with
    // additions, replacements and drops.
    qint64 bytes = 0;
    for (auto it = cache.cachedValues().cbegin(); it != cache.cachedValues().cend(); ++it)
        bytes += ConfigCache::entryBytes(it.key(), it.value());
    QCOMPARE(cache.cachedBytes(), bytes);
    QCOMPARE(capture.lines().size(), logged);
    for (const LogCapture::Line &line : capture.lines()) {
        // Every refusal is logged as a user-facility warning.
        QCOMPARE(line.priority, LOG_USER | LOG_WARNING);
        QVERIFY2(line.text.contains("not caching the configuration value of key"),
            line.text.constData());
    }
}

void TestConfigCache::valueNotCachedIsReadFromTheDatabase()
{
    QVERIFY(startDatabase());
    const QString big(1000, 'b');
    askDatabase("preset", SocketArgument(QStringLiteral("big")), SocketArgument(big));
    ConfigCache cache;
    // With room for 1000 bytes, a value of 1000 characters never fits, so each read of it goes to
    // the service and readCount rises by one per read.
    cache.setLimits(1000, 10);

    LogCapture capture;
    for (int read = 1; read <= 2; ++read) {
        bool ok = false;
        QCOMPARE(cache.getConfigValue("big", &ok), big);
        QVERIFY(ok);
        QCOMPARE(askDatabase("readCount").toInt32(), read);
    }
    // The write is not cached either, so the read after it is the service's third read. Across two
    // reads and a write, the key is logged only once.
    QVERIFY(cache.setConfigValue("big", big + "2", false));
    QCOMPARE(cache.getConfigValue("big"), big + "2");
    QCOMPARE(askDatabase("readCount").toInt32(), 3);
    QCOMPARE(logBodies(capture),
        QList<QByteArray> { "not caching the configuration value of key big: with its key it "
                            "takes 2166 bytes, and the cache has 1000 of its 1000 bytes left; its "
                            "reads go to the database " });

    // A kept value that grows beyond the room is no longer answered from memory.
    QCOMPARE(cache.getConfigValue("small"), QString());
    // "small" was read once (count 4) and cached as empty. Growing it past the room by a change
    // signal removes it from the cache, so the next read goes to the service (count 5).
    askDatabase("changeValue", SocketArgument(QStringLiteral("small")), SocketArgument(big));
    QTRY_VERIFY(!cache.cachedValues().contains("small"));
    QCOMPARE(cache.getConfigValue("small"), big);
    QCOMPARE(askDatabase("readCount").toInt32(), 5);
}

// Regression: a change beyond what the cache's connection takes was dropped with that
// connection, and the value from before it was still answered.
void TestConfigCache::changeBeyondTheMessageLimitLeftAStaleValue()
{
    // The message size limit is set before the service starts and before the cache connects. The
    // guard sets it back to 0 on every exit from the test.
    SocketInterface::setMessageSizeLimit(64 * 1024);
    const auto restore = qScopeGuard([] { SocketInterface::setMessageSizeLimit(0); });
    QVERIFY(startDatabase());
    askDatabase(
        "preset", SocketArgument(QStringLiteral("lang")), SocketArgument(QStringLiteral("de")));
    ConfigCache cache;
    QCOMPARE(cache.getConfigValue("lang"), QString("de"));

    LogCapture capture;
    // The change value is 64 * 1024 characters, which makes the message larger than the 65536-byte
    // limit. The cache's connection is closed on it, and the cache must then empty itself instead
    // of keeping de.
    askDatabase("changeValue", SocketArgument(QStringLiteral("lang")),
        SocketArgument(QString(64 * 1024, 'x')));
    QTRY_VERIFY(!cache.databaseInterface());
    QVERIFY(capture.contains("of more than 65536 bytes: connection closed"));
    QVERIFY(cache.cachedValues().isEmpty());

    // With the cache empty and its connection gone, this read opens a new connection and returns
    // fr from the service, not the earlier de.
    askDatabase(
        "preset", SocketArgument(QStringLiteral("lang")), SocketArgument(QStringLiteral("fr")));
    QCOMPARE(cache.getConfigValue("lang"), QString("fr"));
}

TEST_MAIN_WITH_OWN_SETTINGS(TestConfigCache)

#include "tst_configcache.moc"
