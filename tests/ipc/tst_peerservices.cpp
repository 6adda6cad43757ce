/*
 * Checks the peer services' calls against the exact bytes that a raw peer reads from its socket,
 * and checks how SocketSettings are read from the shared settings. Each test function gets a fresh
 * temporary folder, a RawPeer listening in it and a SocketInterface connected to that peer. The
 * busy table lives for the whole test case. Replies are queued on the peer before each blocking
 * call, and call ids are pinned, so the expected frames can be written out byte for byte.
 */
#include "ipc/peerservices.h"
#include "ipc/socketinterface.h"
#include "ipc/sockettracker.h"
#include "tests/hexbytes.h"
#include "tests/ipc/rawpeer.h"
#include "tests/ipc/servicefixture.h"
#include "tests/ownsettings.h"
#include "tests/runname.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

QByteArray segmentName()
{
    return runname::of("tst_peerservices_");
}

} // namespace

// The peers find their slots by the names of the value types sent, so the types of the values
// are as much the contract as the method names; these tests read them off the wire.
class TestPeerServices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void socketSettings_data();
    void socketSettings();
    void saveProjectToFile_data();
    void saveProjectToFile();
    void messagesOnTheWire();

private:
    std::unique_ptr<OwnBusyTable> m_busyTable;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RawPeer> m_peer;
    std::unique_ptr<SocketInterface> m_interface;
};

void TestPeerServices::initTestCase()
{
    // Created once for all rows and test functions, and released last in cleanupTestCase.
    m_busyTable = std::make_unique<OwnBusyTable>(segmentName(), "tst.peers", "tst.raw");
    limitBlockingWaits();
}

void TestPeerServices::cleanupTestCase()
{
    // Teardown runs in reverse order of creation: the client first, then its peer, then the table
    // that both were started under.
    m_interface.reset();
    m_peer.reset();
    m_busyTable.reset();
}

void TestPeerServices::init()
{
    // The previous row's interface is dropped before its peer and folder are replaced, so it never
    // outlives them.
    m_interface.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_peer = std::make_unique<RawPeer>();
    QVERIFY(m_peer->listen(m_dir->filePath("tst.raw")));
    // The interface is built between listen and accept, so its connection waits in the listener's
    // backlog until the accept on the next line picks it up.
    m_interface = std::make_unique<SocketInterface>(0, "tst.raw", m_dir->path());
    QVERIFY(m_peer->accept());
}

void TestPeerServices::socketSettings_data()
{
    QTest::addColumn<QVariant>("dir");
    QTest::addColumn<QVariant>("type");
    QTest::addColumn<QString>("expectedDir");
    QTest::addColumn<int>("expectedType");

    // With neither key set, the folder falls back to "/tmp" and the type to 0, the local socket.
    QTest::newRow("defaults") << QVariant() << QVariant() << "/tmp" << 0;
    QTest::newRow("tcp") << QVariant("/run/zoru") << QVariant("tcp") << "/run/zoru" << 1;
    QTest::newRow("only the exact text selects tcp")
        << QVariant("/run/zoru") << QVariant("TCP") << "/run/zoru" << 0;
    QTest::newRow("anything else is local") << QVariant() << QVariant("unix") << "/tmp" << 0;
}

void TestPeerServices::socketSettings()
{
    QFETCH(QVariant, dir);
    QFETCH(QVariant, type);
    QFETCH(QString, expectedDir);
    QFETCH(int, expectedType);
    {
        QSettings shared(QStringLiteral("kelvo"), QStringLiteral("database"));
        // Clearing first keeps one row's keys out of the next row's read.
        shared.clear();
        if (dir.isValid())
            shared.setValue(QStringLiteral("socketDir"), dir);
        if (type.isValid())
            shared.setValue(QStringLiteral("socketType"), type);
    }
    const SocketSettings settings = SocketSettings::read();
    QCOMPARE(settings.socketDir, expectedDir);
    QCOMPARE(settings.socketType, expectedType);
}

void TestPeerServices::saveProjectToFile_data()
{
    QTest::addColumn<QByteArray>("reply"); // after the call id
    QTest::addColumn<int>("type"); // of the answer handed back, as it came
    QTest::addColumn<bool>("saved");

    QTest::newRow("true") << hex("010b01") << int(Bool) << true;
    QTest::newRow("false") << hex("010b00") << int(Bool) << false;
    // An answer of another type is handed back with its own type, and its toBool is expected to be
    // false.
    QTest::newRow("a value of another type") << hex("010501000000") << int(Int32) << false;
    QTest::newRow("no value") << hex("0100") << int(Invalid) << false;
    // A failure reply carries no value, so the answer is invalid and toBool is not checked.
    QTest::newRow("failure reply") << hex("00") << int(Invalid) << false;
}

void TestPeerServices::saveProjectToFile()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, type);
    QFETCH(bool, saved);

    // The reply is on its way before the blocking call starts waiting for it.
    m_peer->send(hex("45bfd7a303"
                     "2000")
        + reply);
    // Pinning the id makes the outgoing call carry the same id as the reply already queued above.
    SocketInterface::setNextCallId(0x20);
    const SocketArgument answer = DatabaseService::saveProjectToFile(*m_interface, "/tmp/p.zip");
    QCOMPARE(int(answer.type()), type);
    // The value is compared only for a valid answer, since the invalid rows expect no value at
    // all.
    if (answer.isValid())
        QCOMPARE(answer.toBool(), saved);
    const QByteArray call = hex("45bfd7a300"
                                "2000")
        + "saveProjectToFile" + hex("00") + hex("020a000000") + "/tmp/p.zip" + hex("00");
    // The comparison is done in hex, so a mismatch prints readable bytes.
    QCOMPARE(m_peer->receive(call.size()).toHex(), call.toHex());
}

void TestPeerServices::messagesOnTheWire()
{
    SocketInterface::setNextCallId(0x30);
    m_peer->send(hex("45bfd7a303"
                     "3000"
                     "01"
                     "0102000000")
        + "en");
    // Only this call has a reply queued. The three calls after it expect none, so each one returns
    // without waiting.
    const SocketArgument value = DatabaseService::getConfigValue(*m_interface, "lang");
    QCOMPARE(value.toDebugString(), QString("QString:en"));
    DatabaseService::setConfigValue(*m_interface, "lang", "de", true, false);
    DiagnosisService::ping(*m_interface, "com.vux.zoru.cloudctrl", 255);
    DiagnosisService::permaLog(*m_interface, "cloudctrl line");

    const QByteArray expected = hex("45bfd7a300"
                                    "3000")
        + "getConfigValue" + hex("00") + hex("0104000000") + "lang"
        + hex("00")
        // setConfigValue without reply: key, value, flag
        + hex("45bfd7a301") + "setConfigValue" + hex("00") + hex("0104000000") + "lang"
        + hex("0102000000") + "de" + hex("0b01")
        + hex("00")
        // ping: service name and run stage
        + hex("45bfd7a301") + "ping" + hex("00") + hex("0116000000") + "com.vux.zoru.cloudctrl"
        + hex("05ff000000")
        + hex("00")
        // permaLog: one String8
        + hex("45bfd7a301") + "permaLog" + hex("00") + hex("020e000000") + "cloudctrl line"
        + hex("00");
    // All four frames arrive back to back on one stream, so one read of the combined size takes
    // them all in call order.
    QCOMPARE(m_peer->receive(expected.size()).toHex(), expected.toHex());
}

TEST_MAIN_WITH_OWN_SETTINGS(TestPeerServices)

#include "tst_peerservices.moc"
