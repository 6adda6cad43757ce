/*
 * Tests minijson::CParser through Qt Test, where most tests take rows from a matching _data slot
 * and read them back with QFETCH. The helpers parse a text with a fresh parser and write the tree
 * back in compact form, so most checks compare written bytes, decoded strings, member order, or
 * the fields of a thrown exception. The rows cover lenient syntax, escape decoding, duplicate
 * keys, error positions and contexts, explicit sizes, reuse of one parser, memory budgets, the
 * nesting bound on a small stack, files, and positions near INT_MAX. RepeatedText builds texts of
 * gigabytes from one mapped chunk so those last rows need little memory.
 */
#include "tests/repeatedtext.h"
#include "json/minijson.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using minijson::CEntity;
using minijson::CMemoryBudgetException;
using minijson::CParseErrorException;
using minijson::CParser;

namespace {

// Parses with a parser of its own and hands the caller ownership of the root. The size is passed
// explicitly, so NUL bytes inside the text are parsed as bytes and do not end it. Without a size,
// parsing stops at the first NUL (see honoursExplicitSize).
std::unique_ptr<CEntity> parse(const std::string &text)
{
    CParser parser;
    return std::unique_ptr<CEntity>(parser.Parse(text.data(), int(text.size())));
}

// The false flag asks for output without indentation or blanks; the indented form (true) is used
// in treeAtTheDepthBoundFitsASmallStack.
std::string compact(const CEntity &entity)
{
    return entity.ToString(false, "", 0);
}

// Builds the QByteArray from pointer and size, so embedded NUL bytes survive and QCOMPARE prints
// both sides as bytes.
QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Example: nested(3) gives {"a":[{"a":1}]}, with three containers around the innermost 1;
// nested(0) gives just 1.
std::string nested(int levels)
{
    // Objects and arrays alternate, so both descents and both writers are walked.
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += i % 2 == 0 ? "{\"a\":" : "[";
    text += "1";
    // Closers are written in reverse, so each one matches the opener of the same index.
    for (int i = levels - 1; i >= 0; --i)
        text += i % 2 == 0 ? "}" : "]";
    return text;
}

// A text of `length` bytes made of one chunk of blank lines mapped over and over, with `head`
// and `tail` written over its ends; it ends where an unreadable page begins, so that a read past
// its end faults. Gigabytes of it take the memory of one chunk.
class RepeatedText
{
public:
    // Reserves the whole range, plus one page, as PROT_NONE. It then maps a memfd holding one
    // chunk privately over each 1 MiB slot. The trailing page stays unreadable and acts as the
    // fault page. On any failure it returns with m_text null; a reservation already made is still
    // released by the destructor.
    RepeatedText(
        size_t length, const QByteArray &line, const QByteArray &head, const QByteArray &tail)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Rounds up. Example: length INT_MAX needs 2048 chunks (exactly 2 GiB), so the text starts
        // one byte after the mapping and ends at the guard page.
        const size_t chunks = (length + kChunkSize - 1) / kChunkSize;
        m_size = chunks * kChunkSize + page;
        void *mapping = mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            return;
        m_mapping = static_cast<char *>(mapping);
        const int file = memfd_create("text", 0);
        if (file < 0)
            return;
        QByteArray chunk;
        // Repeats the line until at least one chunk is filled; only the first kChunkSize bytes are
        // written. A 64-byte line divides 1 MiB into 16384 lines, so lines stay aligned across
        // chunk boundaries.
        while (size_t(chunk.size()) < kChunkSize)
            chunk += line;
        bool mapped = write(file, chunk.constData(), kChunkSize) == ssize_t(kChunkSize);
        for (size_t i = 0; mapped && i < chunks; ++i) {
            // MAP_FIXED replaces the reserved pages in place. MAP_PRIVATE makes a later write copy
            // only the page it touches, so the memfd and the other slots keep the plain lines.
            mapped = mmap(m_mapping + i * kChunkSize, kChunkSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_FIXED, file, 0)
                != MAP_FAILED;
        }
        // The mappings keep their own reference to the memory file, so the descriptor is no longer
        // needed.
        close(file);
        if (!mapped)
            return;
        char *end = m_mapping + chunks * kChunkSize;
        // The text is aligned to end at the guard page rather than to start at the mapping, so its
        // last byte is directly followed by unreadable memory.
        m_text = end - length;
        // head and tail must fit within length; each copy dirties only the pages it lands on.
        memcpy(m_text, head.constData(), size_t(head.size()));
        memcpy(end - tail.size(), tail.constData(), size_t(tail.size()));
    }
    ~RepeatedText()
    {
        if (m_mapping != nullptr)
            munmap(m_mapping, m_size);
    }
    RepeatedText(const RepeatedText &) = delete;
    RepeatedText &operator=(const RepeatedText &) = delete;

    // Null when any mapping step failed; callers skip instead of parsing.
    const char *text() const { return m_text; }

private:
    // The memory a text costs is this one chunk plus the pages head and tail are copied into,
    // however long the text is.
    static constexpr size_t kChunkSize = 1024 * 1024;

    // The full reservation including the guard page, as passed to munmap.
    size_t m_size = 0;
    char *m_mapping = nullptr;
    // Points into the first chunk at an offset that makes the text end on the guard page, not
    // necessarily at m_mapping.
    char *m_text = nullptr;
};

} // namespace

// Each private slot runs as a test; a slot named with _data fills the rows that the slot of the
// same name reads with QFETCH.
class TestParser : public QObject
{
    Q_OBJECT

private slots:
    void acceptsTexts_data();
    void acceptsTexts();
    void decodesStrings_data();
    void decodesStrings();
    void laterDuplicateKeyWins_data();
    void laterDuplicateKeyWins();
    void reportsErrors_data();
    void reportsErrors();
    void honoursExplicitSize();
    void reusesOneParser();
    void memoryBudget_data();
    void memoryBudget();
    void budgetOfTheTreesOwnSize_data();
    void budgetOfTheTreesOwnSize();
    void treeAtTheDepthBoundFitsASmallStack();
    void parsesFiles_data();
    void parsesFiles();
    void positionsNearTwoGibibytesOverflow_data();
    void positionsNearTwoGibibytesOverflow();
};

// Pairs an input with its expected compact rewrite, showing which malformed texts the parser takes
// and how it writes them back.
void TestParser::acceptsTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("blanks around an empty object") << QByteArray("  {}  ") << QByteArray("{}");
    QTest::newRow("all four blanks") << QByteArray("\t\r\n [ 1 , 2 ]\n") << QByteArray("[1,2]");
    // A comma before a closer is dropped on writing, while a leading comma (next row) yields an
    // empty number that is written back as nothing and so keeps its comma.
    QTest::newRow("comma before ]") << QByteArray("[1,2,]") << QByteArray("[1,2]");
    QTest::newRow("comma before }") << QByteArray("{\"a\":1,}") << QByteArray("{\"a\":1}");
    QTest::newRow("leading comma is an empty number") << QByteArray("[,1]") << QByteArray("[,1]");
    QTest::newRow("missing value is an empty number")
        << QByteArray("{\"a\":}") << QByteArray("{\"a\":}");
    QTest::newRow("missing value before a comma")
        << QByteArray("{\"a\":,\"b\":2}") << QByteArray("{\"a\":,\"b\":2}");
    // Only the closing quote of a key is required; "{a:1}" with no quote at all is refused in
    // reportsErrors_data.
    QTest::newRow("key without opening quote") << QByteArray("{a\":1}") << QByteArray("{\"a\":1}");
    QTest::newRow("empty key") << QByteArray("{\"\":1}") << QByteArray("{\"\":1}");
    // Number texts are kept and written as read, without validation, though an exponent letter
    // ends a number (the exponent row in reportsErrors_data).
    QTest::newRow("number texts unchecked")
        << QByteArray("[007,1.2.3,-5,-,.]") << QByteArray("[007,1.2.3,-5,-,.]");
    QTest::newRow("keywords and empty containers")
        << QByteArray("[true,false,null,[],{}]") << QByteArray("[true,false,null,[],{}]");
    QTest::newRow("empty string") << QByteArray("[\"\"]") << QByteArray("[\"\"]");
}

void TestParser::acceptsTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);

    QCOMPARE(bytes(compact(*parse(text.toStdString()))), written);
}

// Each row holds one string, as an array element or as a key, and the bytes it must decode to.
void TestParser::decodesStrings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("plain") << QByteArray("[\"abc\"]") << QByteArray("abc");
    QTest::newRow("letter escapes")
        << QByteArray("[\"\\b\\f\\n\\r\\t\"]") << QByteArray("\b\f\n\r\t");
    QTest::newRow("other escaped bytes stand for themselves")
        << QByteArray("[\"\\\"\\\\\\/\\x\\'\"]") << QByteArray("\"\\/x'");
    QTest::newRow("\\u one byte") << QByteArray("[\"\\u0041\"]") << QByteArray("A");
    QTest::newRow("\\u two bytes") << QByteArray("[\"\\u00e9\"]") << QByteArray("\xC3\xA9");
    QTest::newRow("\\u three bytes") << QByteArray("[\"\\u20AC\"]") << QByteArray("\xE2\x82\xAC");
    QTest::newRow("\\u of code 0 is a NUL byte")
        << QByteArray("[\"a\\u0000b\"]") << QByteArray("a\0b", 3);
    // Each surrogate half is encoded on its own as three bytes; the pair is not combined into one
    // code point.
    QTest::newRow("surrogates stay halves")
        << QByteArray("[\"\\ud83d\\ude00\"]") << QByteArray("\xED\xA0\xBD\xED\xB8\x80");
    QTest::newRow("\\u digits end at a non-hex byte")
        << QByteArray("[\"\\u12G4\"]") << QByteArray("\x12");
    QTest::newRow("\\u without digits") << QByteArray("[\"\\uZZZZ\"]") << QByteArray("\0", 1);
    // A leading minus is read as a sign; -001 keeps its low 16 bits, 0xFFFF, encoded as EF BF BF.
    QTest::newRow("\\u with a sign keeps the low 16 bits")
        << QByteArray("[\"\\u-001\"]") << QByteArray("\xEF\xBF\xBF");
    // Raw control bytes and bytes above 0x7F inside a string are kept unchanged.
    QTest::newRow("raw control and high bytes")
        << QByteArray("[\"a\tb\x01\n\xFF\"]") << QByteArray("a\tb\x01\n\xFF");
    QTest::newRow("key escapes") << QByteArray("{\"k\\u00e9\\n\":1}") << QByteArray("k\xC3\xA9\n");
}

// An object root checks the name of its first member; otherwise the first array element's string
// value is checked.
void TestParser::decodesStrings()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, value);

    std::unique_ptr<CEntity> root = parse(text.toStdString());
    if (root->IsObject())
        QCOMPARE(bytes(root->ObjectMemberNameByIndex(0)), value);
    else
        QCOMPARE(bytes((*root)[0].StringValue()), value);
}

// A row of an object whose members are the keys in this order, each with its position as its
// value; the writer puts them in the byte-wise order of the keys, each with the value of its
// last occurrence, and positions follow the first occurrence.
void addKeysRow(const char *name, const QList<QByteArray> &keys)
{
    QByteArray text = "{";
    // Maps each key to the position of its last occurrence, while names records keys in the order
    // of their first occurrence.
    std::map<std::string, int> last;
    QList<QByteArray> names;
    for (int i = 0; i < keys.size(); ++i) {
        text += (i > 0 ? ",\"" : "\"") + QByteArray(keys[i]).replace('\0', "\\u0000")
            + "\":" + QByteArray::number(i);
        // Checked before the assignment below, so only a key's first occurrence is appended to
        // names.
        if (last.count(keys[i].toStdString()) == 0)
            names << keys[i];
        last[keys[i].toStdString()] = i;
    }
    QByteArray written = "{";
    for (const auto &[key, value] : last) {
        // std::map orders std::string keys byte by byte with unsigned comparison, so bytes such as
        // 0xFF sort after ASCII. Key bytes, NULs included, are expected in the output exactly as
        // decoded.
        written += (written.size() > 1 ? ",\"" : "\"") + QByteArray::fromStdString(key)
            + "\":" + QByteArray::number(value);
    }
    QTest::newRow(name) << text + '}' << written + '}' << names;
}

void TestParser::laterDuplicateKeyWins_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QList<QByteArray>>("names");

    // "b" is first an object and then 4; the last value wins, but b keeps the first index because
    // it appeared first.
    QTest::newRow("small object") << QByteArray("{\"b\":1,\"a\":2,\"b\":{\"x\":3},\"b\":4}")
                                  << QByteArray("{\"a\":2,\"b\":4}")
                                  << QList<QByteArray> { "b", "a" };
    // Ten distinct keys in scrambled order are written sorted; k1's later [10] replaces its 1.
    QTest::newRow("object above the linear lookup")
        << QByteArray("{\"k9\":9,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,"
                      "\"k8\":8,\"k1\":[10],\"k0\":0}")
        << QByteArray("{\"k0\":0,\"k1\":[10],\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,"
                      "\"k7\":7,\"k8\":8,\"k9\":9}")
        << QList<QByteArray> { "k9", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k0" };

    // Big objects sort their keys by their first bytes after those that all keys share.
    QList<QByteArray> keys;
    // gcd(37, 1000) is 1, so the 100 suffixes are distinct and scrambled; for example, i = 28
    // gives 1036 % 1000 = 36.
    for (int i = 0; i < 100; ++i)
        keys << "device.livingroom.sensor." + QByteArray::number(i * 37 % 1000);
    // Appends every tenth key again at the end, so those keys take values 100 to 109 while their
    // indexes stay put.
    for (int i = 0; i < 100; i += 10)
        keys << keys[i];
    addKeysRow("big object of keys sharing their first bytes", keys);
    keys.clear();
    for (int i = 0; i < 70; ++i)
        keys << "k" + QByteArray::number(i);
    // "a", "a\0", "a\0\0" and "a\0b" differ only past a NUL. The two nine-byte keys differ only in
    // their ninth byte. The empty key sorts first and "\xff" last.
    keys << "a" << QByteArray("a\0", 2) << QByteArray("a\0\0", 3) << QByteArray("a\0b", 3)
         << "a\xff"
         << "a\x01\x02\x03\x04\x05\x06\x07\x7f"
         << "a\x01\x02\x03\x04\x05\x06\x07\x7e"
         << "\xc3\xa9"
         << "\xff"
         << ""
         << "a" << QByteArray("a\0", 2);
    addKeysRow("big object of keys that differ past a NUL byte or their eighth byte", keys);
    // Past 16 KiB of members the object takes the parser's own block of them.
    keys.clear();
    // 7919 is prime and coprime with 2000, so these 2000 keys are distinct; the next loop appends
    // 200 duplicates.
    for (int i = 0; i < 2000; ++i)
        keys << "key" + QByteArray::number(i * 7919 % 2000);
    for (int i = 0; i < 2000; i += 10)
        keys << keys[i];
    addKeysRow("object whose members fill a block of their own", keys);
    // Distinct keys whose first bytes spread over many values, at several levels, and some
    // that only differ past eight bytes.
    keys.clear();
    // n % 70 runs from '0' to 'u', and bytes from the backslash on move up by one. For example, n
    // = 44 gives '\\' and becomes ']'.
    const auto printable = [](int n) {
        // From '0' on, without the backslash, which the writer would escape.
        const char c = char('0' + n % 70);
        return c < '\\' ? c : char(c + 1);
    };
    for (int i = 0; i < 20000; ++i) {
        // A bijection on 0 to 19999, since gcd(7919, 20000) is 1. Example: i = 1 gives 7919, with
        // first byte '9' (7919 % 70) and second byte '[' (113 % 70 = 43), so the key is "9[7919".
        const int scrambled = i * 7919 % 20000;
        keys << QByteArray(1, printable(scrambled)) + printable(scrambled / 70)
                + QByteArray::number(scrambled);
    }
    // All 300 keys share the 21-byte "longer than a prefix " and differ only after it.
    for (int i = 0; i < 300; ++i)
        keys << "longer than a prefix " + QByteArray::number(i * 13 % 300);
    addKeysRow("object of many distinct keys", keys);
}

void TestParser::laterDuplicateKeyWins()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    QFETCH(QList<QByteArray>, names);

    // Beyond the written form, it checks that Count equals the number of distinct keys. It also
    // checks that index i names the key in first-occurrence order, and that lookup by that name
    // returns the same entity as indexing by i.
    std::unique_ptr<CEntity> root = parse(text.toStdString());
    QCOMPARE(bytes(compact(*root)), written);
    QCOMPARE(root->Count(), names.size());
    for (int i = 0; i < names.size(); ++i) {
        const std::string name = root->ObjectMemberNameByIndex(i);
        QCOMPARE(bytes(name), names[i]);
        QCOMPARE(root->Object().Member(name), &(*root)[i]);
    }
}

// Rows give the message, the byte position, the 1-based line and column, and the context. When the
// error lies at the end of the text, line and column are -1 and the context is empty.
void TestParser::reportsErrors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QByteArray>("context");

    // The message for a missing closer or colon names the byte and the position where it was
    // looked for.
    auto expected = [](char literal, int position) {
        return QByteArray("Syntax error: Expected '") + literal + "' at or after position "
            + QByteArray::number(position);
    };

    // Blanks are skipped before the check, so a text of blanks reports its end, 4, as the
    // position.
    QTest::newRow("empty text") << QByteArray("") << QByteArray("Empty input") << 0 << -1 << -1
                                << QByteArray();
    QTest::newRow("blanks only") << QByteArray(" \t\r\n") << QByteArray("Empty input") << 4 << -1
                                 << -1 << QByteArray();
    // Only an object or array is taken at the top, and anything else is refused at its first byte.
    // The context inserts a caret line right after the error line's own break, or straight after
    // the text when that line has none.
    QTest::newRow("top-level number")
        << QByteArray("5") << QByteArray("Syntax error") << 0 << 1 << 1 << QByteArray("5^\n");
    QTest::newRow("top-level string after blanks")
        << QByteArray("  \"a\"") << QByteArray("Syntax error") << 2 << 1 << 3
        << QByteArray("  \"a\"  ^\n");
    QTest::newRow("extra bytes") << QByteArray("{} x") << QByteArray("Extra bytes at end of json")
                                 << 3 << 1 << 4 << QByteArray("{} x   ^\n");
    // The separator is expected at the 2 (position 3), where the missing comma should have been.
    QTest::newRow("missing comma in array")
        << QByteArray("[1 2]") << expected(']', 3) << 3 << 1 << 4 << QByteArray("[1 2]   ^\n");
    QTest::newRow("missing colon") << QByteArray("{\"a\" 1}") << expected(':', 5) << 5 << 1 << 6
                                   << QByteArray("{\"a\" 1}     ^\n");
    QTest::newRow("missing comma in object")
        << QByteArray("{\"a\":1 \"b\":2}") << expected('}', 7) << 7 << 1 << 8
        << QByteArray("{\"a\":1 \"b\":2}       ^\n");
    // No keyword matches "tru", so an empty number is taken at 5, as for a missing value, and '}'
    // is expected there.
    QTest::newRow("no keyword matches") << QByteArray("{\"a\":tru}") << expected('}', 5) << 5 << 1
                                        << 6 << QByteArray("{\"a\":tru}     ^\n");
    // "true" matches as a prefix, leaving X at 5 where ']' is expected.
    QTest::newRow("keyword is a prefix match") << QByteArray("[trueX]") << expected(']', 5) << 5
                                               << 1 << 6 << QByteArray("[trueX]     ^\n");
    // A number ends at 'e', so ']' is expected at position 2.
    QTest::newRow("exponent") << QByteArray("[1e5]") << expected(']', 2) << 2 << 1 << 3
                              << QByteArray("[1e5]  ^\n");
    QTest::newRow("array open at the end")
        << QByteArray("[1") << expected(']', 2) << 2 << -1 << -1 << QByteArray();
    // After '{' the key's closing quote is sought and the text ends at 1, so line and column are
    // -1.
    QTest::newRow("object open at the end")
        << QByteArray("{") << QByteArray("Closing \" not found") << 1 << -1 << -1 << QByteArray();
    // Unclosed strings report the byte after the opening quote, position 2.
    QTest::newRow("unclosed string") << QByteArray("[\"abc") << QByteArray("Closing \" not found")
                                     << 2 << 1 << 3 << QByteArray("[\"abc  ^\n");
    QTest::newRow("backslash as the last byte")
        << QByteArray("[\"a\\") << QByteArray("Closing \" not found") << 2 << 1 << 3
        << QByteArray("[\"a\\  ^\n");
    QTest::newRow("key without any quote")
        << QByteArray("{a:1}") << QByteArray("Closing \" not found") << 1 << 1 << 2
        << QByteArray("{a:1} ^\n");
    QTest::newRow("\\u cut short") << QByteArray("[\"\\u12") << QByteArray("Invalid \\u escaping")
                                   << 2 << 1 << 3 << QByteArray("[\"\\u12  ^\n");
    QTest::newRow("\\u one digit short at the end")
        << QByteArray("[\"\\u123") << QByteArray("Invalid \\u escaping") << 2 << 1 << 3
        << QByteArray("[\"\\u123  ^\n");
    QTest::newRow("\\u takes the closing quote")
        << QByteArray("[\"\\u12\"]") << QByteArray("Closing \" not found") << 2 << 1 << 3
        << QByteArray("[\"\\u12\"]  ^\n");
    QTest::newRow("four lines") << QByteArray("{\n\"id\": 1,\n\"type\" \"x\"\n}")
                                << expected(':', 18) << 18 << 3 << 8
                                << QByteArray("{\n\"id\": 1,\n\"type\" \"x\"\n       ^\n}");
    QTest::newRow("second line") << QByteArray("[1,\n2 3]\n") << expected(']', 6) << 6 << 2 << 3
                                 << QByteArray("[1,\n2 3]\n  ^\n");
    // The context keeps at most two lines on each side of the error line.
    QTest::newRow("two lines on each side")
        << QByteArray("[\n1,\n2,\n3 4,\n5,\n6,\n7]") << expected(']', 10) << 10 << 4 << 3
        << QByteArray("1,\n2,\n3 4,\n  ^\n5,\n6,\n");
    // The 513th '[' sits at position 512 = kMaxDepth, so the context is the text plus 512 spaces
    // and the caret.
    const QByteArray deepArrays(CParser::kMaxDepth + 1, '[');
    QTest::newRow("nesting beyond the bound")
        << deepArrays << QByteArray("Syntax error: Nesting deeper than 512 levels")
        << CParser::kMaxDepth << 1 << CParser::kMaxDepth + 1
        << deepArrays + QByteArray(CParser::kMaxDepth, ' ') + "^\n";
    const QByteArray deepMixed = QByteArray::fromStdString(nested(CParser::kMaxDepth + 1));
    // Each object-and-array pair of openers takes 6 bytes, so the 513th opener, an object, begins
    // at 256 × 6 = 1536.
    const int deepMixedPosition = 6 * CParser::kMaxDepth / 2;
    QTest::newRow("nesting beyond the bound, closed")
        << deepMixed << QByteArray("Syntax error: Nesting deeper than 512 levels")
        << deepMixedPosition << 1 << deepMixedPosition + 1
        << deepMixed + QByteArray(deepMixedPosition, ' ') + "^\n";
}

// Every row must throw CParseErrorException; reaching QFAIL means the text was accepted.
void TestParser::reportsErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, message);
    QFETCH(int, position);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QByteArray, context);

    try {
        parse(text.toStdString());
        QFAIL("parsed");
    } catch (const CParseErrorException &error) {
        QCOMPARE(bytes(error.message), message);
        QCOMPARE(error.position, position);
        QCOMPARE(error.line, line);
        QCOMPARE(error.column, column);
        QCOMPARE(bytes(error.context), context);
    }
}

void TestParser::honoursExplicitSize()
{
    // The frame handler passes NUL-terminated text; files and callers with a size may hold
    // NUL bytes, which are not blanks.
    CParser parser;
    // Without a size, the text ends at the first NUL, so "[2]" is never read.
    std::unique_ptr<CEntity> root(parser.Parse("[1]\0[2]"));
    QCOMPARE(compact(*root), std::string("[1]"));
    root.reset(parser.Parse("[1] xyz", 3));
    QCOMPARE(compact(*root), std::string("[1]"));
    try {
        // Inside an explicit size a NUL is a byte that is not a blank, so it counts as extra at
        // position 3.
        parser.Parse("[1]\0", 4);
        QFAIL("parsed");
    } catch (const CParseErrorException &error) {
        QCOMPARE(error.message, std::string("Extra bytes at end of json"));
        QCOMPARE(error.position, 3);
    }
}

// A failed parse between two good ones must leave the parser usable, and the first tree must stay
// intact after the parser has parsed again.
void TestParser::reusesOneParser()
{
    CParser parser;
    std::unique_ptr<CEntity> first(parser.Parse("{\"a\":[1,2]}"));
    QVERIFY_THROWS_EXCEPTION(CParseErrorException, parser.Parse("{\"a\":[1,2}"));
    std::unique_ptr<CEntity> second(parser.Parse("[3]"));
    QCOMPARE(compact(*first), std::string("{\"a\":[1,2]}"));
    QCOMPARE(compact(*second), std::string("[3]"));
}

void TestParser::memoryBudget_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("budget");
    // The parse must be refused at or before this position; -1: the text fits.
    QTest::addColumn<qint64>("stopsBy");

    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = 1024 * kKiB;
    // The shapes that cost the most tree per byte of text, each of 1 MiB against a budget of a
    // quarter of that: a parse that built the whole tree before checking would get to the end.
    const QByteArray zeros = repeated("[", "0,", "]", kMiB);
    // stopsBy is an eighth of the text, so the refusal must come early rather than after building
    // the whole tree.
    QTest::newRow("numbers") << zeros << 256 * kKiB << qint64(zeros.size() / 8);
    const QByteArray pairs = repeated("[", "[0,0],", "]", kMiB);
    QTest::newRow("pairs of numbers") << pairs << 256 * kKiB << qint64(pairs.size() / 8);
    // Each element nests 510 objects inside the outer array: 511 levels, one below the bound.
    const QByteArray deep = repeated("[",
        QByteArray("{\"a\":").repeated(CParser::kMaxDepth - 2) + "0"
            + QByteArray("}").repeated(CParser::kMaxDepth - 2) + ",",
        "]", kMiB);
    QTest::newRow("objects nested to the depth bound")
        << deep << 256 * kKiB << qint64(deep.size() / 8);
    QByteArray keys = "{";
    // Adds numbered keys until the text reaches 1 MiB, then closes with a last member and no
    // trailing comma.
    for (int i = 0; keys.size() < kMiB; ++i)
        keys += "\"k" + QByteArray::number(i) + "\":0,";
    keys += "\"end\":0}";
    QTest::newRow("distinct keys") << keys << 256 * kKiB << qint64(keys.size() / 8);
    // The root itself counts against the budget, so even "[]" is refused in a budget of 0 at
    // position 0.
    QTest::newRow("an empty array in no memory at all")
        << QByteArray("[]") << qint64(0) << qint64(0);

    // A string costs about its size, with or without escapes to undo.
    const QByteArray string = "{\"s\":\"" + QByteArray(20 * kMiB, 'x') + "\"}";
    // 64 KiB of slack over the string's 20 MiB is enough for the tree.
    QTest::newRow("string of 20 MiB") << string << 20 * kMiB + 64 * kKiB << qint64(-1);
    // stopsBy is the text's size, so a refusal anywhere in the text passes.
    QTest::newRow("string of 20 MiB in a budget of 16 MiB")
        << string << 16 * kMiB << qint64(string.size());
    // 204,800 units of 100 text bytes each decode to 99 bytes, 20,275,200 in all, within the
    // budget below.
    const QByteArray escaped
        = "{\"s\":\"" + QByteArray("\\n" + QByteArray(98, 'x')).repeated(200 * kKiB) + "\"}";
    QTest::newRow("string of 20 MiB once its escapes are undone")
        << escaped << 20 * kMiB + 64 * kKiB << qint64(-1);
    QTest::newRow("tree of numbers within the budget") << zeros << 32 * kMiB << qint64(-1);
}

// An accepted text must produce a tree whose MemoryUsage is within the budget. A refused one must
// stop by stopsBy, report the budget, and give a position-based line and column but no context.
void TestParser::memoryBudget()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, budget);
    QFETCH(qint64, stopsBy);

    CParser parser;
    parser.SetMemoryBudget(size_t(budget));
    try {
        std::unique_ptr<CEntity> root(parser.Parse(text.constData(), int(text.size())));
        QVERIFY2(stopsBy < 0, "parsed");
        const size_t used
            = root->IsObject() ? root->Object().MemoryUsage() : root->Array().MemoryUsage();
        QVERIFY2(used <= size_t(budget), qPrintable(QString::number(used)));
    } catch (const CMemoryBudgetException &error) {
        QVERIFY2(stopsBy >= 0, "refused");
        QVERIFY2(error.position <= stopsBy, qPrintable(QString::number(error.position)));
        QCOMPARE(error.budget, size_t(budget));
        // Where it stopped, without a context as long as the text's one line.
        if (error.position < text.size()) {
            QCOMPARE(error.line, 1);
            QCOMPARE(error.column, error.position + 1);
        }
        QCOMPARE(error.context, std::string());
        QCOMPARE(bytes(error.message),
            "Tree would exceed the memory budget of " + QByteArray::number(budget) + " bytes");
    }
    // The budget holds for each parse on its own.
    if (budget > 0)
        QVERIFY(std::unique_ptr<CEntity>(parser.Parse("[1]")));
}

void TestParser::budgetOfTheTreesOwnSize_data()
{
    QTest::addColumn<QByteArray>("text");

    // Small enough for the parser's stacks to need no memory of their own.
    QTest::newRow("object") << QByteArray("{\"a\":[1,2,3],\"b\":\"x\",\"c\":{}}");
    QTest::newRow("array of a string past the pool") << "[\"" + QByteArray(20000, 'x') + "\"]";
    // Found by fuzzing: a tree that fills its budget to the last bytes, where the root, which
    // is allocated on its own, counts too.
    QTest::newRow("string with escapes") << "[\"\\u1\r1" + QByteArray(56, '\r') + "2\"]";
}

// The budget counts what MemoryUsage counts: a budget of the tree's size takes it, one byte
// less refuses it.
void TestParser::budgetOfTheTreesOwnSize()
{
    // Measures the tree parsed with no budget, then requires that exactly that budget gives a tree
    // of the same usage and one byte less throws.
    QFETCH(QByteArray, text);

    const std::unique_ptr<CEntity> unbounded = parse(text.toStdString());
    const size_t size = unbounded->IsObject() ? unbounded->Object().MemoryUsage()
                                              : unbounded->Array().MemoryUsage();
    CParser parser;
    parser.SetMemoryBudget(size);
    const std::unique_ptr<CEntity> root(parser.Parse(text.constData(), int(text.size())));
    QCOMPARE(root->IsObject() ? root->Object().MemoryUsage() : root->Array().MemoryUsage(), size);
    parser.SetMemoryBudget(size - 1);
    QVERIFY_THROWS_EXCEPTION(
        CMemoryBudgetException, parser.Parse(text.constData(), int(text.size())));
}

void TestParser::treeAtTheDepthBoundFitsASmallStack()
{
    // A thread stack as a small board gives one; the sanitizers make every frame larger.
#if defined(__SANITIZE_ADDRESS__)
    constexpr uint kStackSize = 1024 * 1024;
#else
    // 256 KiB must hold a parse, a clone and both writers of a 512-level tree, so each level's
    // frames must stay small.
    constexpr uint kStackSize = 256 * 1024;
#endif
    const std::string text = nested(CParser::kMaxDepth);
    std::string written;
    std::string indented;
    std::string cloned;
    // The lambda writes into the captured strings, which the main thread reads only after wait has
    // returned.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        std::unique_ptr<CEntity> root = parse(text);
        std::unique_ptr<CEntity> copy(root->Clone());
        written = compact(*root);
        indented = root->ToString(true, "", 0);
        cloned = compact(*copy);
    }));
    thread->setStackSize(kStackSize);
    thread->start();
    QVERIFY(thread->wait(60000));
    QCOMPARE(written, text);
    QCOMPARE(cloned, text);
    // Parsing the indented form and writing it compactly must give back the original text.
    QCOMPARE(compact(*parse(indented)), text);
}

// error is empty for a file that parses. A %1 in error is replaced by the file's path, and size is
// -1 when the file keeps its content's length.
void TestParser::parsesFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("error");
    // The file's size when it is to be made longer than its content, with zero bytes.
    QTest::addColumn<qint64>("size");

    QTest::newRow("object") << "a.json" << QByteArray("{\"a\": [1, \"x\"]}\n")
                            << QByteArray("{\"a\":[1,\"x\"]}") << QByteArray() << qint64(-1);
    // It is still created, as an empty file, because its name ends with .json.
    QTest::newRow("empty file") << "empty.json" << QByteArray() << QByteArray()
                                << QByteArray("Empty input") << qint64(-1);
    QTest::newRow("NUL after the text is read too")
        << "nul.json" << QByteArray("[1]\0", 4) << QByteArray()
        << QByteArray("Extra bytes at end of json") << qint64(-1);
    // An empty name maps to "missing.json" in the temporary directory, which is never created.
    QTest::newRow("missing file") << "" << QByteArray() << QByteArray()
                                  << QByteArray("Failed to open file %1") << qint64(-1);
    // "." is the temporary directory itself: it opens, but its size cannot be taken.
    QTest::newRow("directory") << "." << QByteArray() << QByteArray()
                               << QByteArray("Failed to determine the size of file %1")
                               << qint64(-1);
    // Its positions would not fit an int; nothing of it is read.
    QTest::newRow("file over 2 GiB")
        << "big.json" << QByteArray("[") << QByteArray()
        << QByteArray("File %1 is longer than ") + QByteArray::number(INT_MAX) + " bytes"
        << qint64(INT_MAX) + 1;
}

void TestParser::parsesFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, error);
    QFETCH(qint64, size);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = name.isEmpty() ? dir.filePath("missing.json") : dir.filePath(name);
    // Writes a file for every row except the missing-file and directory rows.
    if (!content.isEmpty() || name.endsWith(".json")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        if (size >= 0)
            QVERIFY(file.resize(size));
    }

    CParser parser;
    try {
        std::unique_ptr<CEntity> root(parser.ParseFile(path.toStdString()));
        QVERIFY(error.isEmpty());
        QCOMPARE(bytes(compact(*root)), written);
    } catch (const minijson::CIOException &exception) {
        QCOMPARE(QString::fromStdString(exception.message), QString(error).arg(path));
    } catch (const CParseErrorException &exception) {
        QCOMPARE(bytes(exception.message), error);
    }
}

void TestParser::positionsNearTwoGibibytesOverflow_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("column");
    QTest::addColumn<qint64>("contextSize");
    QTest::addColumn<QByteArray>("contextEnd");
    // needsGibibytes marks rows whose context alone spans gigabytes.
    QTest::addColumn<bool>("needsGibibytes");

    // Short lines keep the error's context small: a whole line, the line that the tail's first
    // break ends, the error line, the caret line and two empty lines.
    const QByteArray shortLine = QByteArray(63, ' ') + '\n';
    // The 9-byte tail starts at INT_MAX - 9, its quote is at INT_MAX - 8, and the string content
    // is at INT_MAX - 7, column 2. The 64-byte lines align with the mapping, so the line that the
    // tail's first break ends holds 55 blanks plus the break, which gives the 56.
    QTest::newRow("\\u escape in the last bytes of the longest text")
        << qint64(INT_MAX) << shortLine << QByteArray("\n\"\n\n\n\\u12")
        << QByteArray("Invalid \\u escaping") << qint64(INT_MAX - 7) << qint64(2)
        << qint64(64 + 56 + 2 + 3 + 2) << QByteArray("\n\"\n ^\n\n\n") << false;
    // One line of 1 GiB + 64 MiB with the error at its end: the context holds the line and as
    // many blanks, over 2 GiB.
    constexpr qint64 kLongLine = (qint64(1) << 30) + (qint64(1) << 26);
    // The text has no break, so the error at its last byte has column kLongLine. The context is
    // the line plus kLongLine - 1 spaces, a caret and a break: 2 × kLongLine + 1 bytes.
    QTest::newRow("error context longer than 2 GiB")
        << kLongLine << QByteArray(64, ' ') << QByteArray("x")
        << QByteArray("Syntax error: Expected ']' at or after position ")
            + QByteArray::number(kLongLine - 1)
        << kLongLine - 1 << kLongLine << 2 * kLongLine + 1 << QByteArray("x  ^\n").right(4) << true;
}

void TestParser::positionsNearTwoGibibytesOverflow()
{
    QFETCH(qint64, length);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, message);
    QFETCH(qint64, position);
    QFETCH(qint64, column);
    QFETCH(qint64, contextSize);
    QFETCH(QByteArray, contextEnd);
    QFETCH(bool, needsGibibytes);

    if (sizeof(void *) < 8)
        QSKIP("a 32-bit process has no room for a text of gigabytes");
#if defined(__SANITIZE_ADDRESS__)
    if (needsGibibytes)
        QSKIP("a context of gigabytes takes too long under the sanitizers");
#else
    Q_UNUSED(needsGibibytes);
#endif
    // "[" is written over the first blank, so the rest of the text lies inside one array.
    const RepeatedText text(size_t(length), line, "[", tail);
    if (text.text() == nullptr)
        QSKIP("no room for the text in the address space");
    try {
        // The length always fits an int here, being at most INT_MAX; the results are widened to
        // qint64 for comparison.
        std::unique_ptr<CEntity> root(CParser().Parse(text.text(), int(length)));
        QFAIL("parsed");
    } catch (const CParseErrorException &error) {
        QCOMPARE(bytes(error.message), message);
        QCOMPARE(qint64(error.position), position);
        QCOMPARE(qint64(error.column), column);
        QCOMPARE(qint64(error.context.size()), contextSize);
        QCOMPARE(bytes(error.context.substr(error.context.size() - size_t(contextEnd.size()))),
            contextEnd);
    }
}

// Generates a main that runs TestParser without a GUI; including the moc output is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestParser)
#include "tst_parser.moc"
