// The excerpt of a received entity that log lines quote, against the JSON writer's own text.
#include "cloudctrl/logexcerpt.h"
#include "json/entity.h"
#include "json/parser.h"

#include <QtTest>

#include <memory>

namespace {

// The caller owns the returned tree. Each test checks that it is non-null before using it.
std::unique_ptr<minijson::CEntity> parse(const QByteArray &json)
{
    minijson::CParser parser;
    return std::unique_ptr<minijson::CEntity>(parser.Parse(json.constData()));
}

// logExcerpt must match, byte for byte, the text the writer produces with these arguments.
QByteArray writerText(const minijson::CEntity &entity)
{
    return QByteArray::fromStdString(entity.ToString(true, "  ", 0));
}

} // namespace

class tst_LogExcerpt : public QObject
{
    Q_OBJECT

private slots:
    void shortTextAsTheWriterWritesIt_data();
    void shortTextAsTheWriterWritesIt();
    void longTextCutWithCount_data();
    void longTextCutWithCount();
    void deepNestingWithoutRecursion();
    void controlBytesQuotedAsEscapes_data();
    void controlBytesQuotedAsEscapes();
};

void tst_LogExcerpt::shortTextAsTheWriterWritesIt_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("command") << QByteArray(
        R"({"id": 7, "type": "ping", "payload": {"path": "/x"}})");
    QTest::newRow("nested object") << QByteArray(R"({"a": 1, "b": {"c": true}})");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("empty object inside") << QByteArray(R"({"a": {}, "b": []})");
    // The empty key and the key "é" check that the excerpt orders keys the same way the writer
    // does.
    QTest::newRow("keys in byte order")
        << QByteArray(R"({"b": 1, "a": 2, "ab": 3, "": 4, "\u00e9": 5})");
    QTest::newRow("objects inside arrays") << QByteArray(R"([{"a": [1, {}, [{"b": null}]]}, {}])");
    QTest::newRow("escapes in keys and strings") << QByteArray("{\"k/\\t\": \"a/\\tb\\\"\\\\\"}");
    QTest::newRow("leaves") << QByteArray(R"([007, -1.5, true, false, null, ""])");
    QTest::newRow("multi-byte characters") << QByteArray("[\"a\xc3\xa9\xf0\x9f\x98\x80\"]");
}

void tst_LogExcerpt::shortTextAsTheWriterWritesIt()
{
    QFETCH(QByteArray, json);
    const auto entity = parse(json);
    QVERIFY(entity);
    const QByteArray whole = writerText(*entity);
    // With the default limit, none of these texts is cut.
    QCOMPARE(cci::logExcerpt(*entity), whole);
    // A text of exactly the limit is not cut either.
    QCOMPARE(cci::logExcerpt(*entity, whole.size()), whole);
}

void tst_LogExcerpt::longTextCutWithCount_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("shown");

    // For example, the writer's text ["abcdef"] is 10 bytes. A limit of 5 shows ["abc and reports
    // 5 more bytes.
    QTest::newRow("ASCII cut at the limit")
        << QByteArray(R"(["abcdef"])") << 5 << QByteArray("[\"abc");
    // The writer writes "/" as \/, so its text is ["\/"]. A limit of 3 ends inside that escape,
    // and the cut does not move.
    QTest::newRow("inside an escape") << QByteArray(R"(["/"])") << 3 << QByteArray("[\"\\");
    // é is c3 a9; the smiley f0 9f 98 80.
    QTest::newRow("before the second byte of a character")
        << QByteArray("[\"a\xc3\xa9\"]") << 4 << QByteArray("[\"a");
    // In the row above, a limit of 4 would split é, so only ["a (3 bytes) is shown and 4 more
    // bytes are counted. Here the limit of 5 ends just after é.
    QTest::newRow("after a two-byte character")
        << QByteArray("[\"a\xc3\xa9\"]") << 5 << QByteArray("[\"a\xc3\xa9");
    QTest::newRow("before the second byte of four")
        << QByteArray("[\"\xf0\x9f\x98\x80\"]") << 3 << QByteArray("[\"");
    // A limit of 5 would keep three of the smiley's four bytes, so the cut backs off to 2 bytes.
    QTest::newRow("before the fourth byte of four")
        << QByteArray("[\"\xf0\x9f\x98\x80\"]") << 5 << QByteArray("[\"");
    QTest::newRow("after a four-byte character")
        << QByteArray("[\"\xf0\x9f\x98\x80\"]") << 6 << QByteArray("[\"\xf0\x9f\x98\x80");
    // Limit 1 shows only "{". The count still covers every member after it, in whatever order the
    // writer lists them.
    QTest::newRow("members past the cut counted in any order")
        << QByteArray(R"({"b": [{"z": 1, "y": "\/"}], "a": {"d": {}, "c": []}})") << 1
        << QByteArray("{");
    // The shown text is exactly 12 bytes. An object that is a member starts on its own line at the
    // member's indentation.
    QTest::newRow("indentation past the cut counted")
        << QByteArray(R"({"a": {"b": {"c": {}}}})") << 12 << QByteArray("{\n  \"a\":\n  {");
    // The whole text is 2 + 30000 + 2 = 30004 bytes. Ten of them, ["a\/a\/a\, are shown, leaving
    // 29994 more bytes.
    QTest::newRow("long string escaped in pieces")
        << "[\"" + QByteArray("a/").repeated(10000) + "\"]" << 10 << QByteArray("[\"a\\/a\\/a\\");
}

void tst_LogExcerpt::longTextCutWithCount()
{
    QFETCH(QByteArray, json);
    QFETCH(int, limit);
    QFETCH(QByteArray, shown);

    const auto entity = parse(json);
    QVERIFY(entity);
    const QByteArray whole = writerText(*entity);
    QVERIFY(whole.startsWith(shown));
    // The suffix counts the writer's bytes that follow the shown part.
    QCOMPARE(cci::logExcerpt(*entity, limit),
        shown + "... [" + QByteArray::number(whole.size() - shown.size()) + " more bytes]");
}

// Deeper than the parser admits, as code may build it. (Not deeper still: the tree's own
// destructor recurses.)
void tst_LogExcerpt::deepNestingWithoutRecursion()
{
    // The root plus 9999 calls to AddArray make 10000 levels. Each AddArray returns the child it
    // appended.
    constexpr int Depth = 10000;
    minijson::CArray root;
    minijson::CArray *inner = &root;
    for (int i = 1; i < Depth; ++i)
        inner = inner->AddArray();
    // Nested empty arrays are written as 2 bytes per level with no whitespace, so the text is
    // 20000 bytes. Cutting at 8 leaves 19992.
    QCOMPARE(cci::logExcerpt(root, 8),
        QByteArray("[[[[[[[[... [") + QByteArray::number(2 * Depth - 8) + " more bytes]");
}

void tst_LogExcerpt::controlBytesQuotedAsEscapes_data()
{
    // When "json" is true the input is parsed and the entity overload is used; when false the byte
    // overload quotes the input directly.
    QTest::addColumn<bool>("json"); // the input is parsed, or quoted as a text
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("excerpt");

    // The writer leaves these bytes in strings and keys as they are.
    QTest::newRow("string and key") << true << QByteArray(R"({"\u001b": "a\u0007\u0000\u007f"})")
                                    << 100 << QByteArray("{\n  \"\\x1b\":\"a\\x07\\x00\\x7f\"\n}");
    // CR and LF become \x0d and \x0a in lowercase hex, as in the escape row below.
    QTest::newRow("text") << false << QByteArray("a\r\n\x1b") << 100
                          << QByteArray("a\\x0d\\x0a\\x1b");
    // The three ESC bytes escape to 12 bytes. The limit of 6 counts escaped bytes, so the cut
    // falls inside the second escape and leaves 6 more bytes.
    QTest::newRow("escapes count against the limit")
        << false << QByteArray("\x1b\x1b\x1b") << 6 << QByteArray("\\x1b\\x... [6 more bytes]");
    // ["\x07\x07"] is 12 bytes once escaped. Six are shown and six are counted.
    QTest::newRow("escapes in a string count against the limit")
        << true << QByteArray(R"(["\u0007\u0007"])") << 6
        << QByteArray("[\"\\x07... [6 more bytes]");
    QTest::newRow("characters that reorder or control a viewer in a key and a string")
        << true << QByteArray(R"({"\u202e": "a\u0085\u2066b"})") << 100
        << QByteArray("{\n  \"\\u202e\":\"a\\u0085\\u2066b\"\n}");
    // Bytes that do not form UTF-8, such as ff and the lone c3, become \xNN, while "(" after them
    // stays as it is.
    QTest::newRow("bytes that are not UTF-8 in a string")
        << true << QByteArray("[\"a\xff\xc3(\"]") << 100 << QByteArray("[\"a\\xff\\xc3(\"]");
    QTest::newRow("backslash and the rest in a text")
        << false << QByteArray("a\\x1b\xe2\x80\xae\xc2\x9b\xfe") << 100
        << QByteArray("a\\\\x1b\\u202e\\u009b\\xfe");
    // Escaped in pieces of 4096 bytes: a character across the end of a piece stays whole.
    QTest::newRow("characters across the pieces of a long text")
        << false << QByteArray(4095, 'a') + QByteArray("\xe2\x80\xae\xc3\xa9").repeated(2) << 4120
        << QByteArray(4095, 'a') + QByteArray("\\u202e\xc3\xa9").repeated(2);
    // Escapes the writer already makes (\t, \/, \n, \", \\) stay as they are, next to the \xNN
    // escapes for control bytes.
    QTest::newRow("both kinds of escape in keys and strings")
        << true << QByteArray(R"({"\u001b\t/": "a\u0007\n\u0000/\"\\", "b": ["\u007f"]})") << 100
        << QByteArray(
               "{\n  \"\\x1b\\t\\/\":\"a\\x07\\n\\x00\\/\\\"\\\\\",\n  \"b\":[\"\\x7f\"]\n}");
}

void tst_LogExcerpt::controlBytesQuotedAsEscapes()
{
    QFETCH(bool, json);
    QFETCH(QByteArray, input);
    QFETCH(int, limit);
    QFETCH(QByteArray, excerpt);

    // Past the cut, the text is only measured: it counts as it would show.
    const auto cutAfterOneByte = [](const QByteArray &whole) {
        // The expected cut keeps the first byte and counts the rest of the uncut excerpt. A limit
        // of 1 << 20 (1048576) is more than enough for every row here.
        return whole.left(1) + "... [" + QByteArray::number(whole.size() - 1) + " more bytes]";
    };
    if (!json) {
        QCOMPARE(cci::logExcerpt(input, limit), excerpt);
        // This checks that bytes past the cut are counted as they would show once escaped, not as
        // raw input bytes.
        QCOMPARE(cci::logExcerpt(input, 1), cutAfterOneByte(cci::logExcerpt(input, 1 << 20)));
        return;
    }
    const auto entity = parse(input);
    QVERIFY(entity);
    QCOMPARE(cci::logExcerpt(*entity, limit), excerpt);
    QCOMPARE(cci::logExcerpt(*entity, 1), cutAfterOneByte(cci::logExcerpt(*entity, 1 << 20)));
}

QTEST_GUILESS_MAIN(tst_LogExcerpt)
#include "tst_logexcerpt.moc"
