// The JSON book record: exact bytes, escapes, dates, and the values taken
// from the chosen EPUB.
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "src/base/json_text.h"
#include "src/epub/book.h"
#include "src/epub/record.h"
#include "tests/support/epub_fixture.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// Builds a minimal one-chapter EPUB inside dir and returns its path. The caller's metadata
// fragment goes into the package's <metadata> element through %1, so an empty fragment gives an
// empty element. The manifest holds one XHTML item, c1, which is also the only spine entry.
QString make_epub(const QTemporaryDir &dir, const QString &name, const QString &metadata) {
    const QString opf = QStringLiteral(
        "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
        "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">%1</metadata>"
        "<manifest><item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
        "<spine><itemref idref=\"c1\"/></spine></package>").arg(metadata);
    const QString path = dir.filePath(name);
    write_zip(path, {{QStringLiteral("mimetype"), "application/epub+zip"},
                     {QStringLiteral("META-INF/container.xml"), container_xml()},
                     {QStringLiteral("OEBPS/content.opf"), opf.toUtf8()},
                     {QStringLiteral("OEBPS/c1.xhtml"), xhtml_document(QStringLiteral("<p>x</p>"))}});
    return path;
}

}  // namespace

// Tests the JSON escaping of strings, the record date format, the exact bytes of a book record,
// and the record built from an EPUB file, including its failure cases.
class TestEpubRecord : public QObject {
    Q_OBJECT

private slots:
    void string_escapes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("accented") << QStringLiteral("Les Misérables") << QByteArray("\"Les Mis\\u00e9rables\"");
        QTest::newRow("short escapes") << QStringLiteral("a\"b\\c\bd\fe\nf\rg\th")
                                       << QByteArray("\"a\\\"b\\\\c\\bd\\fe\\nf\\rg\\th\"");
        QTest::newRow("slash kept") << QStringLiteral("a/b") << QByteArray("\"a/b\"");
        QTest::newRow("control and DEL") << QStringLiteral("\x01\x1f\x7f~ ")
                                         << QByteArray("\"\\u0001\\u001f\\u007f~ \"");
        QTest::newRow("lower-case hex") << QStringLiteral("\u00ff\uabcd") << QByteArray("\"\\u00ff\\uabcd\"");
        QTest::newRow("beyond U+FFFF") << QString::fromUcs4(std::u32string(1, char32_t(0x1F600)).data(), 1) << QByteArray("\"\\ud83d\\ude00\"");
    }
    void string_escapes() {
        QFETCH(QString, text);
        QFETCH(QByteArray, json);
        // Compared as QByteArray, so the output must match byte for byte.
        QCOMPARE(json_string(text), json);
    }

    // The seven-argument form takes year, month, day, hour, minute, second and microsecond. Zero
    // microseconds leave out the fraction, and any other value is padded to six digits: 42 gives
    // ".000042". The year is zero-padded to four digits, so 999 gives "0999".
    void dates_drop_zero_microseconds() {
        QCOMPARE(format_record_date(2024, 3, 7, 9, 5, 2, 0), QStringLiteral("2024-03-07T09:05:02"));
        QCOMPARE(format_record_date(2024, 3, 7, 9, 5, 2, 42), QStringLiteral("2024-03-07T09:05:02.000042"));
        QCOMPARE(format_record_date(999, 12, 31, 23, 59, 59, 999999), QStringLiteral("0999-12-31T23:59:59.999999"));
        // From a clock value: an exact second has no fraction.
        const auto exact = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(format_record_date(exact)).hasMatch());
        // 1500 microseconds is 1 ms and 500 µs, which gives ".001500". This shows that the
        // fraction keeps microsecond resolution.
        const auto fraction = exact + std::chrono::microseconds(1500);
        QVERIFY(format_record_date(fraction).endsWith(QStringLiteral(".001500")));
    }

    // record_bytes runs once for each of these line ends.
    void record_bytes_data() {
        QTest::addColumn<QByteArray>("line_end");
        QTest::newRow("line feed") << QByteArray("\n");
        QTest::newRow("carriage return and line feed") << QByteArray("\r\n");
    }
    // The expected record is written line by line from the record format: the
    // members in their fixed order with their JSON types, four spaces per level,
    // arrays and objects opening on their key's line, the escapes of the string
    // rules, and nothing after the closing brace. It was not taken from a run of
    // the writer; the line end is a parameter so that both forms are checked here.
    void record_bytes() {
        QFETCH(QByteArray, line_end);
        BookRecord r;
        r.uuid = QStringLiteral("0f1e2d3c-4b5a-4697-8879-6a5b4c3d2e1f");
        // One title covers every string rule in the record: a quote, a backslash, a tab, a slash,
        // an accented letter, a trailing space and a code point beyond U+FFFF.
        r.title = QStringLiteral("Say \"Hi\" \\ to\tA/B, Les Mis\u00e9rables ") +
                  QString::fromUcs4(std::u32string(1, char32_t(0x1F600)).data(), 1);
        // The single r.date supplies both date_created and date_modified in the expected lines.
        r.date = QStringLiteral("2024-01-02T03:04:05.000007");
        r.author_uuid = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
        r.author = QStringLiteral("\u00c9mile Zola");
        r.file_uuid = QStringLiteral("99999999-8888-4777-8666-555555555555");
        // 123456789012 is larger than a 32-bit integer, so the expected "size" line shows it
        // written unquoted and in full.
        r.file_size = 123456789012;
        r.file_hash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        // date_published and the author description are the string "null", not JSON null. The file
        // name is the record uuid plus ".epub". toc is an empty array and local is the boolean
        // true.
        const QByteArrayList lines = {
            "{",
            "    \"uuid\": \"0f1e2d3c-4b5a-4697-8879-6a5b4c3d2e1f\",",
            "    \"title\": \"Say \\\"Hi\\\" \\\\ to\\tA/B, Les Mis\\u00e9rables \\ud83d\\ude00\",",
            "    \"date_created\": \"2024-01-02T03:04:05.000007\",",
            "    \"date_modified\": \"2024-01-02T03:04:05.000007\",",
            "    \"date_published\": \"null\",",
            "    \"readable_type\": \"book\",",
            "    \"authors\": [",
            "        {",
            "            \"uuid\": \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",",
            "            \"name\": \"\\u00c9mile Zola\",",
            "            \"description\": \"null\"",
            "        }",
            "    ],",
            "    \"files\": [",
            "        {",
            "            \"uuid\": \"99999999-8888-4777-8666-555555555555\",",
            "            \"name\": \"0f1e2d3c-4b5a-4697-8879-6a5b4c3d2e1f.epub\",",
            "            \"size\": 123456789012,",
            "            \"filetype\": \"epub\",",
            "            \"sha_hash\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",",
            "            \"readable_type\": \"book\"",
            "        }",
            "    ],",
            "    \"toc\": [],",
            "    \"processed_by\": \"desktop_app v1.0\",",
            "    \"local\": true",
            "}",
        };
        // join puts line_end only between lines, so the expected bytes end at "}" with no line end
        // after it.
        QCOMPARE(book_record_json(r, line_end.constData()), lines.join(line_end));
    }

    // The package has two titles and two creators; only the first of each should reach the record.
    void record_from_epub() {
        QTemporaryDir dir;
        const QString epub = make_epub(
            dir, QStringLiteral("a.epub"),
            QStringLiteral("<dc:title>Les Misérables</dc:title><dc:title>Second</dc:title>"
                           "<dc:creator>Victor Hugo</dc:creator><dc:creator>Someone Else</dc:creator>"));
        const QString json = dir.filePath(QStringLiteral("r.json"));
        // The hash is checked only for being copied unchanged into sha_hash.
        const QString hash(64, QLatin1Char('0'));
        // Returns the uuid of the new record. 4242 is written unchanged as the file size.
        const QString uuid = create_json_from_epub(epub, json, 4242, hash);
        // Version-4 UUID form in lower-case hex: the third group starts with 4 and the fourth with
        // 8, 9, a or b.
        const QRegularExpression uuid_form(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QVERIFY(uuid_form.match(uuid).hasMatch());
        QFile f(json);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // The file ends at the closing brace with no trailing line feed.
        QVERIFY(!bytes.endsWith('\n') && bytes.endsWith('}'));
        for (const char c : bytes) QVERIFY(static_cast<unsigned char>(c) < 0x80);
        QVERIFY(bytes.contains("\"title\": \"Les Mis\\u00e9rables\","));
        QVERIFY(bytes.contains("\"name\": \"Victor Hugo\","));
        // The second title and the second creator must not appear anywhere in the file.
        QVERIFY(!bytes.contains("Someone Else") && !bytes.contains("Second"));
        QVERIFY(bytes.contains(QStringLiteral("\"name\": \"%1.epub\",").arg(uuid).toUtf8()));
        QVERIFY(bytes.contains("\"size\": 4242,"));
        QVERIFY(bytes.contains("\"sha_hash\": \"" + hash.toUtf8() + "\","));
        // \R accepts either line end between the two members. The backreference \1 requires
        // date_modified to equal date_created. The six-digit fraction is optional.
        const QRegularExpression date(QStringLiteral(
            "\"date_created\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?)\",\\R"
            "    \"date_modified\": \"\\1\","));
        QVERIFY2(date.match(QString::fromLatin1(bytes)).hasMatch(), bytes.constData());

        // Every record is new, and an existing file is replaced.
        const QString again = create_json_from_epub(epub, json, 1, hash);
        QVERIFY(again != uuid);
        QFile g(json);
        QVERIFY(g.open(QIODevice::ReadOnly));
        // The file now holds size 1, so the earlier record was replaced, not appended to.
        QVERIFY(g.readAll().contains("\"size\": 1,"));
    }

    void unknown_title_and_author() {
        QTemporaryDir dir;
        // The only metadata element is a language, so both title and author fall back to the
        // library's constants.
        const QString epub = make_epub(dir, QStringLiteral("b.epub"), QStringLiteral("<dc:language>en</dc:language>"));
        QCOMPARE(extract_metadata(epub), std::make_pair(kUnknownTitle, kUnknownAuthor));
    }

    // Any exception derived from std::exception passes.
    void unreadable_epub_or_unwritable_record_fail() {
        QTemporaryDir dir;
        // A missing input file fails.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 create_json_from_epub(dir.filePath(QStringLiteral("missing.epub")),
                                                       dir.filePath(QStringLiteral("r.json")), 1, QString()));
        // This EPUB is readable, so the second failure can come only from the output directory not
        // existing.
        const QString epub = make_epub(dir, QStringLiteral("c.epub"), QString());
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 create_json_from_epub(epub, dir.filePath(QStringLiteral("no/such/dir/r.json")), 1,
                                                       QString()));
    }
};

// A test runner with no GUI application object. The .moc include follows because a Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestEpubRecord)
#include "test_epub_record.moc"
