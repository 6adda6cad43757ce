/*
 * Tests SlotTable, which resolves a call's name and argument values to a slot of a QObject's
 * meta-object and then invokes it. findsEachSlotByNameAndValueTypes runs a fixed list of look-ups
 * against one table and checks the index, return type, name and signature of each result. invoke
 * finds a slot and calls it through the static SlotTable::invoke on a Service. It then compares
 * the debug text of the returned value and the count of void calls.
 */
#include "ipc/slottable.h"

#include <QtTest>

// Lets SocketArgument live in a QVariant, which QList<SocketArgument> needs to be a QTest data
// column.
Q_DECLARE_METATYPE(SocketArgument)

namespace {

// echo is overloaded three ways, so a look-up must choose by value types and not by name alone.
// scaled has a default argument, so one or two values both match. changed is a signal, and guarded
// and hidden are not public slots; the table must offer none of these three.
class Service : public QObject
{
    Q_OBJECT

public:
    // Counts calls of nothing, so invoke can see that a void slot really ran.
    int nothings = 0;

public Q_SLOTS:
    int echo(int value) { return value; }
    QString echo(QString value) { return value; }
    char echo(char value) { return value; }
    QString pair(QString text, int number)
    {
        return text + QLatin1Char('=') + QString::number(number);
    }
    void nothing() { ++nothings; }
    int scaled(int value, int factor = 2) { return value * factor; }

Q_SIGNALS:
    void changed(QString text);

protected Q_SLOTS:
    void guarded() { }

private Q_SLOTS:
    void hidden() { }
};

// One expected result. For a non-callable row the slot must come back with index -1 and an Invalid
// return type, yet still carry the requested name and the signature built from the values.
struct Lookup
{
    QByteArray name;
    QList<SocketArgument> values;
    QByteArray signature;
    bool callable;
    ValueType returnType;
};

} // namespace

class TestSlotTable : public QObject
{
    Q_OBJECT

private slots:
    void findsEachSlotByNameAndValueTypes();
    void invoke_data();
    void invoke();
};

// One table answers every look-up, each twice and in between the others, so that one that
// was kept must not answer for another of the same name or the same types.
void TestSlotTable::findsEachSlotByNameAndValueTypes()
{
    // A qint8 value stands for char and finds echo(char) with an Int8 return. A uint value builds
    // echo(uint) and matches no overload, so integer types are not converted. Reversed pair values
    // miss as well, since order is part of the signature.
    const QList<Lookup> lookups {
        { "echo", { SocketArgument(5) }, "echo(int)", true, Int32 },
        { "echo", { SocketArgument(QString("x")) }, "echo(QString)", true, String16 },
        { "echo", { SocketArgument(qint8(1)) }, "echo(char)", true, Int8 },
        { "echo", { SocketArgument(5), SocketArgument(6) }, "echo(int,int)", false, Invalid },
        { "echo", { SocketArgument(uint(5)) }, "echo(uint)", false, Invalid },
        { "pair", { SocketArgument(QString("a")), SocketArgument(1) }, "pair(QString,int)", true,
            String16 },
        { "pair", { SocketArgument(1), SocketArgument(QString("a")) }, "pair(int,QString)", false,
            Invalid },
        { "nothing", {}, "nothing()", true, Invalid },
        { "scaled", { SocketArgument(3) }, "scaled(int)", true, Int32 },
        { "scaled", { SocketArgument(3), SocketArgument(4) }, "scaled(int,int)", true, Int32 },
        { "changed", { SocketArgument(QString("a")) }, "changed(QString)", false, Invalid },
        { "guarded", {}, "guarded()", false, Invalid },
        { "hidden", {}, "hidden()", false, Invalid },
        { "deleteLater", {}, "deleteLater()", false, Invalid },
        { "absent", {}, "absent()", false, Invalid },
    };
    Service service;
    SlotTable table(service.metaObject());
    for (int round = 0; round < 2; ++round) {
        for (const Lookup &lookup : lookups) {
            const CallableSlot slot
                = table.find(lookup.name, lookup.values.constData(), int(lookup.values.size()));
            // Expected indexes come from Qt's own meta-object, so no method position is
            // hard-coded.
            const int expected = lookup.callable
                ? service.metaObject()->indexOfMethod(lookup.signature.constData())
                : -1;
            QVERIFY2(!lookup.callable || expected >= 0, lookup.signature.constData());
            // Misses report -1 whatever the reason: wrong types, a signal, a non-public slot, a
            // QObject slot or a missing name.
            QCOMPARE(slot.index, expected);
            QCOMPARE(slot.returnType, lookup.returnType);
            QCOMPARE(slot.name, lookup.name);
            QCOMPARE(slot.signature, lookup.signature);
        }
    }
}

void TestSlotTable::invoke_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QList<SocketArgument>>("values");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("nothings");

    QTest::newRow("int") << QByteArray("echo") << QList<SocketArgument> { SocketArgument(7) }
                         << "int:7" << 0;
    QTest::newRow("values in order")
        << QByteArray("pair")
        << QList<SocketArgument> { SocketArgument(QString("a")), SocketArgument(3) }
        << "QString:a=3" << 0;
    // scaled(5) runs with the default factor 2, so 5 × 2 gives 10.
    QTest::newRow("default argument left out")
        << QByteArray("scaled") << QList<SocketArgument> { SocketArgument(5) } << "int:10" << 0;
    // A void slot leaves returned with empty debug text, and nothings goes from 0 to 1.
    QTest::newRow("void slot") << QByteArray("nothing") << QList<SocketArgument>() << "" << 1;
}

void TestSlotTable::invoke()
{
    QFETCH(QByteArray, name);
    QFETCH(QList<SocketArgument>, values);
    QFETCH(QString, result);
    QFETCH(int, nothings);
    Service service;
    SlotTable table(service.metaObject());
    const CallableSlot slot = table.find(name, values.constData(), int(values.size()));
    // invoke reads a fixed array of MaxCallValues entries; slots past the given values stay
    // default-constructed.
    SocketArgument arguments[MaxCallValues];
    std::copy(values.cbegin(), values.cend(), arguments);
    SocketArgument returned;
    QVERIFY(SlotTable::invoke(&service, slot, arguments, returned));
    // The debug text is the type and value, as QString:a=3 for pair("a", 3).
    QCOMPARE(returned.toDebugString(), result);
    QCOMPARE(service.nothings, nothings);
}

QTEST_GUILESS_MAIN(TestSlotTable)
#include "tst_slottable.moc"
