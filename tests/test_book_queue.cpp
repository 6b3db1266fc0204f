// The queue of books against the device simulator on a pseudo-terminal:
// a batch that goes on past a failure with one restart at its end, the next
// book prepared while one is on the wire, the history that skips a book the
// device already has (and sends it again when asked, under the same id), a
// device unplugged in the middle of a book (sent again) or of a batch,
// cancelling, a queue destroyed while it sends, and a history file that is
// busy, old or cannot be used.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "src/upload/book_paths.h"
#include "src/upload/book_queue.h"
#include "src/upload/upload_words.h"
#include "tests/support/book_fixture.h"
#include "tests/support/client_harness.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;
using State = ClientState::State;

namespace {

int count_lines(const QString &text, const QString &line) { return text.split(QLatin1Char('\n')).count(line); }

// The words after `prefix` on each line that begins with it, in order.
QStringList after(const QString &text, const QString &prefix) {
    QStringList found;
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (line.startsWith(prefix)) found << line.mid(prefix.size());
    return found;
}

// Holds the history's database the way another program's open transaction
// does, on a thread of its own (SQLite connections stay on theirs), until
// released or for `hold_ms`.
class DatabaseHolder {
public:
    DatabaseHolder(const QString &path, int hold_ms = -1) {
        thread_ = std::thread([this, path, hold_ms] {
            const QString name = QStringLiteral("holder-%1").arg(quintptr(this));
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                db.setDatabaseName(path);
                QSqlQuery q(db);
                const bool held = db.open() && q.exec(QStringLiteral("BEGIN EXCLUSIVE"));
                {
                    std::unique_lock lock(mutex_);
                    held_ = held;
                    state_ = 1;
                    changed_.notify_all();
                    const auto let_go = [this] { return release_; };
                    if (hold_ms < 0) changed_.wait(lock, let_go);
                    else changed_.wait_for(lock, std::chrono::milliseconds(hold_ms), let_go);
                }
                q.exec(QStringLiteral("ROLLBACK"));
                q.finish();
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
            std::lock_guard lock(mutex_);
            state_ = 2;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return state_ > 0; });
    }
    ~DatabaseHolder() {
        release();
        thread_.join();
    }
    bool held() const { return held_; }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int state_ = 0;
    bool held_ = false;
    bool release_ = false;
    std::thread thread_;
};

// A simulator, a client connected to it and a queue on that client, with
// every event of the queue recorded on the test's thread.
struct Rig : QObject {
    SimProcess sim;
    std::unique_ptr<ClientHarness> client;
    std::unique_ptr<BookQueue> queue;
    QList<QueuedBook> events;  // book_changed, in order
    QStringList notices;
    QList<BatchSummary> summaries;
    QList<BatchSummary> through;  // batch_through: every book finished, before any restart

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
        connect(queue.get(), &BookQueue::batch_through, this, [this](const BatchSummary &s) { through << s; });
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
        QCOMPARE(books[0].result.outcome, Outcome::Sent);
        QCOMPARE(message_text(books[0].result), QStringLiteral("Success!"));
        QCOMPARE(books[0].title, QStringLiteral("First Book"));
        QCOMPARE(books[1].state, BookState::Failed);
        QCOMPARE(books[1].result.reason.cause, Cause::NotEpub);
        QCOMPARE(message_text(books[1].result), QStringLiteral("Error: Could not read EPUB file"));
        QCOMPARE(reason_text(books[1].result), QStringLiteral("not a ZIP archive"));
        QCOMPARE(books[2].state, BookState::Done);
        // The numbers: all of a book that arrived, nothing of one never sent.
        QVERIFY(books[0].result.bytes_to_send > books[0].result.record_bytes && books[0].result.record_bytes > 0);
        QCOMPARE(books[0].result.bytes_sent, books[0].result.bytes_to_send);
        QVERIFY(books[0].result.seconds > 0);
        QCOMPARE(books[1].result.bytes_sent, qint64(0));
        // The same count once the books were through, before the restart was asked for.
        QCOMPARE(rig.through.size(), 1);
        QCOMPARE(rig.through.first().text(), s.text());
        QVERIFY(!rig.through.first().restarted);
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
                     .match(message_text(skipped.result)).hasMatch(), qPrintable(message_text(skipped.result)));
        QCOMPARE(skipped.result.reason.cause, Cause::SentBefore);
        QCOMPARE(reason_text(skipped.result), QString());
        QVERIFY(!rig.states_of(skipped.id).contains(BookState::Sending));
        QCOMPARE(rig.stored_books(), 1);
        QCOMPARE(rig.sim.output().count(QStringLiteral("STORED ")), 1);

        auto listing = history.entries();
        QVERIFY(listing.ok);
        QCOMPARE(listing.entries.size(), 1);
        const HistoryEntry e = listing.entries.first();  // a copy: the listing is read again below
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
        // The history keeps the id the book went under: the stored record's.
        QCOMPARE(stored, e.book_id + QStringLiteral(".epub"));

        // "Send again" on the skipped book, then the book once more with again.
        QVERIFY(!rig.queue->send_again(rig.queue->books().at(0).id));  // a book that arrived is not offered
        rig.queue->send_again(skipped.id);
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 2, 60000);
        QCOMPARE(rig.queue->book(skipped.id)->state, BookState::Done);
        QVERIFY(rig.run({path}, true));
        QCOMPARE(rig.summaries.last().text(), QStringLiteral("1 book: 1 sent"));
        // Three transfers of the same bytes to one device, all under the first
        // one's id: the device holds one copy, replaced twice.
        QCOMPARE(after(rig.sim.output(), QStringLiteral("BOOK ")), QStringList(3, e.book_id));
        QCOMPARE(after(rig.sim.output(), QStringLiteral("STORED ")), QStringList(3, e.book_id));
        QCOMPARE(rig.stored_books(), 1);
        listing = history.entries();
        QCOMPARE(listing.entries.size(), 3);
        QCOMPARE(listing.entries.first().file_name, QStringLiteral("twice.epub"));  // newest first
        QCOMPARE(listing.entries.at(1).file_name, QStringLiteral("copy of twice.epub"));
        for (const HistoryEntry &sent : listing.entries) QCOMPARE(sent.book_id, e.book_id);
        QCOMPARE(rig.sim.violations(), QStringList());
        QVERIFY(rig.notices.isEmpty());
    }

    // The device goes away in the middle of a book, three times: after the
    // first two cuts the book goes again once the device is back, from the
    // same files and under the same id; the third cut fails it with its
    // reason. Nothing is left on the computer.
    void cut_transfer_is_sent_again_at_most_twice() {
        const QString path = book(QStringLiteral("cut.epub"), QStringLiteral("Cut Book"), 300000);
        Rig rig({QStringLiteral("--rate"), QStringLiteral("150000"), QStringLiteral("--replug-ms"), QStringLiteral("300")});
        QueueSettings settings;
        settings.device_wait_ms = 20000;
        QVERIFY(rig.start(settings));
        // The port goes each time the book is 40 % through (a new try begins at 0 %).
        int tries = 0, cuts = 0;
        connect(rig.queue.get(), &BookQueue::book_changed, &rig, [&](const QueuedBook &b) {
            if (b.state != BookState::Sending) return;
            if (b.percent == 0) ++tries;
            if (b.percent >= 40 && cuts < tries) {
                ++cuts;
                rig.sim.unplug();
            }
        });
        const int id = rig.queue->add({path}).first();
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 1, 90000);

        const QueuedBook b = *rig.queue->book(id);
        QCOMPARE(b.state, BookState::Failed);
        QCOMPARE(message_text(b.result), QStringLiteral("Error: Failed to upload file."));
        QVERIFY(!reason_text(b.result).isEmpty());
        QCOMPARE(tries, 3);
        // Between the tries the book waits for the device, said as such.
        int resending = 0;
        for (const QueuedBook &e : rig.events) {
            if (e.id != id || e.state != BookState::Waiting || e.result.outcome == Outcome::None) continue;
            ++resending;
            QCOMPARE(e.result.outcome, Outcome::Resending);
            QCOMPARE(message_text(e.result), QStringLiteral("Waiting for the Kiv Reader to come back"));
            QVERIFY(!e.finished());
        }
        QVERIFY(resending >= 2);
        QCOMPARE(rig.states_of(id), (QList<BookState>{BookState::Preparing, BookState::Sending, BookState::Waiting,
                                                       BookState::Sending, BookState::Waiting, BookState::Sending,
                                                       BookState::Failed}));
        const QStringList begun = after(rig.sim.output(), QStringLiteral("BOOK "));
        QCOMPARE(begun.size(), 3);
        QCOMPARE(begun, QStringList(3, begun.first()));
        QCOMPARE(rig.stored_books(), 0);
        QCOMPARE(rig.summaries.first().text(), QStringLiteral("1 book: 0 sent, 1 failed (cut.epub)"));
        QCOMPARE(temporary_files(rig.sim), QStringList());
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
        QCOMPARE(message_text(books[1].result), QStringLiteral("Error: Failed to upload file."));
        // Cut, and the device did not come back within the wait for it.
        QCOMPARE(reason_text(books[1].result),
                 QStringLiteral("the Kiv Reader was disconnected during the transfer, and it did not come back"));
        QVERIFY(books[1].result.reason.device_gone);
        QCOMPARE(message_text(books[2].result), QStringLiteral("Error: Failed to get device info."));
        QCOMPARE(reason_text(books[2].result), QStringLiteral("the Kiv Reader is not connected"));
        QCOMPARE(rig.summaries.first().text(), QStringLiteral("3 books: 1 sent, 2 failed (b.epub, c.epub)"));
        QVERIFY(!rig.summaries.first().restarted);  // no device to restart
        QCOMPARE(rig.stored_books(), 1);
        QCOMPARE(temporary_files(rig.sim), QStringList());
    }

    // Cancelled while the first book is on the wire: it stops at a block
    // boundary, it and the rest are cancelled, nothing restarts, and the
    // device takes the next command. A book added while the cancelled batch
    // winds down is not cancelled: it starts the next batch. Each summary
    // comes once the queue says whether it is still busy.
    void cancel_ends_the_batch_cleanly() {
        const QString big = book(QStringLiteral("big.epub"), QStringLiteral("Big Book"), 600000);
        const QString small = book(QStringLiteral("small.epub"), QStringLiteral("Small Book"));
        const QString late = book(QStringLiteral("late.epub"), QStringLiteral("Late Book"));
        Rig rig({QStringLiteral("--rate"), QStringLiteral("200000")});
        QVERIFY(rig.start({}));
        QList<bool> busy_at_summary;
        connect(rig.queue.get(), &BookQueue::batch_finished, rig.queue.get(),
                [&](const BatchSummary &) { busy_at_summary << rig.queue->busy(); }, Qt::DirectConnection);
        const QList<int> ids = rig.queue->add({big, small});
        int late_id = -1;
        // Added on the batch's own thread the moment the book on the wire is
        // reported cancelled, before the batch has ended.
        connect(rig.queue.get(), &BookQueue::book_changed, rig.queue.get(), [&](const QueuedBook &b) {
            if (b.id == ids[0] && b.state == BookState::Cancelled) late_id = rig.queue->add({late}).first();
        }, Qt::DirectConnection);
        QVERIFY(rig.client->wait_until([&] {
            const auto b = rig.queue->book(ids[0]);
            return b && b->state == BookState::Sending && b->percent >= 30;
        }, 30000));
        rig.queue->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 2, 30000);
        for (int id : ids) {
            QCOMPARE(rig.queue->book(id)->state, BookState::Cancelled);
            QCOMPARE(to_string(rig.queue->book(id)->state), QStringLiteral("cancelled"));
            QCOMPARE(message_text(rig.queue->book(id)->result), QStringLiteral("Cancelled"));
        }
        QVERIFY(rig.queue->book(ids[0])->percent < 100);
        // Stopped on the wire: part of it had gone.
        const UploadResult cut = rig.queue->book(ids[0])->result;
        QVERIFY2(cut.bytes_sent > 0 && cut.bytes_sent < cut.bytes_to_send, qPrintable(QString::number(cut.bytes_sent)));
        QCOMPARE(rig.queue->book(ids[1])->result.bytes_sent, qint64(0));
        const BatchSummary &s = rig.summaries.first();
        QCOMPARE(s.text(), QStringLiteral("2 books: 0 sent, 2 cancelled"));
        QCOMPARE(s.cancelled, 2);
        QCOMPARE(s.skipped, 0);
        QVERIFY(!rig.summaries.first().restarted);
        QCOMPARE(rig.summaries.at(1).text(), QStringLiteral("1 book: 1 sent"));
        QCOMPARE(rig.queue->book(late_id)->state, BookState::Done);
        QVERIFY(rig.queue->book(late_id)->batch > rig.queue->book(ids[0])->batch);
        // Busy at the first summary (the late book's batch followed at once), idle at the second.
        QCOMPARE(busy_at_summary, (QList<bool>{true, false}));
        QCOMPARE(rig.stored_books(), 1);
        QCOMPARE(temporary_files(rig.sim), QStringList());
        QVERIFY(rig.client->wait_for_state(State::CONNECTED, 20000));  // back after the late book's restart
        QCOMPARE(wait_value(rig.client->client().commands().get_version(), 5000),
                 std::optional<QString>(QStringLiteral("1.0.0-sim")));

        // A cancelled book can be sent again; the queue takes new work.
        QVERIFY(rig.queue->send_again(ids[1]));
        QTRY_COMPARE_WITH_TIMEOUT(rig.summaries.size(), 3, 30000);
        QCOMPARE(rig.queue->book(ids[1])->state, BookState::Done);
        QCOMPARE(busy_at_summary.last(), false);
    }

    // The queue destroyed while a book is on the wire and its progress
    // records keep coming from the client's threads: the destructor returns,
    // the book's files go, and the client still answers.
    void destroyed_while_sending() {
        const QString big = book(QStringLiteral("big.epub"), QStringLiteral("Big Book"), 600000);
        Rig rig({QStringLiteral("--rate"), QStringLiteral("200000")});
        QVERIFY(rig.start({}));
        const int id = rig.queue->add({big}).first();
        QVERIFY(rig.client->wait_until([&] {
            const auto b = rig.queue->book(id);
            return b && b->state == BookState::Sending && b->percent >= 30;
        }, 30000));
        rig.queue.reset();
        QCOMPARE(temporary_files(rig.sim), QStringList());
        QVERIFY(rig.client->wait_for_state(State::CONNECTED, 10000));
        QCOMPARE(wait_value(rig.client->client().commands().get_version(), 5000),
                 std::optional<QString>(QStringLiteral("1.0.0-sim")));
        QCOMPARE(rig.stored_books(), 0);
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

    // The history file on its own: a busy moment longer than one wait is
    // waited out; a database that stays locked gives a failure once the
    // retries are spent; a file written before the ids were kept is read and
    // written as it is, and keeps ids from then on.
    void history_file() {
        QTemporaryDir dir;
        HistoryEntry e;
        e.time = QDateTime::currentDateTimeUtc();
        e.device = QStringLiteral("KIV1");
        e.file_name = QStringLiteral("a.epub");
        e.file_sha256 = QString(64, QLatin1Char('a'));
        e.sent = true;
        e.book_id = QStringLiteral("0b7c4a52-6a1e-4d6f-9a43-3f2f0d1c5e11");

        // Retries for 5 s (records) and 0.5 s (questions) here.
        const UploadHistory busy(dir.filePath(QStringLiteral("busy.sqlite")), 5000, 500);
        QCOMPARE(busy.add(e), QString());
        {
            DatabaseHolder holder(busy.path(), 2000);  // longer than one busy wait of 1 s
            QVERIFY(holder.held());
            QCOMPARE(busy.add(e), QString());
        }
        {
            DatabaseHolder holder(busy.path());  // until released
            QVERIFY(holder.held());
            QVERIFY(!UploadHistory(busy.path(), 1500, 500).add(e).isEmpty());
            QVERIFY(!busy.find_sent(e.device, e.file_sha256).ok);
        }
        QCOMPARE(busy.entries().entries.size(), 2);

        // The table as files written before the ids have it.
        const QString old_path = dir.filePath(QStringLiteral("old.sqlite"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            db.setDatabaseName(old_path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral(
                "CREATE TABLE uploads (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, device TEXT NOT NULL,"
                " file_name TEXT NOT NULL, file_sha256 TEXT NOT NULL, title TEXT NOT NULL, author TEXT NOT NULL,"
                " epub_size INTEGER NOT NULL, epub_sha256 TEXT NOT NULL, result TEXT NOT NULL, message TEXT NOT NULL)")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO uploads (time, device, file_name, file_sha256, title, author,"
                                          " epub_size, epub_sha256, result, message) VALUES ('2024-01-02T03:04:05.000Z',"
                                          " 'KIV1', 'old.epub', '%1', 'Old', 'Ann', 10, '', 'sent', 'Success!')")
                               .arg(e.file_sha256)));
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("old"));
        const UploadHistory old(old_path);
        UploadHistory::Listing listing = old.entries();
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(listing.entries.size(), 1);
        QCOMPARE(listing.entries.first().file_name, QStringLiteral("old.epub"));
        QCOMPARE(listing.entries.first().book_id, QString());
        QVERIFY(old.find_sent(e.device, e.file_sha256).entry.has_value());
        UploadHistory::Lookup id = old.find_book_id(e.device, e.file_sha256);
        QVERIFY(id.ok && !id.entry);
        QCOMPARE(old.add(e), QString());
        id = old.find_book_id(e.device, e.file_sha256);
        QVERIFY(id.ok && id.entry);
        QCOMPARE(id.entry->book_id, e.book_id);
        QCOMPARE(old.entries().entries.size(), 2);
    }

    // A history file that is not a database never stops an upload, nor does
    // one another program holds locked for a while: the books are sent, the
    // user is told once; a damaged file is left as it was, and once the lock
    // is gone every later upload is recorded again in the same batch.
    void unusable_history_is_bypassed_data() {
        QTest::addColumn<bool>("locked");
        QTest::newRow("damaged") << false;
        QTest::newRow("locked") << true;
    }
    void unusable_history_is_bypassed() {
        QFETCH(bool, locked);
        const QString path = root_.filePath(locked ? QStringLiteral("locked.sqlite") : QStringLiteral("damaged.sqlite"));
        std::unique_ptr<DatabaseHolder> holder;
        if (locked) {
            UploadHistory h(path);
            HistoryEntry e;
            e.time = QDateTime::currentDateTimeUtc();
            e.device = QStringLiteral("ELSEWHERE");
            QCOMPARE(h.add(e), QString());
            holder = std::make_unique<DatabaseHolder>(path);
            QVERIFY(holder->held());
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray junk(8192, 'x');
            junk.replace(0, 16, "SQLite format 3");  // a header, then garbage
            f.write(junk);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();

        const QString a = book(QStringLiteral("h1.epub"), QStringLiteral("History One"), 100000);
        const QString b = book(QStringLiteral("h2.epub"), QStringLiteral("History Two"));
        Rig rig;
        QVERIFY(rig.start({path}));
        // The other program lets go once the first book is on the wire (its
        // questions to the history have failed by then).
        if (locked)
            connect(rig.queue.get(), &BookQueue::book_changed, &rig, [&](const QueuedBook &book) {
                if (book.path == a && book.state == BookState::Sending) holder->release();
            });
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
            // Both books were recorded, after the lock had gone.
            const auto listing = UploadHistory(path).entries();
            QCOMPARE(listing.entries.size(), 3);
            QCOMPARE(listing.entries.at(0).file_name, QStringLiteral("h2.epub"));
            QCOMPARE(listing.entries.at(1).file_name, QStringLiteral("h1.epub"));
            QVERIFY(listing.entries.at(0).sent && listing.entries.at(1).sent);
        }
    }
};

QTEST_GUILESS_MAIN(TestBookQueue)
#include "test_book_queue.moc"
