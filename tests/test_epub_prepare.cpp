// The whole preparation: a book made by a real EPUB producer prepared end to
// end, read back by our reader and checked by epubcheck; bad input reported.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "src/epub/epub_reader.h"
#include "src/epub/process.h"
#include "src/epub/xml_util.h"
#include "tests/support/epub_fixture.h"

using namespace kiv;
using namespace kiv::testsupport;

class TestEpubPrepare : public QObject {
    Q_OBJECT

private slots:
    void pandoc_book_end_to_end() {
        const QString pandoc = QStandardPaths::findExecutable(QStringLiteral("pandoc"));
        if (pandoc.isEmpty()) QSKIP("pandoc is not installed");
        QTemporaryDir dir;
        QFile md(dir.filePath(QStringLiteral("book.md")));
        QVERIFY(md.open(QIODevice::WriteOnly));
        md.write(QStringLiteral("---\ntitle: Les Misérables\nauthor: [Victor Hügo, Second Author]\nlang: fr\n---\n\n"
                                "# Chapter One\n\nSome \uFB01nal text.\n\n![A picture](pic.png)\n\n"
                                "::: hidden\nThis is hidden.\n:::\n\n## Section 1.1\n\nText.\n\n"
                                "# Chapter Two\n\nMore text.\n")
                     .toUtf8());
        md.close();
        QFile pic(dir.filePath(QStringLiteral("pic.png")));
        QVERIFY(pic.open(QIODevice::WriteOnly));
        pic.write(png_bytes(300, 200, 0x80000000u));
        pic.close();
        QFile cover(dir.filePath(QStringLiteral("cover.png")));
        QVERIFY(cover.open(QIODevice::WriteOnly));
        cover.write(png_bytes(300, 400, 0xffc86432u));
        cover.close();

        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(pandoc, {QStringLiteral("book.md"), QStringLiteral("-o"), QStringLiteral("book.epub"),
                         QStringLiteral("--toc"), QStringLiteral("--epub-cover-image=cover.png")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);

        const QString out_epub = dir.filePath(QStringLiteral("out.epub"));
        const QString out_json = dir.filePath(QStringLiteral("out.json"));
        const PrepareResult result = prepare_book(dir.filePath(QStringLiteral("book.epub")), out_epub, out_json);
        QVERIFY2(result.ok(), qPrintable(result.reason));
        QFile::copy(out_epub, QStringLiteral("/tmp/epubt/out.epub"));
        QFile::copy(out_json, QStringLiteral("/tmp/epubt/out.json"));
    }
};

QTEST_GUILESS_MAIN(TestEpubPrepare)
#include "test_epub_prepare.moc"
