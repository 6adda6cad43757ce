/*
 * Checks the minijson writer with Qt Test data-driven slots. Each _data slot adds rows of input
 * JSON and expected bytes, and its paired slot parses the input with parse, writes it back and
 * compares the result. Layout rows cover pretty and compact output, the indent unit and the
 * starting depth. Escape rows cover EscapeString, CString and object keys, and budget rows cover
 * ToBoundedString with an optional quote hook and the total it counts. File rows cover
 * CWriter::WriteToFile and the CIOException messages it throws, and all comparisons go through
 * bytes so NUL and multi-byte characters count exactly.
 */
#include "json/minijson.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

using minijson::CEntity;
using minijson::CIOException;
using minijson::CWriter;

namespace {

// Wraps the parser's result in a unique_ptr so each test frees the tree. Every slot dereferences
// the result, so every row's input must parse, and the length is handed over as an int.
std::unique_ptr<CEntity> parse(const QByteArray &text)
{
    minijson::CParser parser;
    return std::unique_ptr<CEntity>(parser.Parse(text.constData(), int(text.size())));
}

// Copies with the explicit size so embedded NUL bytes survive into the comparison, which the NUL
// rows of escapesStrings need.
QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Keys out of byte order plus a nested object, so one input shows both key sorting and nested
// indentation.
const QByteArray kNestedObject = "{\"b\":{\"c\":true},\"a\":1}";

// A quote such as a log layer installs: a byte below 0x80 as \xNN, a character of two bytes as
// it is, a longer one as the number of its bytes in braces.
size_t markCharacter(const char *text, size_t size, char *escape, size_t *escapeSize)
{
    // Cast to unsigned so bytes from 0x80 up compare as large values rather than as negative
    // chars.
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
        *escapeSize = size_t(std::snprintf(escape, minijson::kMaxQuoteSize, "\\x%02x", byte));
        return 1;
    }
    // Length comes from the lead byte, capped by the bytes left: lead 0xC3 gives 2 and escapeSize
    // 0, so the rows expect that character written unchanged, while a three-byte lead gives {3}.
    const size_t length = std::min<size_t>(size, byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2);
    *escapeSize
        = length > 2 ? size_t(std::snprintf(escape, minijson::kMaxQuoteSize, "{%zu}", length)) : 0;
    return length;
}

} // namespace

// QTest runs each test slot once per row that its matching _data slot adds, with QFETCH reading
// that row's columns.
class TestWriter : public QObject
{
    Q_OBJECT

private slots:
    void writesLayouts_data();
    void writesLayouts();
    void escapesStrings_data();
    void escapesStrings();
    void writesWithinABudget_data();
    void writesWithinABudget();
    void writesFiles_data();
    void writesFiles();
};

// text is parsed, then written with pretty, unit and depth, and must give written byte for byte.
void TestWriter::writesLayouts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("pretty");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QByteArray>("written");

    // Pretty output sorts the keys, puts a nested object's brace on its own line below the key,
    // and indents each level by one more unit.
    QTest::newRow("seven lines") << kNestedObject << true << QByteArray("  ") << 0
                                 << QByteArray("{\n"
                                               "  \"a\":1,\n"
                                               "  \"b\":\n"
                                               "  {\n"
                                               "    \"c\":true\n"
                                               "  }\n"
                                               "}");
    QTest::newRow("compact") << kNestedObject << false << QByteArray() << 0
                             << QByteArray("{\"a\":1,\"b\":{\"c\":true}}");
    // With pretty off, no newlines are written, yet the unit still precedes each member exactly
    // once; depth 3 adds nothing here.
    QTest::newRow("compact still writes the unit before members")
        << kNestedObject << false << QByteArray("  ") << 3
        << QByteArray("{  \"a\":1,  \"b\":{  \"c\":true}}");
    // Depth 2 with a tab unit: the root starts on a new line two tabs in, and its member sits
    // three tabs in.
    QTest::newRow("starting deeper") << QByteArray("{\"a\":1}") << true << QByteArray("\t") << 2
                                     << QByteArray("\n\t\t{\n\t\t\t\"a\":1\n\t\t}");
    QTest::newRow("empty object compact")
        << QByteArray("{}") << false << QByteArray() << 0 << QByteArray("{}");
    // An empty object still gets both newlines when pretty, leaving a blank line between its
    // braces.
    QTest::newRow("empty object indented")
        << QByteArray("{}") << true << QByteArray("  ") << 0 << QByteArray("{\n\n}");
    QTest::newRow("empty object indented inside an object") << QByteArray(
        "{\"e\":{}}") << true << QByteArray("  ") << 0 << QByteArray("{\n  \"e\":\n  {\n\n  }\n}");
    // Arrays keep their elements on one line even when pretty, but an object inside one breaks and
    // indents one level below the key.
    QTest::newRow("array stays on one line, an object in it does not")
        << QByteArray("{\"a\":[1,{\"b\":2},[]]}") << true << QByteArray("  ") << 0
        << QByteArray("{\n  \"a\":[1,\n    {\n      \"b\":2\n    },[]]\n}");
    QTest::newRow("keys in byte order, prefix first")
        << QByteArray("{\"ab\":1,\"\\u00e9\":4,\"a\":2,\"B\":3}") << false << QByteArray() << 0
        << QByteArray("{\"B\":3,\"a\":2,\"ab\":1,\"\xC3\xA9\":4}");
    // Leaf tokens are echoed as parsed, even 007, 1.2.3, a lone minus and the empty element
    // between two commas.
    QTest::newRow("leaves") << QByteArray("[007,1.2.3,-,true,false,null,\"s\",,2]") << true
                            << QByteArray("  ") << 0
                            << QByteArray("[007,1.2.3,-,true,false,null,\"s\",,2]");
    QTest::newRow("empty number writes nothing")
        << QByteArray("{\"a\":}") << false << QByteArray() << 0 << QByteArray("{\"a\":}");
}

void TestWriter::writesLayouts()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, pretty);
    QFETCH(QByteArray, unit);
    QFETCH(int, depth);
    QFETCH(QByteArray, written);

    const std::unique_ptr<CEntity> root = parse(text);
    QCOMPARE(bytes(root->ToString(pretty, unit.toStdString(), depth)), written);
}

void TestWriter::escapesStrings_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("escaped");

    QTest::newRow("slash, tab, 0x01") << QByteArray("/\t\x01") << QByteArray("\\/\\t\x01");
    // Every byte EscapeString changes, the forward slash included.
    QTest::newRow("every escape") << QByteArray("\b\t\n\f\r\"/\\")
                                  << QByteArray("\\b\\t\\n\\f\\r\\\"\\/\\\\");
    QTest::newRow("other control bytes, NUL and high bytes unchanged")
        << QByteArray("\x00\x1F\x7F\xC3\xA9", 5) << QByteArray("\x00\x1F\x7F\xC3\xA9", 5);
    QTest::newRow("plain") << QByteArray("ping") << QByteArray("ping");
}

void TestWriter::escapesStrings()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, escaped);

    const std::string text = value.toStdString();
    // EscapeString alone, then a CString, whose output adds only the surrounding quotes.
    QCOMPARE(bytes(minijson::EscapeString(text)), escaped);
    QCOMPARE(bytes(minijson::CString(text).ToString(false, "", 0)), '"' + escaped + '"');

    minijson::CObject object;
    object.AddString(text.c_str(), "");
    // c_str() would cut the key at its first NUL, so rows containing NUL skip the key check.
    if (!value.contains('\0'))
        QCOMPARE(bytes(object.ToString(false, "", 0)), "{\"" + escaped + "\":\"\"}");
}

void TestWriter::writesWithinABudget_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("budget");
    QTest::addColumn<bool>("quote"); // through markCharacter
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("total");

    // Pretty, two blanks: {\n  "a":"xé"\n} is 15 bytes, é being two.
    const QByteArray accented = "{\"a\":\"x\xC3\xA9\"}";
    QTest::newRow("whole within the budget")
        << accented << 100 << false << QByteArray("{\n  \"a\":\"x\xC3\xA9\"\n}") << 15;
    QTest::newRow("budget of exactly the text")
        << accented << 15 << false << QByteArray("{\n  \"a\":\"x\xC3\xA9\"\n}") << 15;
    QTest::newRow("cut before a character")
        << accented << 10 << false << QByteArray("{\n  \"a\":\"x") << 15;
    // Budget 11 would keep only the lead byte of the two-byte character, so the cut moves back to
    // 10 bytes; the total still reports all 15.
    QTest::newRow("cut inside a character, back to its start")
        << accented << 11 << false << QByteArray("{\n  \"a\":\"x") << 15;
    // Nothing is written, but the whole text is still counted.
    QTest::newRow("budget 0") << accented << 0 << false << QByteArray() << 15;
    // With no quote, ESC is written raw and the newline as \n: [, quote, ESC, backslash, n, quote
    // and ] make 7.
    QTest::newRow("control bytes as the writer writes them")
        << QByteArray("[\"\\u001b\\n\"]") << 100 << false << QByteArray("[\"\x1b\\n\"]") << 7;
    // The quote turns ESC into four bytes and leaves the \n escape alone, so 7 becomes 10, and the
    // total counts the quoted form.
    QTest::newRow("control bytes quoted, counted so")
        << QByteArray("[\"\\u001b\\n\"]") << 100 << true << QByteArray("[\"\\x1b\\n\"]") << 10;
    // Counting a as 1, the two-byte character as 2, {3} as 3, \x1b as 4 and the four bracket and
    // quote bytes gives 14.
    QTest::newRow("characters the quote takes whole, counted as quoted")
        << QByteArray("[\"a\\u00e9\\u202e\\u001b\"]") << 100 << true
        << QByteArray("[\"a\xC3\xA9{3}\\x1b\"]") << 14;
    // Budget 5 cuts the first quote's {3} after two bytes, unlike a raw character, while the total
    // of 11 counts both quotes in full.
    QTest::newRow("a quote past the budget is counted")
        << QByteArray("[\"a\\u202e\\u202e\"]") << 5 << true << QByteArray("[\"a{3") << 11;
    // A 2^20-byte string shows that counting runs to the end far past a budget of 4.
    const QByteArray big = "[\"" + QByteArray(1 << 20, 'v') + "\"]";
    QTest::newRow("a long string past the budget is counted")
        << big << 4 << false << QByteArray("[\"vv") << int(big.size());

    // Past the budget a big object's members are counted in another order than they are
    // written: the same total, at any point of the cut, also inside a nested object.
    QByteArray members = "{";
    // The keys i*7 % 300 cover 0..299 once each but out of order, since 7 and 300 share no factor;
    // every third member is a nested object with a control byte.
    for (int i = 0; i < 300; ++i) {
        const QByteArray key = QByteArray::number(i * 7 % 300);
        members += (i > 0 ? ",\"k" : "\"k") + key
            + "\":" + (i % 3 == 0 ? "{\"n\":[" + key + "],\"t\":\"\\u0007\"}" : key);
    }
    members += "}";
    // The reference is the unbounded pretty text, and each budget row expects its prefix and its
    // full length.
    const QByteArray whole = bytes(parse(members)->ToString(true, "  ", 0));
    for (const int budget : { 0, 1, 9, 40, 2000 }) {
        QTest::addRow("object of 300 members cut at %d", budget)
            << members << budget << false << whole.left(budget) << int(whole.size());
    }
}

void TestWriter::writesWithinABudget()
{
    QFETCH(QByteArray, json);
    QFETCH(int, budget);
    QFETCH(bool, quote);
    QFETCH(QByteArray, text);
    QFETCH(int, total);

    const std::unique_ptr<CEntity> entity = parse(json);
    minijson::BoundedOptions options;
    options.budget = size_t(budget);
    options.quote = quote ? markCharacter : nullptr;
    std::uint64_t counted = 0;
    QCOMPARE(bytes(minijson::ToBoundedString(*entity, options, &counted)), text);
    QCOMPARE(counted, std::uint64_t(total));
    // When nothing was cut and no quote applies, the bounded text must equal pretty ToString with
    // a two-blank unit at depth 0.
    if (counted <= std::uint64_t(budget) && !quote)
        QCOMPARE(bytes(entity->ToString(true, "  ", 0)), text);
}

void TestWriter::writesFiles_data()
{
    QTest::addColumn<bool>("pretty");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("error");

    // writesFiles builds CWriter with a tab unit and depth 1, so the indented file starts with a
    // newline, as in the starting deeper layout row.
    QTest::newRow("indented") << true << "out.json" << QByteArray("\n\t{\n\t\t\"a\":1\n\t}")
                              << QByteArray();
    // Compact output still puts the tab unit before the member.
    QTest::newRow("compact") << false << "out.json" << QByteArray("{\t\"a\":1}") << QByteArray();
    // A missing directory fails at open, while /dev/full opens but fails the write, and each
    // failure carries its own message.
    QTest::newRow("directory missing") << true << "missing/out.json" << QByteArray()
                                       << QByteArray("Failed to open file for writing");
    QTest::newRow("disk full") << true << "/dev/full" << QByteArray()
                               << QByteArray("Failed to write all bytes to file");
}

void TestWriter::writesFiles()
{
    QFETCH(bool, pretty);
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Absolute paths such as /dev/full are used as given; the others are placed in the temporary
    // directory.
    const QString file = path.startsWith('/') ? path : dir.filePath(path);
    const std::unique_ptr<CEntity> root = parse("{\"a\":1}");
    CWriter writer("\t", 1);
    writer.SetPretty(pretty);
    try {
        writer.WriteToFile(file.toStdString(), *root);
        // A row that expects an error fails here if the write succeeds, and an unexpected
        // exception fails the compare against the empty error.
        QVERIFY(error.isEmpty());
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), content);
    } catch (const CIOException &exception) {
        QCOMPARE(bytes(exception.message), error);
    }
}

QTEST_GUILESS_MAIN(TestWriter)
#include "tst_writer.moc"
