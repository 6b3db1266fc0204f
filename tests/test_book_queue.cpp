// The queue of books against the device simulator on a pseudo-terminal:
// a batch that goes on past a failure with one restart at its end, the next
// book prepared while one is on the wire, the history that skips a book the
// device already has (and sends it again when asked), a device unplugged in
// the middle of a batch, cancelling, and a history file that cannot be used.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "src/upload/book_paths.h"
#include "src/upload/book_queue.h"
#include "tests/support/book_fixture.h"
#include "tests/support/client_harness.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;
using State = ClientState::State;

namespace {

int count_lines(const QString &text, const QString &line) { return text.split(QLatin1Char('\n')).count(line); }

// A simulator, a client connected to it and a queue on that client, with
// every event of the queue recorded on the test's thread.
struct Rig : QObject {
    SimProcess sim;
    std::unique_ptr<ClientHarness> client;
    std::unique_ptr<BookQueue> queue;
    QList<QueuedBook> events;  // book_changed, in order
    QStringList notices;
    QList<BatchSummary> summaries;

    explicit Rig(QStringList sim_args = {}) : sim(std::move(sim_args)) {}

    bool start(QueueSettings settings) {
        if (!sim.start()) return false;
        client = std::make_unique<ClientHarness>(sim.link());
        client->start();
        if (!client->wait_for_state(State::CONNECTED)) return false;
        queue = std::make_unique<BookQueue>(client->client(), std::move(settings));
        connect(queue.get(), &BookQueue::book_changed, this, [this](const QueuedBook &b) { events << b; });
        connect(queue.get(), &BookQueue::notice, this, [this](const QString &t) { notices << t; });
        connect(queue.get(), &BookQueue::batch_finished, this, [this](const BatchSummary &s) { summaries << s; });
        return true;
    }
    // Adds the books and waits for the batch's summary.
    bool run(const QStringList &paths, bool again = false, int timeout_ms = 60000) {
        const int before = int(summaries.size());
        queue->add(paths, again);
        return ClientHarness::wait_until([&] { return summaries.size() > before; }, timeout_ms);
    }
    // The states one book went through, in order, without repeats.
    QList<BookState> states_of(int id) const {
        QList<BookState> out;
        for (const QueuedBook &b : events)
            if (b.id == id && (out.isEmpty() || out.back() != b.state)) out << b.state;
        return out;
    }
    int stored_books() const { return int(QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files).size()); }
};

}  // namespace

class TestBookQueue : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString scratch_, books_;

    QString book(const QString &name, const QString &title, qint64 text_bytes = 0) {
        const QString path = QDir(books_).filePath(name);
        if (!QFile::exists(path)) write_long_epub(path, title, QStringLiteral("Ann Author"), text_bytes);
        return path;
    }
    QString history_path(const char *name) const { return root_.filePath(QString::fromLatin1(name)); }
    QStringList temporary_files(const SimProcess &sim) const {
        QStringList left = QDir(scratch_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        left.removeAll(QFileInfo(sim.dir()).fileName());
        // Without a device the client asks for access to the absent port; its
        // permission-request script lives here while that runs. Not the upload's.
        return left.filter(QRegularExpression(QStringLiteral("^(?!kiv-pkexec-)")));
    }

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        scratch_ = root_.filePath(QStringLiteral("tmp"));
        books_ = root_.filePath(QStringLiteral("books"));
        QVERIFY(QDir().mkpath(scratch_) && QDir().mkpath(books_));
        qputenv("TMPDIR", scratch_.toLocal8Bit());  // every temporary file of the uploads lands here
        QCOMPARE(QDir::tempPath(), scratch_);
    }

    // A folder stands for its EPUB files, in name order with numbers in
    // numeric order; files named on their own are kept whatever they are.
    void folders_give_their_books_in_name_order() {
        QTemporaryDir shelf;
        for (const char *name : {"b10.epub", "b2.EPUB", "a.epub", "notes.txt", ".hidden.epub"}) {
            QFile f(shelf.filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(shelf.path()).mkdir(QStringLiteral("sub.epub")));
        const QString loose = shelf.filePath(QStringLiteral("notes.txt"));
        QCOMPARE(expand_book_paths({loose, shelf.path()}),
                 (QStringList{loose, shelf.filePath(QStringLiteral("a.epub")), shelf.filePath(QStringLiteral("b2.EPUB")),
                              shelf.filePath(QStringLiteral("b10.epub"))}));
        QCOMPARE(expand_book_paths({QStringLiteral("missing.epub")}), QStringList{QStringLiteral("missing.epub")});
    }

    // Three books, the middle one no book at all: the other two arrive, the
    // batch goes on past the failure, the next book is prepared while one is
    // on the wire, and the device restarts once, at the end.
    void batch_goes_on_past_a_failure_and_restarts_once() {
        const QString first = book(QStringLiteral("first.epub"), QStringLiteral("First Book"), 200000);
        const QString notes = QDir(books_).filePath(QStringLiteral("notes.epub"));
        {
            QFile f(notes);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("plain words, not a book\n");
        }
        const QString third = book(QStringLiteral("third.epub"), QStringLiteral("Third Book"));
        Rig rig({QStringLiteral("--rate"), QStringLiteral("400000")});
        QVERIFY(rig.start({}));
        const QList<int> ids = rig.queue->add({first, notes, third});
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 1, 60000);

        const BatchSummary &s = rig.summaries.first();
        QCOMPARE(s.text(), QStringLiteral("3 books: 2 sent, 1 failed (notes.epub)"));
        QVERIFY(s.restarted);
        const QList<QueuedBook> books = rig.queue->books();
        QCOMPARE(books[0].message, upload_message::kSuccess);
        QCOMPARE(books[0].title, QStringLiteral("First Book"));
        QCOMPARE(books[1].state, BookState::Failed);
        QCOMPARE(books[1].message, upload_message::kCouldNotReadEpub);
        QCOMPARE(books[1].reason, QStringLiteral("not a ZIP archive"));
        QCOMPARE(books[2].state, BookState::Done);
        QCOMPARE(rig.states_of(ids[0]), (QList<BookState>{BookState::Preparing, BookState::Sending, BookState::Done}));
        QCOMPARE(rig.states_of(ids[2]), (QList<BookState>{BookState::Preparing, BookState::Waiting,
                                                          BookState::Sending, BookState::Done}));
        // The second book was taken up before the first had left.
        const auto position = [&](int id, BookState state) {
            for (int i = 0; i < rig.events.size(); ++i)
                if (rig.events[i].id == id && rig.events[i].state == state) return i;
            return -1;
        };
        QVERIFY(position(ids[1], BookState::Preparing) < position(ids[0], BookState::Sending));
        // Percentages of the book on the wire, rising to 100.
        QList<int> percents;
        for (const QueuedBook &b : rig.events)
            if (b.id == ids[0] && b.state == BookState::Sending) percents << b.percent;
        QVERIFY(percents.size() > 10);
        QVERIFY(std::is_sorted(percents.begin(), percents.end()));
        QCOMPARE(percents.last(), 100);

        QCOMPARE(rig.stored_books(), 2);
        QVERIFY(rig.client->wait_until([&] { return count_lines(rig.sim.output(), QStringLiteral("GONE")) == 1; }, 10000));
        QVERIFY(rig.client->wait_for_state(State::CONNECTED));
        QCOMPARE(count_lines(rig.sim.output(), QStringLiteral("GONE")), 1);
        // Both books were stored before the one restart, and the simulator
        // found nothing wrong with them.
        const QString out = rig.sim.output();
        QVERIFY2(out.lastIndexOf(QStringLiteral("STORED ")) < out.indexOf(QStringLiteral("GONE")), qPrintable(out));
        QCOMPARE(rig.sim.violations(), QStringList());
        QCOMPARE(temporary_files(rig.sim), QStringList());
        QVERIFY(!rig.queue->busy());
    }

    // The same bytes twice on one device: the second is skipped before
    // anything is sent, the history holds one success; asked again, it goes.
    void history_skips_what_the_device_has() {
        const QString path = book(QStringLiteral("twice.epub"), QStringLiteral("Twice Told"));
        const QString copy = QDir(books_).filePath(QStringLiteral("copy of twice.epub"));
        QVERIFY(QFile::copy(path, copy));
        const UploadHistory history(history_path("twice.sqlite"));
        Rig rig;
        QVERIFY(rig.start({history.path()}));

        QVERIFY(rig.run({path, copy}));
        QCOMPARE(rig.summaries.last().text(), QStringLiteral("2 books: 1 sent, 1 skipped"));
        const QueuedBook skipped = rig.queue->books().at(1);
        QCOMPARE(skipped.state, BookState::Skipped);
        // The history knows it sent these bytes, not that the device still has them.
        QVERIFY2(QRegularExpression(QStringLiteral("^Sent before: Twice Told, on \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"))
                     .match(skipped.message).hasMatch(), qPrintable(skipped.message));
        QVERIFY(!rig.states_of(skipped.id).contains(BookState::Sending));
        QCOMPARE(rig.stored_books(), 1);
        QCOMPARE(rig.sim.output().count(QStringLiteral("STORED ")), 1);

        auto listing = history.entries();
        QVERIFY(listing.ok);
        QCOMPARE(listing.entries.size(), 1);
        const HistoryEntry &e = listing.entries.first();
        QVERIFY(e.sent);
        QCOMPARE(e.device, QStringLiteral("KIVSIM0001"));
        QCOMPARE(e.file_name, QStringLiteral("twice.epub"));
        QCOMPARE(e.title, QStringLiteral("Twice Told"));
        QCOMPARE(e.author, QStringLiteral("Ann Author"));
        QFile source(path);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(e.file_sha256, QString::fromLatin1(QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256).toHex()));
        // What arrived is what the history says was sent.
        const QString stored = QDir(rig.sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files).first();
        QFile arrived(QDir(rig.sim.store()).filePath(stored));
        QVERIFY(arrived.open(QIODevice::ReadOnly));
        const QByteArray bytes = arrived.readAll();
        QCOMPARE(e.epub_size, bytes.size());
        QCOMPARE(e.epub_sha256, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));

        // "Send again" on the skipped book, then the book once more with again.
        QVERIFY(!rig.queue->send_again(rig.queue->books().at(0).id));  // only skipped books
        rig.queue->send_again(skipped.id);
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 2, 60000);
        QCOMPARE(rig.queue->book(skipped.id)->state, BookState::Done);
        QVERIFY(rig.run({path}, true));
        QCOMPARE(rig.summaries.last().text(), QStringLiteral("1 book: 1 sent"));
        QCOMPARE(rig.stored_books(), 3);
        listing = history.entries();
        QCOMPARE(listing.entries.size(), 3);
        QCOMPARE(listing.entries.first().file_name, QStringLiteral("twice.epub"));  // newest first
        QCOMPARE(listing.entries.at(1).file_name, QStringLiteral("copy of twice.epub"));
        QVERIFY(rig.notices.isEmpty());
    }

    // The port goes away in the middle of the second book and does not come
    // back: that book fails, the third finds no device, nothing is left over.
    void device_unplugged_mid_batch() {
        const QString a = book(QStringLiteral("a.epub"), QStringLiteral("Book A"));
        const QString b = book(QStringLiteral("b.epub"), QStringLiteral("Book B"), 300000);
        const QString c = book(QStringLiteral("c.epub"), QStringLiteral("Book C"));
        // Book A's record and EPUB are a few kilobytes; B's EPUB is far larger.
        Rig rig({QStringLiteral("--unplug-after"), QStringLiteral("60000"), QStringLiteral("--replug-ms"),
                 QStringLiteral("600000")});
        QueueSettings settings;
        settings.device_wait_ms = 1500;
        QVERIFY(rig.start(settings));
        QVERIFY(rig.run({a, b, c}));
        const QList<QueuedBook> books = rig.queue->books();
        QCOMPARE(books[0].state, BookState::Done);
        QCOMPARE(books[1].message, upload_message::kFailedUpload);
        QCOMPARE(books[1].reason, QStringLiteral("the Kiv Reader was disconnected during the transfer"));
        QCOMPARE(books[2].message, upload_message::kFailedDeviceInfo);
        QCOMPARE(books[2].reason, QStringLiteral("the Kiv Reader is not connected"));
        QCOMPARE(rig.summaries.first().text(), QStringLiteral("3 books: 1 sent, 2 failed (b.epub, c.epub)"));
        QVERIFY(!rig.summaries.first().restarted);  // no device to restart
        QCOMPARE(rig.stored_books(), 1);
        QCOMPARE(temporary_files(rig.sim), QStringList());
    }

    // Cancelled while the first book is on the wire: it stops at a block
    // boundary, the rest is skipped, nothing restarts, and the device takes
    // the next command.
    void cancel_ends_the_batch_cleanly() {
        const QString big = book(QStringLiteral("big.epub"), QStringLiteral("Big Book"), 600000);
        const QString small = book(QStringLiteral("small.epub"), QStringLiteral("Small Book"));
        Rig rig({QStringLiteral("--rate"), QStringLiteral("200000")});
        QVERIFY(rig.start({}));
        const QList<int> ids = rig.queue->add({big, small});
        QVERIFY(rig.client->wait_until([&] {
            const auto b = rig.queue->book(ids[0]);
            return b && b->state == BookState::Sending && b->percent >= 30;
        }, 30000));
        rig.queue->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 1, 10000);
        for (int id : ids) {
            QCOMPARE(rig.queue->book(id)->state, BookState::Cancelled);
            QCOMPARE(to_string(rig.queue->book(id)->state), QStringLiteral("cancelled"));
            QCOMPARE(rig.queue->book(id)->message, queue_message::kCancelled);
        }
        QVERIFY(rig.queue->book(ids[0])->percent < 100);
        const BatchSummary &s = rig.summaries.first();
        QCOMPARE(s.text(), QStringLiteral("2 books: 0 sent, 2 cancelled"));
        QCOMPARE(s.cancelled, 2);
        QCOMPARE(s.skipped, 0);
        QVERIFY(!rig.summaries.first().restarted);
        QCOMPARE(rig.stored_books(), 0);
        QCOMPARE(temporary_files(rig.sim), QStringList());
        QCOMPARE(rig.client->client().state(), State::CONNECTED);
        QCOMPARE(wait_value(rig.client->client().get_version(), 5000), std::optional<QString>(QStringLiteral("1.0.0-sim")));
        QVERIFY(!rig.sim.output().contains(QStringLiteral("GONE")));

        // A cancelled book can be sent again; the queue takes new work.
        QVERIFY(rig.queue->send_again(ids[1]));
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 2, 30000);
        QCOMPARE(rig.queue->book(ids[1])->state, BookState::Done);
    }

    // Cancelled while the next book is still being prepared ahead: each book
    // is reported finished once, also when its preparation ends afterwards.
    void cancel_during_the_preparation_ahead() {
        const QString first = book(QStringLiteral("first.epub"), QStringLiteral("First Book"));
        const QString slow = book(QStringLiteral("slow.epub"), QStringLiteral("Slow Book"), 3000000);
        Rig rig;
        QVERIFY(rig.start({}));
        // Cancelled on the batch's own thread the moment the second book's
        // preparation starts, so that it is still running when the batch ends.
        connect(rig.queue.get(), &BookQueue::book_changed, rig.queue.get(), [&](const QueuedBook &b) {
            if (b.path == slow && b.state == BookState::Preparing) rig.queue->cancel();
        }, Qt::DirectConnection);
        const QList<int> ids = rig.queue->add({first, slow});
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 1, 30000);
        QCOMPARE(rig.summaries.first().text(), QStringLiteral("2 books: 0 sent, 2 cancelled"));
        QCoreApplication::processEvents();
        for (int id : ids) {
            int finished = 0;
            for (const QueuedBook &b : rig.events) finished += b.id == id && b.finished();
            QCOMPARE(finished, 1);
            QCOMPARE(rig.queue->book(id)->state, BookState::Cancelled);
        }
        QCOMPARE(temporary_files(rig.sim), QStringList());
    }

    // A history file that is not a database, or one another program holds
    // locked, never stops an upload: the book is sent, and the user is told
    // once; the file is left as it was.
    void unusable_history_is_bypassed_data() {
        QTest::addColumn<bool>("locked");
        QTest::newRow("damaged") << false;
        QTest::newRow("locked") << true;
    }
    void unusable_history_is_bypassed() {
        QFETCH(bool, locked);
        const QString path = root_.filePath(locked ? QStringLiteral("locked.sqlite") : QStringLiteral("damaged.sqlite"));
        QByteArray before;
        std::optional<QSqlDatabase> holder;
        if (locked) {
            UploadHistory h(path);
            HistoryEntry e;
            e.time = QDateTime::currentDateTimeUtc();
            e.device = QStringLiteral("ELSEWHERE");
            QCOMPARE(h.add(e), QString());
            holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
            holder->setDatabaseName(path);
            QVERIFY(holder->open());
            QSqlQuery q(*holder);
            QVERIFY(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray junk(8192, 'x');
            junk.replace(0, 16, "SQLite format 3");  // a header, then garbage
            f.write(junk);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        before = file.readAll();
        file.close();

        const QString a = book(QStringLiteral("h1.epub"), QStringLiteral("History One"));
        const QString b = book(QStringLiteral("h2.epub"), QStringLiteral("History Two"));
        Rig rig;
        QVERIFY(rig.start({path}));
        QVERIFY(rig.run({a, b}));
        QCOMPARE(rig.summaries.first().text(), QStringLiteral("2 books: 2 sent"));
        QCOMPARE(rig.notices.size(), 1);
        QVERIFY2(rig.notices.first().startsWith(QStringLiteral("Upload history unavailable (")), qPrintable(rig.notices.first()));
        QVERIFY(rig.notices.first().endsWith(QStringLiteral("); sending without it.")));
        if (!locked) {
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), before);
            file.close();
        } else {
            { QSqlQuery q(*holder); q.exec(QStringLiteral("ROLLBACK")); }
            holder->close();
            holder.reset();
            QSqlDatabase::removeDatabase(QStringLiteral("holder"));
            // Released, the history works again for the next batch (which
            // sends the book again: the first batch could not note it).
            QVERIFY(rig.run({a}));
            QCOMPARE(rig.queue->books().first().state, BookState::Done);
            QCOMPARE(UploadHistory(path).entries().entries.size(), 2);
            QCOMPARE(rig.notices.size(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestBookQueue)
#include "test_book_queue.moc"
