// Hostile and oversized books through the whole preparation: decompression
// bombs, archive tricks, exploding XML, deeply nested and very long
// documents, very many chapters and entries, large pictures. Each must end
// as its row says: refused with one "Error:" message naming what was
// refused, or prepared with every text of every spine document in the output
// (checked by reading both books with libzip and the XML parser, not with our
// reader).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "bench/support/hostile_books.h"
#include "src/epub/process.h"
#include "src/upload/upload_words.h"
#include "tests/support/book_fixture.h"

using namespace kiv;
using namespace kiv::bench;
using namespace kiv::testsupport;

class TestEpubHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(scratch_.isValid());
        cases_ = hostile_cases(false, scratch_.path());
    }

    void hostile_books_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < cases_.size(); ++i)
            QTest::newRow(qPrintable(cases_[i].name)) << int(i);
    }
    void hostile_books() {
        QFETCH(int, index);
        const HostileCase &c = cases_[std::size_t(index)];
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Under the sanitizers each of the largest books takes minutes; the
        // smaller rows run the same code (depth 10000, a 5 MB text node, many
        // chapters at a lower count).
        for (const char *heavy : {"nested 100000 deep", "text node of 3", "tiny elements", "one past its cap",
                                  " chapters of "})
            if (c.name.contains(QLatin1String(heavy)) && !c.name.contains(QLatin1String("inflating")))
                QSKIP("too slow under the sanitizers; runs in the normal build");
#endif
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("book.epub"));
        const QString out_epub = dir.filePath(QStringLiteral("out.epub"));
        const QString out_json = dir.filePath(QStringLiteral("out.json"));
        QVERIFY(c.write(book));

        const PrepareResult result = prepare_book(book, out_epub, out_json);
        if (c.outcome == bench::Outcome::Refused) {
            QVERIFY2(!result.ok(), "prepared, but must be refused");
            const QString message = preparation_failure_message(result);
            QVERIFY2(message.startsWith(QLatin1String("Error: ")), qPrintable(message));
            QVERIFY2(message.contains(c.message_mentions), qPrintable(message));
            QVERIFY(!QFile::exists(out_json));
        } else {
            QVERIFY2(result.ok(), qPrintable(preparation_failure_message(result)));
            const QStringList faults = prepared_book_faults(book, out_epub, out_json, c.must_not_leak);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n')).left(2000)));
        }
    }

    // A refused book gives back everything it opened: 200 refusals of a
    // book whose entries share their data leave the process with the
    // descriptors it had before.
    void refusals_give_back_their_descriptors() {
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("shared.epub"));
        QVERIFY(write_epub_sharing_data(book));
        const auto open_descriptors = [] {
            return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
        };
        const auto refuse = [&] {
            const PrepareResult result =
                prepare_book(book, dir.filePath(QStringLiteral("out.epub")), dir.filePath(QStringLiteral("out.json")));
            return !result.ok() && result.reason.contains(QLatin1String("share their data"));
        };
        QVERIFY(refuse());  // the first run sets up what stays (loggers, thread pools)
        const auto before = open_descriptors();
        for (int i = 0; i < 200; ++i) QVERIFY(refuse());
        QCOMPARE(open_descriptors(), before);
    }

private:
    QTemporaryDir scratch_;
    std::vector<HostileCase> cases_;
};

QTEST_GUILESS_MAIN(TestEpubHostile)
#include "test_epub_hostile.moc"
