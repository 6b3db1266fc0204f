// Text from books is shown, never obeyed: a book whose title, author, chapter
// titles, entry names and file name carry terminal controls, C1 controls,
// bidirectional overrides and markup, and a refused book whose entry names
// carry escape sequences, through kiv-book prepare, upload, history and
// history --json (no control reaches the terminal, the words are still there,
// escaped) and through the window (labels, rows and tooltips show the markup
// as text). With KIV_SCREENSHOT_DIR set, the window is saved there.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include "bench/support/hostile_books.h"
#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/book_queue_model.h"
#include "src/ui/app_window/main_window.h"
#include "src/ui/app_window/queue_widget.h"
#include "src/ui/app_window/window_widgets.h"
#include "tests/support/window_parts.h"
#include "tests/support/sim_process.h"
#include "tests/support/tool_run.h"

using namespace kiv;
using namespace kiv::bench;
using namespace kiv::testsupport;

namespace {

// The hostile texts, and how a terminal must show them (written by hand from
// the escaping rule: C0, DEL and C1 as \xHH, bidirectional controls as
// \uHHHH, everything else as it is).
const QString kTitle = QStringLiteral("Evil\u009b2J\u009c\u007f Title\u202e<b>Bold</b> & \u2066co\u2069\tend");
const QString kTitleShown = QStringLiteral("Evil\\x9b2J\\x9c\\x7f Title\\u202e<b>Bold</b> & \\u2066co\\u2069\\tend");
const QString kAuthor = QStringLiteral("Ann\u0085Other \u202a<i>Nobody</i>\u202c");
const QString kAuthorShown = QStringLiteral("Ann\\x85Other \\u202a<i>Nobody</i>\\u202c");
// The book's file name and its chapters' entry names carry ESC sequences,
// C1 controls and overrides. (The zip library finds no entry by a name with
// C0 controls: that chapter is left out, as missing.)
const QString kFileName = QStringLiteral("book\x1b[41m\u202e.epub");
const QString kFileNameShown = QStringLiteral("book\\x1b[41m\\u202e.epub");
const QByteArray kEscChapterEntry = "OEBPS/c\x1b[2J\x1b]0;owned\x07.xhtml";
const QByteArray kEscChapterHref = "c%1B%5B2J%1B%5D0%3Bowned%07.xhtml";
const QByteArray kC1ChapterEntry = "OEBPS/c\xc2\x9b" "2J\xe2\x80\xae.xhtml";
const QByteArray kC1ChapterHref = "c%C2%9B2J%E2%80%AE.xhtml";
const QByteArray kAliasEntry = "OEBPS/x\x1b[2J\xc2\x9b" "31m.xhtml";
const QString kAliasShown = QStringLiteral("OEBPS/x\\x1b[2J\\x9b31m.xhtml");

// `text` as raw XML character data.
QByteArray xml_text(const QString &text) {
    QByteArray out;
    for (const QChar c : text) {
        if (c == QLatin1Char('&')) out += "&amp;";
        else if (c == QLatin1Char('<')) out += "&lt;";
        else if (c == QLatin1Char('>')) out += "&gt;";
        else if (c == QLatin1Char('\t')) out += "&#9;";
        else out += QString(c).toUtf8();
    }
    return out;
}

// The hostile book: a chapter under an entry name with ESC sequences, chapter
// titles with C1 controls, overrides and markup, and a second chapter.
bool write_hostile_book(const QString &path, const QString &title = kTitle, const QString &author = kAuthor) {
    BookParts p;
    p.title = xml_text(title);
    p.creator = xml_text(author);
    p.chapters = {Chapter{kC1ChapterHref, chapter_runs({Run{"<h1>One</h1><p>First chapter.</p>", 1}}), kC1ChapterEntry, true},
                  Chapter{kEscChapterHref, chapter_runs({Run{"<p>Lost chapter.</p>", 1}}), kEscChapterEntry, true},
                  Chapter{"c3.xhtml", chapter_runs({Run{"<p>Third chapter.</p>", 1}}), {}, true}};
    p.link_text = [](int i) {
        return xml_text(QStringLiteral("Chapter\u009b%1\u202e <b>one</b>\u0085").arg(i + 1));
    };
    return write_book(path, p);
}

// A book refused for entries that share their data, named with ESC sequences.
bool write_refused_book(const QString &path) {
    BookParts p;
    p.title = "Refused";
    p.chapters = {Chapter{"c1.xhtml", chapter_runs({Run{"<p>Shared.</p>", 1}}), {}, true},
                  Chapter{"x%1B%5B2J%C2%9B31m.xhtml", {}, "-", true}};
    p.extra = [](RawZip &zip) { zip.add_alias(kAliasEntry, zip.entry_count() - 1); };
    return write_book(path, p);
}


// A tooltip as a person reads it: Qt shows text that looks like markup as
// markup.
QString tooltip_as_read(const QString &tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

}  // namespace

class TestHostileText : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString home_, books_;

    ToolRun kiv_book(const QStringList &args) {
        return testsupport::run_kiv_book(args, home_, root_.path(), books_, 180000);
    }

    // Neither stream of a run holds anything that acts on a terminal.
    static void verify_inert(const ToolRun &run, const char *what) {
        const QStringList out = terminal_controls(run.out), err = terminal_controls(run.err);
        QVERIFY2(out.isEmpty(), qPrintable(QStringLiteral("%1 stdout: %2\n").arg(QLatin1String(what), out.join(u", ")) +
                                           QString::fromUtf8(run.out).left(3000)));
        QVERIFY2(err.isEmpty(), qPrintable(QStringLiteral("%1 stderr: %2\n").arg(QLatin1String(what), err.join(u", ")) +
                                           QString::fromUtf8(run.err).left(3000)));
    }

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        home_ = root_.filePath(QStringLiteral("home"));
        books_ = root_.filePath(QStringLiteral("books"));
        QVERIFY(QDir().mkpath(home_) && QDir().mkpath(books_));
        QVERIFY(write_hostile_book(QDir(books_).filePath(kFileName)));
        QVERIFY(write_refused_book(QDir(books_).filePath(QStringLiteral("refused.epub"))));
    }

    // prepare, upload (one book sent, one refused), history and history
    // --json, at DEBUG so that every line that quotes the book is written.
    void kiv_book_shows_book_text_escaped() {
        const QString book = QDir(books_).filePath(kFileName);
        const QString book_shown = QDir(books_).filePath(kFileNameShown);
        const QString refused = QDir(books_).filePath(QStringLiteral("refused.epub"));

        const ToolRun prepared = kiv_book({QStringLiteral("prepare"), QStringLiteral("--log-level"), QStringLiteral("DEBUG"), book,
                                       root_.filePath(QStringLiteral("out.epub")), root_.filePath(QStringLiteral("out.json"))});
        QVERIFY2(prepared.status == 0, prepared.out + prepared.err.right(3000));
        verify_inert(prepared, "prepare");
        QVERIFY2(QString::fromUtf8(prepared.out).startsWith(QStringLiteral("Prepared ") + book_shown + QStringLiteral(": ")),
                 prepared.out.constData());
        QVERIFY2(QString::fromUtf8(prepared.err).contains(kFileNameShown + QStringLiteral(": ")),
                 qPrintable(QString::fromUtf8(prepared.err).left(3000)));

        SimProcess sim;
        QVERIFY(sim.start());
        const ToolRun upload = kiv_book({QStringLiteral("upload"), QStringLiteral("--log-level"), QStringLiteral("DEBUG"),
                                     QStringLiteral("--port"), sim.link(), book, refused});
        QCOMPARE(upload.status, 1);
        verify_inert(upload, "upload");
        const QStringList lines = QString::fromUtf8(upload.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], book_shown + QStringLiteral(": Success!"));
        QVERIFY2(lines[1].startsWith(refused + QStringLiteral(": Error: Could not prepare book. (refused as unsafe: archive entries ")) &&
                     lines[1].contains(kAliasShown) && lines[1].endsWith(QStringLiteral(" share their data)")),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], QStringLiteral("2 books: 1 sent, 1 failed (refused.epub)"));
        QVERIFY2(QString::fromUtf8(upload.err).contains(QStringLiteral("Uploading ") + kTitleShown),
                 qPrintable(QString::fromUtf8(upload.err).left(3000)));

        const ToolRun history = kiv_book({QStringLiteral("history")});
        QCOMPARE(history.status, 0);
        verify_inert(history, "history");
        const QString row = QString::fromUtf8(history.out).trimmed();
        QVERIFY2(row.endsWith(QStringLiteral("  ") + kTitleShown + QStringLiteral(" by ") + kAuthorShown +
                              QStringLiteral(" (") + kFileNameShown + QLatin1Char(')')),
                 qPrintable(row));

        // JSON escapes instead: nothing but ASCII, and the texts read back
        // whole by another parser.
        const ToolRun json = kiv_book({QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(json.status, 0);
        verify_inert(json, "history --json");
        for (const char c : json.out) QVERIFY2(static_cast<unsigned char>(c) < 0x80, json.out.constData());
        QJsonParseError error{};
        const QJsonArray entries = QJsonDocument::fromJson(json.out, &error).array();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(entries.size(), 1);
        const QJsonObject entry = entries[0].toObject();
        QCOMPARE(entry.value(QStringLiteral("title")).toString(), kTitle);
        QCOMPARE(entry.value(QStringLiteral("author")).toString(), kAuthor);
        QCOMPARE(entry.value(QStringLiteral("file")).toString(), kFileName);
        QVERIFY(sim.violations().isEmpty());
    }

    // The window: a title shaped like markup is shown as the text it is, in
    // the status line, on the file button, in the queue's rows and in every
    // tooltip; its controls are shown escaped.
    void window_shows_book_text_as_text() {
        const QString markup_title = QStringLiteral("<b>Bold</b> <i>Tales</i> & Co");
        const QString book = QDir(books_).filePath(QStringLiteral("markup.epub"));
        QVERIFY(write_hostile_book(book, markup_title, kAuthor));
        const QString hostile = QDir(books_).filePath(kFileName);
        const QString refused = QDir(books_).filePath(QStringLiteral("refused.epub"));

        SimProcess sim;
        QVERIFY(sim.start());
        QTemporaryDir app_data;
        AppModel model(sim.link());
        MainWindow window(&model, app_data.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE_WITH_TIMEOUT(model.connection_status_model()->connection_status, ConnectionStatusModel::CONNECTED,
                                  30000);

        // What the window shows the moment a batch ends (the device restarts
        // after a success, and the status line then follows the link).
        QString status, status_tip, button, button_tip;
        int finished = 0;
        QObject::connect(model.queue(), &BookQueue::batch_finished, &window, [&] {
            status = status_label(&window)->text();
            status_tip = status_label(&window)->toolTip();
            button = file_button(&window)->text();
            button_tip = file_button(&window)->toolTip();
            if (++finished == 1 && qEnvironmentVariableIsSet("KIV_SCREENSHOT_DIR"))
                window.grab().save(QDir(qEnvironmentVariable("KIV_SCREENSHOT_DIR")).filePath(QStringLiteral("window-markup-title.png")));
        });

        window.handle_file(book);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 120000);
        // The status line tells of the restart that follows a book that
        // arrived; the button names the book.
        QCOMPARE(status_label(&window)->textFormat(), Qt::PlainText);
        QCOMPARE(status, MainWindow::kRestartingText);
        // The "&" shows itself (it marks no shortcut).
        QCOMPARE(button, QStringLiteral("Success!\n<b>Bold</b> <i>Tales</i> & Co\nSelect Another File"));
        const QString shown_title = QStringLiteral("<b>Bold</b> <i>Tales</i> & Co");
        QVERIFY2(tooltip_as_read(button_tip).startsWith(QStringLiteral("Success!\n") + shown_title + QLatin1Char('\n')),
                 qPrintable(button_tip));

        // Two books: the queue's rows carry the titles and the refusal.
        QTRY_VERIFY_WITH_TIMEOUT(model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED &&
                                     !model.queue_busy(),
                                 60000);
        window.handle_files({hostile, refused});
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 120000);
        QTRY_VERIFY(queue_widget(&window)->isVisible());
        QStringList rows, tips;
        for (int row = 0; row < model.queue_model()->rowCount(); ++row) {
            const QModelIndex index = model.queue_model()->index(row);
            rows << index.data(Qt::DisplayRole).toString();
            tips << tooltip_as_read(index.data(Qt::ToolTipRole).toString());
        }
        const QString all_rows = rows.join(QLatin1Char('\n'));
        QVERIFY2(all_rows.contains(kTitleShown), qPrintable(all_rows));
        QVERIFY2(all_rows.contains(kAliasShown), qPrintable(all_rows));
        const QString all_tips = tips.join(QLatin1Char('\n'));
        QVERIFY2(all_tips.contains(QDir(books_).filePath(kFileNameShown)) && all_tips.contains(kAliasShown),
                 qPrintable(all_tips));
        QVERIFY2(tooltip_as_read(button_tip).contains(QStringLiteral("refused.epub")), qPrintable(button_tip));
        // Nothing shown holds a control character but the line feeds.
        for (const QString &text : {all_rows, all_tips, status, status_tip, button, button_tip})
            QVERIFY2(terminal_controls(text.toUtf8()).isEmpty(), qPrintable(text));
        if (qEnvironmentVariableIsSet("KIV_SCREENSHOT_DIR"))
            window.grab().save(QDir(qEnvironmentVariable("KIV_SCREENSHOT_DIR")).filePath(QStringLiteral("window-hostile-queue.png")));
        window.close();
    }
};

QTEST_MAIN(TestHostileText)
#include "test_hostile_text.moc"
