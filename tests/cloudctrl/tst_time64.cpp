// Our code is built with 64-bit time_t and off_t even on the 32-bit target, whose Qt keeps a
// 32-bit time_t inside. Dates after January 2038 then go wrong only there, without a sound on
// x86_64: when a build loses the 64-bit flags, or when a time passes between the C library and
// Qt through a 32-bit value. The command times in log lines rest on these conversions.
#include <QDateTime>
#include <QtTest>

#include <sys/types.h>
#include <time.h>

namespace {

// Central European time with its summer rule, spelled out so that no zone database is needed.
constexpr char Zone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

QString format(const struct tm &fields)
{
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return QString::fromLatin1(text);
}

} // namespace

class TestTime64 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void typesAreWide();
    void datesAfter2038_data();
    void datesAfter2038();
};

void TestTime64::initTestCase()
{
    qputenv("TZ", Zone);
    tzset();
}

void TestTime64::typesAreWide()
{
    QCOMPARE(sizeof(time_t), size_t(8));
    QCOMPARE(sizeof(off_t), size_t(8));
}

void TestTime64::datesAfter2038_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("utc");
    QTest::addColumn<QString>("local");

    QTest::newRow("last second of 32-bit time") << qint64(2147483647) << "2038-01-19 03:14:07"
                                                << "2038-01-19 04:14:07";
    QTest::newRow("first second after 32-bit time") << qint64(2147483648) << "2038-01-19 03:14:08"
                                                    << "2038-01-19 04:14:08";
    QTest::newRow("summer time after 2038") << qint64(2224800000) << "2040-07-02 00:00:00"
                                            << "2040-07-02 02:00:00";
    QTest::newRow("beyond unsigned 32-bit time") << qint64(4294967296) << "2106-02-07 06:28:16"
                                                 << "2106-02-07 07:28:16";
}

void TestTime64::datesAfter2038()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, utc);
    QFETCH(QString, local);

    // The C library, through our time_t.
    const time_t t = time_t(seconds);
    struct tm fields = {};
    QVERIFY(gmtime_r(&t, &fields));
    QCOMPARE(format(fields), utc);
    QCOMPARE(qint64(timegm(&fields)), seconds);
    QVERIFY(localtime_r(&t, &fields));
    QCOMPARE(format(fields), local);
    QCOMPARE(qint64(mktime(&fields)), seconds);

    // Qt: a command's receive time is a local QDateTime; the distance between two stays right.
    const QDateTime received = QDateTime::fromSecsSinceEpoch(seconds);
    QCOMPARE(received.toString("yyyy-MM-dd HH:mm:ss"), local);
    QCOMPARE(received.toSecsSinceEpoch(), seconds);
    QCOMPARE(QDateTime(received.date(), received.time()).toSecsSinceEpoch(), seconds);
    QCOMPARE(
        QDateTime::fromSecsSinceEpoch(seconds - 5).msecsTo(received.addSecs(5)), qint64(10000));
}

QTEST_GUILESS_MAIN(TestTime64)
#include "tst_time64.moc"
