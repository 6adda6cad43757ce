#include "json/minijson.h"

#include <QtTest>

#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>

using minijson::CArray;
using minijson::CEntity;
using minijson::CException;
using minijson::CObject;

namespace {

std::unique_ptr<CEntity> parse(const char *text)
{
    minijson::CParser parser;
    return std::unique_ptr<CEntity>(parser.Parse(text));
}

std::string compact(const CEntity &entity)
{
    return entity.ToString(false, "", 0);
}

QStringList names(const CObject &object)
{
    QStringList list;
    for (int i = 0; i < object.Count(); ++i)
        list << QString::fromStdString(object.MemberNameByIndex(i));
    return list;
}

// The message of what `operation` throws, or "no exception".
template <typename Operation> QByteArray thrown(Operation operation)
{
    try {
        operation();
    } catch (const CException &exception) {
        return QByteArray::fromStdString(exception.message);
    }
    return "no exception";
}

// Runs `work` on a thread of its own and waits for it. The sanitizer build's suppressions of
// Qt's own leaks match every stack that passes through Qt, as a test slot's does, so a leak
// of the library shows only when it was allocated elsewhere.
template <typename Work> void outsideQt(Work work)
{
    std::thread(work).join();
}

// One entity of each kind, as the parser makes them: [{}, [], "s", 1, true, null].
const char *const kEachKind = "[{},[],\"s\",1,true,null]";

} // namespace

class TestEntity : public QObject
{
    Q_OBJECT

private slots:
    void typedViewsAndValues_data();
    void typedViewsAndValues();
    void convertsNumberTexts_data();
    void convertsNumberTexts();
    void indexesAndKeys_data();
    void indexesAndKeys();
    void objectLookupsFallBackToDefaults();
    void arrayLookupsFallBackToDefaults();
    void addingKeepsExistingMembers();
    void settingReplacesOrMovesMembers();
    void removingMembersKeepsLookupsRight();
    void mergesObjects();
    void mergesFromItsOwnTree();
    void formatsNumbers_data();
    void formatsNumbers();
    void numberTextsOfEveryLengthSurviveEdits_data();
    void numberTextsOfEveryLengthSurviveEdits();
    void stringTextsOfEveryLengthSurviveEdits_data();
    void stringTextsOfEveryLengthSurviveEdits();
    void stringReferenceDiesWithAnEditOfItsText_data();
    void stringReferenceDiesWithAnEditOfItsText();
    void clonesDeeply();
    void editsArrays();
    void emptyAndGrowingContainersKeepTheirTreesArena();
    void bigArraysSurviveEdits_data();
    void bigArraysSurviveEdits();
    void cutsLongMessages();
    void deepHandBuiltTreeOverflowsTheStack();
    void editsLargeObjectsOneMemberAtATime_data();
    void editsLargeObjectsOneMemberAtATime();
    void keysAbovePoolBlockSizeLeak_data();
    void keysAbovePoolBlockSizeLeak();
};

void TestEntity::typedViewsAndValues_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("kind");

    QTest::newRow("object") << 0 << QByteArray("Object");
    QTest::newRow("array") << 1 << QByteArray("Array");
    QTest::newRow("string") << 2 << QByteArray("String");
    QTest::newRow("number") << 3 << QByteArray("Number");
    QTest::newRow("boolean") << 4 << QByteArray("Boolean");
    QTest::newRow("null") << 5 << QByteArray("Null");
}

void TestEntity::typedViewsAndValues()
{
    QFETCH(int, index);
    QFETCH(QByteArray, kind);

    const std::unique_ptr<CEntity> root = parse(kEachKind);
    const CEntity &entity = (*root)[index];
    const bool container = kind == "Object" || kind == "Array";

    QCOMPARE(entity.IsObject(), kind == "Object");
    QCOMPARE(entity.IsArray(), kind == "Array");
    QCOMPARE(entity.IsString(), kind == "String");
    QCOMPARE(entity.IsNumber(), kind == "Number");
    QCOMPARE(entity.IsBoolean(), kind == "Boolean");
    QCOMPARE(entity.IsNull(), kind == "Null");

    const QList<QPair<QByteArray, std::function<void()>>> views = {
        { "Object", [&] { entity.Object(); } },
        { "Array", [&] { entity.Array(); } },
        { "String", [&] { entity.String(); } },
        { "Number", [&] { entity.Number(); } },
        { "Boolean", [&] { entity.Boolean(); } },
        { "Null", [&] { entity.Null(); } },
    };
    for (const auto &view : views) {
        const QByteArray message = view.first + "() failed for non C" + view.first + " entity";
        QCOMPARE(thrown(view.second), view.first == kind ? QByteArray("no exception") : message);
    }

    const QByteArray notNumber = "Number() failed for non CNumber entity";
    const bool number = kind == "Number";
    QCOMPARE(thrown([&] { entity.IntValue(); }), number ? "no exception" : notNumber);
    QCOMPARE(thrown([&] { entity.DoubleValue(); }), number ? "no exception" : notNumber);
    QCOMPARE(thrown([&] { entity.FloatValue(); }), number ? "no exception" : notNumber);
    QCOMPARE(thrown([&] { entity.BoolValue(); }),
        kind == "Boolean" ? "no exception" : "Boolean() failed for non CBoolean entity");
    QCOMPARE(thrown([&] { entity.StringValue(); }),
        kind == "String" ? "no exception" : "Called StringValue for non string entity");
    QCOMPARE(thrown([&] { QCOMPARE(entity.Count(), 0); }),
        container ? "no exception" : "Count is not applicable for this type");
    QVERIFY(!entity.HasMember("a"));
    QCOMPARE(thrown([&] { entity["a"]; }),
        kind == "Object" ? "key 'a' not found in operator[]"
                         : "operator[](key) is only allowed for objects");
    QCOMPARE(thrown([&] { entity[0]; }),
        container ? "index 0 out of bounds for EntityAtIndex()"
                  : "operator[](int) is only allowed for arrays and objects");
    QCOMPARE(thrown([&] { entity.ObjectMemberNameByIndex(0); }),
        kind == "Object" ? "index 0 out of bounds for MemberNameByIndex()"
                         : "ObjectMemberNameByIndex() is only allowed for objects");
}

void TestEntity::convertsNumberTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("intValue"); // strtol, clamped
    QTest::addColumn<int>("intMember"); // stream extraction
    QTest::addColumn<double>("doubleValue"); // strtod
    QTest::addColumn<double>("doubleMember"); // stream extraction
    QTest::addColumn<float>("floatMember");

    QTest::newRow("integer") << QByteArray("7") << 7 << 7 << 7.0 << 7.0 << 7.0f;
    QTest::newRow("fraction read as int") << QByteArray("7.9") << 7 << 7 << 7.9 << 7.9 << 7.9f;
    QTest::newRow("negative") << QByteArray("-12.5") << -12 << -12 << -12.5 << -12.5 << -12.5f;
    QTest::newRow("leading zeros") << QByteArray("007") << 7 << 7 << 7.0 << 7.0 << 7.0f;
    QTest::newRow("above int range") << QByteArray("2147483648") << 2147483647 << 0 << 2147483648.0
                                     << 2147483648.0 << 2147483648.0f;
    QTest::newRow("below int range") << QByteArray("-2147483649") << int(-2147483648LL) << 0
                                     << -2147483649.0 << -2147483649.0 << -2147483649.0f;
    QTest::newRow("int bounds") << QByteArray("-2147483648") << int(-2147483648LL)
                                << int(-2147483648LL) << -2147483648.0 << -2147483648.0
                                << -2147483648.0f;
    QTest::newRow("empty text") << QByteArray("") << 0 << 0 << 0.0 << 0.0 << 0.0f;
    QTest::newRow("minus only") << QByteArray("-") << 0 << 0 << 0.0 << 0.0 << 0.0f;
    QTest::newRow("point first") << QByteArray(".5") << 0 << 0 << 0.5 << 0.5 << 0.5f;
    QTest::newRow("two points") << QByteArray("1.2.3") << 1 << 1 << 1.2 << 1.2 << 1.2f;
    QTest::newRow("beyond float range")
        << QByteArray("1" + QByteArray(39, '0')) << 2147483647 << 0 << 1e39 << 1e39 << 0.0f;
    QTest::newRow("beyond double range")
        << QByteArray("1" + QByteArray(309, '0')) << 2147483647 << 0 << qInf() << 0.0 << 0.0f;
}

void TestEntity::convertsNumberTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, intValue);
    QFETCH(int, intMember);
    QFETCH(double, doubleValue);
    QFETCH(double, doubleMember);
    QFETCH(float, floatMember);

    // The comma keeps an empty text in the array as an element.
    const std::unique_ptr<CEntity> root = parse("{\"n\":" + text + ",\"a\":[" + text + ",]}");
    const CObject &object = root->Object();
    const CArray &array = *object.ArrayMember("a");
    QCOMPARE(object["n"].IntValue(), intValue);
    QCOMPARE(object["n"].DoubleValue(), doubleValue);
    QCOMPARE(object["n"].FloatValue(), float(doubleValue));
    QCOMPARE(object.IntMember("n", 99), intMember);
    QCOMPARE(object.DoubleMember("n", 99), doubleMember);
    QCOMPARE(object.FloatMember("n", 99), floatMember);
    QCOMPARE(array.IntAtIndex(0, 99), intMember);
    QCOMPARE(array.DoubleAtIndex(0, 99), doubleMember);
    QCOMPARE(array.FloatAtIndex(0, 99), floatMember);
}

void TestEntity::indexesAndKeys_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("entityAtIndex");
    QTest::addColumn<QByteArray>("memberName");

    QTest::newRow("first") << 0 << QByteArray("1") << QByteArray("b");
    QTest::newRow("last") << 2 << QByteArray("3") << QByteArray("c");
    QTest::newRow("below 0") << -1 << QByteArray("index -1 out of bounds for EntityAtIndex()")
                             << QByteArray("index -1 out of bounds for MemberNameByIndex()");
    QTest::newRow("Count") << 3 << QByteArray("index 3 out of bounds for EntityAtIndex()")
                           << QByteArray("index 3 out of bounds for MemberNameByIndex()");
}

void TestEntity::indexesAndKeys()
{
    QFETCH(int, index);
    QFETCH(QByteArray, entityAtIndex);
    QFETCH(QByteArray, memberName);

    // Positions follow the order of adding, not the order of the keys.
    const std::unique_ptr<CEntity> root = parse("{\"b\":1,\"a\":2,\"c\":3}");
    const CObject &object = root->Object();
    auto text = [](auto get) {
        try {
            return QByteArray::fromStdString(get());
        } catch (const CException &exception) {
            return QByteArray::fromStdString(exception.message);
        }
    };
    QCOMPARE(text([&] { return compact(object.EntityAtIndex(index)); }), entityAtIndex);
    QCOMPARE(text([&] { return compact((*root)[index]); }), entityAtIndex);
    QCOMPARE(text([&] { return object.MemberNameByIndex(index); }), memberName);
    QCOMPARE(text([&] { return root->ObjectMemberNameByIndex(index); }), memberName);

    const std::unique_ptr<CEntity> array = parse("[1,2,3]");
    QCOMPARE(text([&] { return compact(array->Array().EntityAtIndex(index)); }),
        index == 2 ? QByteArray("3") : entityAtIndex);
    QCOMPARE(text([&] { return compact((*array)[index]); }),
        index == 2 ? QByteArray("3") : entityAtIndex);
}

void TestEntity::objectLookupsFallBackToDefaults()
{
    const std::unique_ptr<CEntity> root
        = parse("{\"s\":\"text\",\"n\":7,\"str7\":\"7\",\"a\":[],\"o\":{},\"t\":true,\"z\":null}");
    const CObject &object = root->Object();
    const std::string fallback = "fallback";

    QVERIFY(object.HasMember("s"));
    QVERIFY(!object.HasMember("missing"));
    QCOMPARE(object.Member("missing"), nullptr);
    QCOMPARE(object.Member("n"), &object["n"]);
    QCOMPARE(object.StringMember("s", fallback), std::string("text"));
    QCOMPARE(&object.StringMember("n", fallback), &fallback);
    QCOMPARE(&object.StringMember("missing", fallback), &fallback);
    QCOMPARE(object.IntMember("n", -1), 7);
    QCOMPARE(object.IntMember("str7", -1), -1);
    QCOMPARE(object.IntMember("missing", -1), -1);
    QCOMPARE(object.DoubleMember("s", 2.5), 2.5);
    QCOMPARE(object.FloatMember("t", 2.5f), 2.5f);
    QCOMPARE(object.BoolMember("t", false), true);
    QCOMPARE(object.BoolMember("n", false), false);
    QCOMPARE(object.NumberMember("n"), &object["n"].Number());
    QCOMPARE(object.NumberMember("s"), nullptr);
    QCOMPARE(object.ArrayMember("a"), &object["a"].Array());
    QCOMPARE(object.ArrayMember("o"), nullptr);
    QCOMPARE(object.ObjectMember("o"), &object["o"].Object());
    QCOMPARE(object.ObjectMember("a"), nullptr);
    QCOMPARE(object.BooleanMember("t"), &object["t"].Boolean());
    QCOMPARE(object.BooleanMember("z"), nullptr);
    QCOMPARE(object.NullMember("z"), &object["z"].Null());
    QCOMPARE(object.NullMember("t"), nullptr);
}

void TestEntity::arrayLookupsFallBackToDefaults()
{
    const std::unique_ptr<CEntity> root = parse("[\"text\",7,[],{},true,null]");
    const CArray &array = root->Array();
    const std::string fallback = "fallback";

    QCOMPARE(array.StringAtIndex(0, fallback), std::string("text"));
    QCOMPARE(&array.StringAtIndex(1, fallback), &fallback);
    QCOMPARE(&array.StringAtIndex(-1, fallback), &fallback);
    QCOMPARE(&array.StringAtIndex(6, fallback), &fallback);
    QCOMPARE(array.IntAtIndex(1, -1), 7);
    QCOMPARE(array.IntAtIndex(0, -1), -1);
    QCOMPARE(array.IntAtIndex(6, -1), -1);
    QCOMPARE(array.DoubleAtIndex(-1, 2.5), 2.5);
    QCOMPARE(array.FloatAtIndex(4, 2.5f), 2.5f);
    QCOMPARE(array.BoolAtIndex(4, false), true);
    QCOMPARE(array.BoolAtIndex(5, true), true);
    QCOMPARE(array.NumberAtIndex(1), &array[1].Number());
    QCOMPARE(array.NumberAtIndex(0), nullptr);
    QCOMPARE(array.ArrayAtIndex(2), &array[2].Array());
    QCOMPARE(array.ArrayAtIndex(3), nullptr);
    QCOMPARE(array.ObjectAtIndex(3), &array[3].Object());
    QCOMPARE(array.ObjectAtIndex(-1), nullptr);
    QCOMPARE(array.BooleanAtIndex(4), &array[4].Boolean());
    QCOMPARE(array.BooleanAtIndex(6), nullptr);
    QCOMPARE(array.NullAtIndex(5), &array[5].Null());
    QCOMPARE(array.NullAtIndex(4), nullptr);
}

void TestEntity::addingKeepsExistingMembers()
{
    CObject object;
    QCOMPARE(object.Count(), 0);
    QVERIFY(object.AddNumber("b", 1));
    QVERIFY(object.AddString("a", "x"));
    QCOMPARE(object.AddString("a", "y"), nullptr);
    QCOMPARE(object.AddNumber("a", 2.5), nullptr);
    QCOMPARE(object.AddObject("b"), nullptr);
    QVERIFY(object.AddString("nullText", nullptr));
    QVERIFY(object.AddNumber("empty"));
    QVERIFY(object.AddNumber("f", 0.25f));
    QVERIFY(object.AddBoolean("t", true));
    QVERIFY(object.AddNull("z"));
    object.AddArray("arr")->AddNumber(1);
    object.AddObject("obj")->AddString("k", "v");

    QCOMPARE(
        names(object), QStringList({ "b", "a", "nullText", "empty", "f", "t", "z", "arr", "obj" }));
    QCOMPARE(compact(object),
        std::string("{\"a\":\"x\",\"arr\":[1],\"b\":1,\"empty\":,\"f\":0.250000,"
                    "\"nullText\":\"\",\"obj\":{\"k\":\"v\"},\"t\":true,\"z\":null}"));
    QCOMPARE(object["empty"].IntValue(), 0);
}

void TestEntity::settingReplacesOrMovesMembers()
{
    const std::unique_ptr<CEntity> root = parse("{\"a\":1,\"b\":\"s\",\"c\":true}");
    CObject &object = root->Object();

    const CEntity *before = &object["a"];
    QCOMPARE(object.SetNumber("a", 5), before);
    QCOMPARE(object.SetString("b", "t"), &object["b"]);
    QCOMPARE(object.SetBoolean("c", false), &object["c"]);
    QCOMPARE(names(object), QStringList({ "a", "b", "c" }));
    QCOMPARE(compact(object), std::string("{\"a\":5,\"b\":\"t\",\"c\":false}"));

    object.SetString("a", "x");
    object.SetNumber("c", 1.5);
    object.SetBoolean("b", true);
    object.SetNumber("new", 2.0f);
    QCOMPARE(names(object), QStringList({ "a", "c", "b", "new" }));
    QCOMPARE(
        compact(object), std::string("{\"a\":\"x\",\"b\":true,\"c\":1.500000,\"new\":2.000000}"));
}

void TestEntity::removingMembersKeepsLookupsRight()
{
    // Twelve members, so lookups go through the sorted index, which removal must keep.
    CObject object;
    const QStringList keys
        = { "k07", "k03", "k11", "k00", "k09", "k05", "k01", "k10", "k04", "k08", "k02", "k06" };
    for (int i = 0; i < keys.size(); ++i)
        object.AddNumber(keys[i].toLatin1().constData(), i);

    QVERIFY(object.RemoveMember("k09"));
    QVERIFY(object.RemoveMember("k07"));
    QVERIFY(!object.RemoveMember("k07"));
    QVERIFY(!object.RemoveMember("missing"));
    QCOMPARE(object.Count(), 10);
    for (int i = 0; i < keys.size(); ++i) {
        const std::string key = keys[i].toStdString();
        QCOMPARE(object.HasMember(key.c_str()), i != 0 && i != 4);
        if (i != 0 && i != 4)
            QCOMPARE(object.IntMember(key, -1), i);
    }
    QCOMPARE(names(object),
        QStringList({ "k03", "k11", "k00", "k05", "k01", "k10", "k04", "k08", "k02", "k06" }));
    QCOMPARE(compact(object),
        std::string("{\"k00\":3,\"k01\":6,\"k02\":10,\"k03\":1,\"k04\":8,\"k05\":5,"
                    "\"k06\":11,\"k08\":9,\"k10\":7,\"k11\":2}"));
}

void TestEntity::mergesObjects()
{
    const std::unique_ptr<CEntity> other = parse("{\"z\":{\"deep\":1},\"b\":\"new\",\"a\":[2]}");

    for (bool overwrite : { false, true }) {
        const std::unique_ptr<CEntity> root = parse("{\"b\":\"old\",\"c\":0}");
        root->Object().Merge(other->Object(), overwrite);
        // New keys follow in the order of other's keys, not of its adding.
        QCOMPARE(names(root->Object()), QStringList({ "b", "c", "a", "z" }));
        QCOMPARE(root->Object().StringMember("b", ""), std::string(overwrite ? "new" : "old"));
        QCOMPARE(compact((*root)["z"]), std::string("{\"deep\":1}"));
        QVERIFY(&(*root)["z"] != &(*other)["z"]);
    }
    QCOMPARE(compact(*other), std::string("{\"a\":[2],\"b\":\"new\",\"z\":{\"deep\":1}}"));
}

void TestEntity::mergesFromItsOwnTree()
{
    // Overwriting "x" destroys the object being merged from.
    const std::unique_ptr<CEntity> root = parse("{\"x\":{\"x\":1,\"y\":2}}");
    CObject &object = root->Object();
    object.Merge(*object.ObjectMember("x"), true);
    QCOMPARE(compact(object), std::string("{\"x\":1,\"y\":2}"));

    object.Merge(object, true);
    QCOMPARE(compact(object), std::string("{\"x\":1,\"y\":2}"));
}

void TestEntity::formatsNumbers_data()
{
    QTest::addColumn<int>("setter");
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("int") << 0 << -42.0 << QByteArray("-42");
    QTest::newRow("float") << 1 << 0.25 << QByteArray("0.250000");
    QTest::newRow("double") << 2 << 1.5 << QByteArray("1.500000");
    QTest::newRow("double rounded to six places") << 2 << 2.0 / 3 << QByteArray("0.666667");
    QTest::newRow("double 1e300 keeps 254 characters")
        << 2 << 1e300 << QByteArray::number(1e300, 'f', 6).left(254);
    QTest::newRow("negative double keeps 254 characters")
        << 2 << -1e300 << QByteArray::number(-1e300, 'f', 6).left(254);
}

void TestEntity::formatsNumbers()
{
    QFETCH(int, setter);
    QFETCH(double, value);
    QFETCH(QByteArray, text);

    minijson::CNumber number;
    CObject object;
    CArray array;
    switch (setter) {
    case 0:
        number.SetInt(int(value));
        object.AddNumber("n", int(value));
        array.AddNumber(int(value));
        break;
    case 1:
        number.SetFloat(float(value));
        object.AddNumber("n", float(value));
        array.AddNumber(float(value));
        break;
    default:
        number.SetDouble(value);
        object.AddNumber("n", value);
        array.AddNumber(value);
        break;
    }
    QCOMPARE(QByteArray::fromStdString(compact(number)), text);
    QCOMPARE(QByteArray::fromStdString(compact(object["n"])), text);
    QCOMPARE(QByteArray::fromStdString(compact(array[0])), text);
}

void TestEntity::numberTextsOfEveryLengthSurviveEdits_data()
{
    QTest::addColumn<QByteArray>("text");

    // Around the lengths that still fit in the entity on 32-bit and 64-bit targets.
    QTest::newRow("1 digit") << QByteArray("7");
    // Short texts are copied in steps of 8, 4 or 1 bytes that overlap: each step's edges.
    QTest::newRow("3 bytes") << QByteArray("-42");
    QTest::newRow("4 bytes") << QByteArray("-4.5");
    QTest::newRow("7 bytes") << QByteArray("-1.5625");
    QTest::newRow("8 bytes") << QByteArray("12345.67");
    QTest::newRow("9 bytes") << QByteArray("-12345.67");
    QTest::newRow("10 bytes") << QByteArray("-12.345678");
    QTest::newRow("11 bytes") << QByteArray("-123.456789");
    QTest::newRow("14 bytes") << QByteArray("12345678.90123");
    QTest::newRow("15 bytes") << QByteArray("-12345678.90123");
    QTest::newRow("300 bytes") << QByteArray("1." + QByteArray(298, '5'));
}

// Long texts live in the tree's arena; a sanitizer build sees any block given back twice, too
// early or never, whichever way the number is replaced, copied or removed.
void TestEntity::numberTextsOfEveryLengthSurviveEdits()
{
    QFETCH(QByteArray, text);

    const QByteArray json = "[" + text + ",{\"n\":" + text + "}," + text + "]";
    outsideQt([&] {
        const std::unique_ptr<CEntity> root = parse(json.constData());
        QCOMPARE(QByteArray::fromStdString(compact(*root)), json);
        const std::unique_ptr<CEntity> copy(root->Clone());
        QCOMPARE(QByteArray::fromStdString(compact(*copy)), json);
        const std::unique_ptr<CEntity> lone(root->Array()[0].Clone());
        QCOMPARE(QByteArray::fromStdString(compact(*lone)), text);

        CArray &array = root->Array();
        array[0].Number().SetDouble(1e20);
        QCOMPARE(compact(array[0]), std::string("100000000000000000000.000000"));
        array[0].Number().SetInt(3);
        array.EntityAtIndex(1).Object().SetNumber("n", -1e20);
        array.RemoveAtIndex(2);
        QCOMPARE(compact(*root), std::string("[3,{\"n\":-100000000000000000000.000000}]"));
        array.AddNumber(1e21);
        array.EntityAtIndex(1).Object().AddObject("o")->Merge(copy->Array()[1].Object(), true);
        QCOMPARE(compact(*root),
            "[3,{\"n\":-100000000000000000000.000000,\"o\":{\"n\":" + text.toStdString()
                + "}},1000000000000000000000.000000]");
        // The copy keeps its own texts whatever happened to the original.
        QCOMPARE(QByteArray::fromStdString(compact(*copy)), json);
    });
}

void TestEntity::stringTextsOfEveryLengthSurviveEdits_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("short") << QByteArray("door");
    QTest::newRow("beyond a std::string's own room") << QByteArray("kitchen light, left side");
    QTest::newRow("above the pool's block size") << QByteArray(20000, 'x');
}

// String texts and the std::string copies handed out for them live in the tree's arena too.
void TestEntity::stringTextsOfEveryLengthSurviveEdits()
{
    QFETCH(QByteArray, text);

    const std::string value = text.toStdString();
    const std::string json = "[\"" + value + "\",{\"s\":\"" + value + "\"},\"" + value + "\"]";
    outsideQt([&] {
        const std::unique_ptr<CEntity> root = parse(json.c_str());
        QCOMPARE(compact(*root), json);
        CArray &array = root->Array();
        const std::string &read = array[0].StringValue();
        QCOMPARE(read, value);
        QCOMPARE(&array.StringAtIndex(0, std::string()), &read);
        QCOMPARE(array[1].Object().StringMember("s", std::string()), value);
        const std::unique_ptr<CEntity> copy(root->Clone());
        const std::unique_ptr<CEntity> lone(array[2].Clone());
        QCOMPARE(lone->StringValue(), value);

        array[0].String().SetValue(value + "!");
        QCOMPARE(array[0].StringValue(), value + "!");
        array[1].Object().SetString("s", nullptr);
        array[1].Object().AddString("t", value);
        array.RemoveAtIndex(2);
        array.AddString(value.c_str());
        lone->String().SetValue(std::string("lone"));
        QCOMPARE(compact(*root),
            "[\"" + value + "!\",{\"s\":\"\",\"t\":\"" + value + "\"},\"" + value + "\"]");
        QCOMPARE(compact(*copy), json);
        QCOMPARE(lone->StringValue(), std::string("lone"));

        minijson::CString standalone(value);
        QCOMPARE(standalone.StringValue(), value);
        standalone.SetValue(value + value);
        QCOMPARE(compact(standalone), "\"" + value + value + "\"");
    });
}

void TestEntity::stringReferenceDiesWithAnEditOfItsText_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("short to short") << QByteArray("on") << QByteArray("off");
    QTest::newRow("short to beyond a std::string's own room")
        << QByteArray("on") << QByteArray("kitchen light, left side");
    QTest::newRow("beyond a std::string's own room to empty")
        << QByteArray("kitchen light, left side") << QByteArray();
    QTest::newRow("empty to above the pool's block size") << QByteArray() << QByteArray(20000, 'x');
    QTest::newRow("above the pool's block size to short")
        << QByteArray(20000, 'x') << QByteArray("y");
}

// A reference handed out for a string's text is to the string's own value: it stays valid
// while the string lives and shows its text after an edit, as callers that read a member once
// and then update it rely on.
void TestEntity::stringReferenceDiesWithAnEditOfItsText()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    const std::string from = before.toStdString();
    const std::string to = after.toStdString();
    const std::string fallback = "fallback";
    outsideQt([&] {
        const std::string json = "[\"" + from + "\",{\"s\":\"" + from + "\"}]";
        const std::unique_ptr<CEntity> root = parse(json.c_str());
        CArray &array = root->Array();
        CObject &object = array[1].Object();
        const std::string &element = array.StringAtIndex(0, fallback);
        const std::string &member = object.StringMember("s", fallback);
        QCOMPARE(element, from);
        QCOMPARE(member, from);
        array[0].String().SetValue(to);
        object.SetString("s", to.c_str());
        QCOMPARE(element, to);
        QCOMPARE(member, to);
        QCOMPARE(&array[0].StringValue(), &element);
        array[0].String().SetValue(from.c_str());
        QCOMPARE(element, from);
        array[0].String().SetValue(element);
        QCOMPARE(element, from);

        CObject built;
        const std::string &builtMember = built.AddString("s", from)->StringValue();
        built.SetString("s", to.c_str());
        QCOMPARE(builtMember, to);

        minijson::CString standalone(from);
        const std::string &standaloneText = standalone.StringValue();
        standalone.SetValue(to);
        QCOMPARE(standaloneText, to);

        minijson::CString blank;
        const std::string &blankText = blank.StringValue();
        blank.SetValue(to);
        QCOMPARE(blankText, to);
    });
}

void TestEntity::clonesDeeply()
{
    const std::unique_ptr<CEntity> root = parse("{\"b\":[1,{\"c\":\"x\"}],\"a\":null}");
    const std::unique_ptr<CEntity> copy(root->Clone());
    QCOMPARE(compact(*copy), compact(*root));
    QCOMPARE(names(copy->Object()), QStringList({ "b", "a" }));

    copy->Object().ArrayMember("b")->ObjectAtIndex(1)->SetString("c", "changed");
    copy->Object().RemoveMember("a");
    QCOMPARE(compact(*root), std::string("{\"a\":null,\"b\":[1,{\"c\":\"x\"}]}"));

    const std::unique_ptr<CEntity> empties = parse("[{},[],{\"e\":{},\"f\":[]}]");
    QCOMPARE(compact(*std::unique_ptr<CEntity>(empties->Clone())), compact(*empties));

    const std::unique_ptr<CEntity> leaf((*root)["b"][1]["c"].Clone());
    QCOMPARE(leaf->StringValue(), std::string("x"));
}

void TestEntity::editsArrays()
{
    CArray array;
    QCOMPARE(array.Count(), 0);
    array.AddString("a");
    array.AddString(std::string("b\0c", 3));
    array.AddNumber(1);
    array.AddBoolean(false);
    array.AddNull();
    array.AddObject()->AddNumber("k", 2);
    array.AddArray()->AddString(static_cast<const char *>(nullptr));
    QCOMPARE(array.Count(), 7);
    QCOMPARE(array[1].StringValue(), std::string("b\0c", 3));

    QCOMPARE(thrown([&] { array.RemoveAtIndex(-1); }), QByteArray("index out of range"));
    QCOMPARE(thrown([&] { array.RemoveAtIndex(7); }), QByteArray("index out of range"));
    QCOMPARE(thrown([&] { array.EntityAtIndex(7); }),
        QByteArray("index 7 out of bounds for EntityAtIndex()"));
    array.RemoveAtIndex(1);
    array.RemoveAtIndex(0);
    QCOMPARE(compact(array), std::string("[1,false,null,{\"k\":2},[\"\"]]"));
}

// A container that never had children keeps only its arena; one that has some keeps the arena
// beside them, and that link stands in for the teardown's list while the tree goes.
void TestEntity::emptyAndGrowingContainersKeepTheirTreesArena()
{
    outsideQt([] {
        const std::unique_ptr<CEntity> root = parse("[[],[[]],{\"a\":[]},[1],[]]");
        const std::unique_ptr<CEntity> copy(root->Clone());
        CArray &array = root->Array();
        for (int i = 0; i < 20; ++i)
            array[0].Array().AddNumber(i);
        array[1].Array()[0].Array().AddArray();
        array[2].Object().ArrayMember("a")->AddString("x");
        array.RemoveAtIndex(4);
        array.RemoveAtIndex(3);
        QCOMPARE(
            compact(array[0]), std::string("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]"));
        QCOMPARE(compact(*root).substr(compact(array[0]).size() + 1),
            std::string(",[[[]]],{\"a\":[\"x\"]}]"));
        QCOMPARE(compact(*copy), std::string("[[],[[]],{\"a\":[]},[1],[]]"));

        CArray built;
        built.AddArray();
        built.AddArray()->AddArray()->AddNull();
        const std::unique_ptr<CArray> builtCopy(built.Clone());
        built.RemoveAtIndex(1);
        built.RemoveAtIndex(0);
        QCOMPARE(compact(built), std::string("[]"));
        QCOMPARE(compact(*builtCopy), std::string("[[],[[null]]]"));

        const std::unique_ptr<CEntity> object = parse("{\"e\":{},\"n\":{\"x\":{}},\"f\":{}}");
        const std::unique_ptr<CEntity> objectCopy(object->Clone());
        CObject &members = object->Object();
        members.ObjectMember("e")->AddNumber("k", 1);
        members.ObjectMember("n")->ObjectMember("x")->Merge(objectCopy->Object(), false);
        QVERIFY(members.RemoveMember("f"));
        for (int i = 0; i < 40; ++i)
            members.AddObject(std::to_string(i).c_str());
        for (int i = 0; i < 40; i += 2)
            QVERIFY(members.RemoveMember(std::to_string(i).c_str()));
        QCOMPARE(members.Count(), 22);
        QCOMPARE(compact(members),
            std::string("{\"1\":{},\"11\":{},\"13\":{},\"15\":{},\"17\":{},\"19\":{},\"21\":{},"
                        "\"23\":{},\"25\":{},\"27\":{},\"29\":{},\"3\":{},\"31\":{},\"33\":{},"
                        "\"35\":{},\"37\":{},\"39\":{},\"5\":{},\"7\":{},\"9\":{},\"e\":{\"k\":1},"
                        "\"n\":{\"x\":{\"e\":{},\"f\":{},\"n\":{\"x\":{}}}}}"));
        QCOMPARE(compact(*objectCopy), std::string("{\"e\":{},\"f\":{},\"n\":{\"x\":{}}}"));

        CObject builtObject;
        builtObject.AddObject("a");
        builtObject.AddObject("b")->AddObject("c");
        QVERIFY(builtObject.RemoveMember("b"));
        QCOMPARE(compact(builtObject), std::string("{\"a\":{}}"));
    });
}

void TestEntity::bigArraysSurviveEdits_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("suffix");

    // A top-level array above the pool's block size takes over the parser's own list of
    // elements; a nested one gets a copy.
    QTest::newRow("top level") << QByteArray("") << QByteArray("");
    QTest::newRow("nested") << QByteArray("[0,") << QByteArray("]");
}

void TestEntity::bigArraysSurviveEdits()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, suffix);

    constexpr int kCount = 5000;
    QByteArray json = prefix + "[0";
    for (int i = 1; i < kCount; ++i)
        json += "," + QByteArray::number(i);
    json += "]" + suffix;
    outsideQt([&] {
        const std::unique_ptr<CEntity> root = parse(json.constData());
        QCOMPARE(QByteArray::fromStdString(compact(*root)), json);
        CArray &array = prefix.isEmpty() ? root->Array() : root->Array()[1].Array();
        QCOMPARE(array.Count(), kCount);
        const std::unique_ptr<CEntity> copy(root->Clone());
        array.AddString("end");
        array.RemoveAtIndex(0);
        QCOMPARE(array.IntAtIndex(kCount - 2, -1), kCount - 1);
        QCOMPARE(array.StringAtIndex(kCount - 1, std::string()), std::string("end"));
        QCOMPARE(QByteArray::fromStdString(compact(*copy)), json);
    });
}

void TestEntity::cutsLongMessages()
{
    // Messages are formatted into 16384 bytes, the terminating NUL included.
    const std::unique_ptr<CEntity> root = parse("{}");
    const std::string key(20000, 'k');
    const QByteArray message = thrown([&] { (*root)[key]; });
    QCOMPARE(message.size(), 16383);
    QCOMPARE(message, ("key '" + key).substr(0, 16383).c_str());
}

void TestEntity::deepHandBuiltTreeOverflowsTheStack()
{
    // The parser bounds the depth of what it builds; a tree built by hand has no such bound,
    // so everything that walks a tree must do without the stack.
    constexpr int kDepth = 100000;
    constexpr uint kStackSize = 256 * 1024;
    std::string expected;
    for (int i = 0; i < kDepth; ++i)
        expected += i % 2 == 0 ? "{\"a\":" : "[";
    for (int i = kDepth - 1; i >= 0; --i)
        expected += i % 2 == 0 ? "}" : "]";

    std::string written;
    std::string cloned;
    int indentedLines = 0;
    bool removed = false;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        CObject root;
        CEntity *innermost = &root;
        for (int i = 1; i < kDepth; ++i) {
            innermost = i % 2 == 1 ? static_cast<CEntity *>(innermost->Object().AddArray("a"))
                                   : innermost->Array().AddObject();
        }
        written = compact(root);
        const std::unique_ptr<CObject> copy(root.Clone());
        cloned = compact(*copy);
        const std::string indented = copy->ToString(true, "", 0);
        indentedLines = int(std::count(indented.begin(), indented.end(), '\n'));
        // Removing the chain gives it back to the arena, which is another walk.
        removed = copy->RemoveMember("a");
    }));
    thread->setStackSize(kStackSize);
    thread->start();
    QVERIFY(thread->wait(120000));
    QCOMPARE(written, expected);
    QCOMPARE(cloned, expected);
    QVERIFY(removed);
    // An object's braces and its member each take a line of their own.
    QCOMPARE(indentedLines, 3 * (kDepth / 2) - 1);
}

void TestEntity::editsLargeObjectsOneMemberAtATime_data()
{
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("count");

    for (int count : { 5, 40, 1000 }) {
        QTest::newRow(qPrintable(QString("hand-built, %1 members").arg(count))) << false << count;
        QTest::newRow(qPrintable(QString("parsed, %1 members").arg(count))) << true << count;
    }
}

void TestEntity::editsLargeObjectsOneMemberAtATime()
{
    QFETCH(bool, parsed);
    QFETCH(int, count);

    // A model of what an object must show: names in the order of adding, each with its value.
    QVector<QPair<std::string, int>> model;
    auto keyOf = [](int i) { return "k" + std::to_string((i * 7919) % 100003); };
    std::unique_ptr<CEntity> root;
    if (parsed) {
        std::string text = "{";
        for (int i = 0; i < count; ++i) {
            text += (i ? ",\"" : "\"") + keyOf(i) + "\":" + std::to_string(i);
            model.append({ keyOf(i), i });
        }
        root = parse((text + "}").c_str());
    } else {
        root.reset(new CObject);
        for (int i = 0; i < count; ++i) {
            QVERIFY(root->Object().AddNumber(keyOf(i).c_str(), i));
            model.append({ keyOf(i), i });
        }
    }
    CObject &object = root->Object();

    auto check = [&](const CObject &checked) {
        QCOMPARE(checked.Count(), model.size());
        std::map<std::string, int> sorted;
        for (int i = 0; i < model.size(); ++i) {
            QCOMPARE(checked.MemberNameByIndex(i), model[i].first);
            QCOMPARE(checked.EntityAtIndex(i).IntValue(), model[i].second);
            QCOMPARE(checked.IntMember(model[i].first, -1), model[i].second);
            sorted[model[i].first] = model[i].second;
        }
        std::string text = "{";
        for (const auto &[key, value] : sorted)
            text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(value);
        QCOMPARE(compact(checked), text + "}");
    };

    // Removing every third member, from the back, then adding again, some keys anew, some
    // taken, some replaced with a value of another kind, which moves them to the end.
    for (int i = model.size() - 1; i >= 0; i -= 3) {
        QVERIFY(object.RemoveMember(model[i].first.c_str()));
        QVERIFY(!object.HasMember(model[i].first.c_str()));
        model.remove(i);
    }
    check(object);
    for (int i = count; i < count + count / 2; ++i) {
        QVERIFY(object.AddNumber(keyOf(i).c_str(), i));
        QCOMPARE(object.AddNumber(keyOf(i).c_str(), -i), nullptr);
        model.append({ keyOf(i), i });
    }
    for (int i = 0; i < model.size(); i += 4) {
        object.SetString(model[i].first.c_str(), "x");
        object.SetNumber(model[i].first.c_str(), -i);
    }
    // SetString moved each such member to the end; SetNumber moved it there once more.
    QVector<QPair<std::string, int>> reordered;
    QVector<QPair<std::string, int>> movedToEnd;
    for (int i = 0; i < model.size(); ++i) {
        if (i % 4 == 0)
            movedToEnd.append({ model[i].first, -i });
        else
            reordered.append(model[i]);
    }
    model = reordered + movedToEnd;
    check(object);
    const std::unique_ptr<CObject> copy(object.Clone());
    check(*copy);
    CObject merged;
    merged.Merge(object, false);
    QCOMPARE(compact(merged), compact(object));

    // Emptying it by position, the way a caller walks an object it clears.
    while (object.Count() > 0) {
        const std::string first = object.MemberNameByIndex(0);
        QCOMPARE(first, model.first().first);
        QVERIFY(object.RemoveMember(first.c_str()));
        model.removeFirst();
    }
    check(object);
    QVERIFY(object.AddNull("again"));
    QCOMPARE(compact(object), std::string("{\"again\":null}"));
}

void TestEntity::keysAbovePoolBlockSizeLeak_data()
{
    // Blocks above the pool's largest size class (16 KiB) come from malloc; each row leaves
    // one such key in a tree and destroys the tree another way. LeakSanitizer catches a miss.
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("path");

    for (int keySize : { 16384, 16385, 100000 }) {
        const QByteArray size = QByteArray::number(keySize);
        QTest::newRow("parsed tree, key of " + size) << keySize << 0;
        QTest::newRow("parse error, key of " + size) << keySize << 1;
        QTest::newRow("clone, key of " + size) << keySize << 2;
        QTest::newRow("hand-built object, key of " + size) << keySize << 3;
        QTest::newRow("hand-built nested object, key of " + size) << keySize << 4;
        QTest::newRow("removed member, key of " + size) << keySize << 5;
        QTest::newRow("merged member, key of " + size) << keySize << 6;
    }
}

void TestEntity::keysAbovePoolBlockSizeLeak()
{
    QFETCH(int, keySize);
    QFETCH(int, path);

    const std::string key(size_t(keySize), 'k');
    const std::string text = "{\"a\":[{\"" + key + "\":1}],\"" + key + "\":2}";
    // What each path observed, checked here: the work runs on a thread of its own (see
    // outsideQt), where the test macros do not belong.
    std::string seen;
    std::string expected;
    outsideQt([&] {
        switch (path) {
        case 0:
            seen = std::to_string(parse(text.c_str())->Object().IntMember(key, 0));
            expected = "2";
            break;
        case 1:
            // The error comes while both keys wait for their objects to close.
            seen = thrown([&] {
                parse((text.substr(0, text.size() - 1) + "]").c_str());
            }).toStdString();
            expected = "Syntax error: Expected '}' at or after position "
                + std::to_string(text.size() - 1);
            break;
        case 2: {
            const std::unique_ptr<CEntity> original = parse(text.c_str());
            const std::unique_ptr<CEntity> copy(original->Clone());
            const std::unique_ptr<CEntity> inner((*original)["a"][0].Clone());
            seen = compact(*copy) + compact(*inner);
            expected = text.substr(0, text.size() - 1) + "}" + "{\"" + key + "\":1}";
            break;
        }
        case 3: {
            CObject object;
            seen = object.AddNumber(key.c_str(), 1) ? "added" : "refused";
            expected = "added";
            break;
        }
        case 4: {
            CArray array;
            array.AddObject()->AddObject(key.c_str())->AddString(key.c_str(), "x");
            seen = std::to_string(compact(array).size());
            expected = std::to_string(2 * key.size() + 15);
            break;
        }
        case 5: {
            const std::unique_ptr<CEntity> root = parse(text.c_str());
            seen = root->Object().RemoveMember(key.c_str()) ? "removed" : "kept";
            seen += root->Object().AddBoolean(key.c_str(), true) ? " added" : " refused";
            expected = "removed added";
            break;
        }
        default: {
            const std::unique_ptr<CEntity> other = parse(text.c_str());
            CObject object;
            object.Merge(other->Object(), false);
            object.Merge(other->Object(), true);
            seen = compact(object);
            expected = compact(*other);
            break;
        }
        }
    });
    QCOMPARE(seen, expected);
}

QTEST_GUILESS_MAIN(TestEntity)
#include "tst_entity.moc"
