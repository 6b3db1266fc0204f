// kiv-book as a real child process: its command line, the preparation alone,
// uploads of real books to the device simulator over a pseudo-terminal, and
// the device commands info, ls, get and screenshot.
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/book_fixture.h"
#include "tests/support/epub_fixture.h"
#include "tests/support/sim_process.h"

using namespace kiv::testsupport;

namespace {

// Outcome of one run of kiv-book. The status stays -1 when the run timed out or did not end by a
// normal exit, so no such run can pass a check for exit status 0, 1 or 2; out and err hold the two
// streams as decoded text.
struct Run {
    int status = -1;
    QString out;
    QString err;
};

// An unreadable or missing file reads as an empty array, the same as an empty file, so a
// comparison with expected bytes fails instead of stopping the test.
QByteArray read_all(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Masks what differs between two records of one book made at different moments: each lower-case
// hex run shaped 8-4-4-4-12 becomes "UUID", and each timestamp with a "T" between date and time,
// with or without a six-digit fraction, becomes "DATE". Two records of one source then compare
// equal byte for byte. Going through Latin-1 keeps every byte as it was, whatever its value.
QByteArray record_without_identity(const QByteArray &json) {
    // Static, so each pattern is compiled once for all calls.
    static const QRegularExpression uuid(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    static const QRegularExpression date(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?"));
    QString text = QString::fromLatin1(json);
    text.replace(uuid, QStringLiteral("UUID")).replace(date, QStringLiteral("DATE"));
    return text.toLatin1();
}

// Counts lines equal to `line` as a whole, so "GONE" inside a longer line is not counted. A
// trailing line feed adds one empty element, which only matters when `line` is empty.
int count_lines(const QString &text, const QString &line) {
    return text.split(QLatin1Char('\n')).count(line);
}

// Substring match on each line, keeping the lines in their order in the text; an empty result
// means no line matched.
QStringList lines_containing(const QString &text, const QString &part) {
    QStringList found;
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (line.contains(part)) found << line;
    return found;
}

// An EPUB 2 book with one chapter whose package lists three items that are
// not in the archive, and whose NCX has `titled` good entries plus one entry
// without a title and one pointing at a file the book lacks.
QByteArray untidy_package(int titled) {
    // Builds the navPoint elements of the NCX. Each of the `titled` points carries the label
    // "Chapter" and points at chapter.xhtml with playOrder i + 1. The two points after them are
    // always added: one with an empty label aimed at a fragment of chapter.xhtml, and one with a
    // label aimed at gone.xhtml, which the archive never holds. With titled = 1 the map has three
    // points; with titled = 0 only the two that yield no entry.
    QByteArray ncx_points;
    for (int i = 0; i < titled; ++i)
        ncx_points += "<navPoint id=\"p" + QByteArray::number(i) + "\" playOrder=\"" + QByteArray::number(i + 1) +
                      "\"><navLabel><text>Chapter</text></navLabel><content src=\"chapter.xhtml\"/></navPoint>";
    // Their playOrder values 8 and 9 stay above any i + 1 for the counts used here (0 and 1), so
    // both sort after the titled points.
    ncx_points += "<navPoint id=\"u\" playOrder=\"8\"><navLabel><text></text></navLabel>"
                  "<content src=\"chapter.xhtml#x\"/></navPoint>"
                  "<navPoint id=\"m\" playOrder=\"9\"><navLabel><text>Gone</text></navLabel>"
                  "<content src=\"gone.xhtml\"/></navPoint>";
    return ncx_points;
}

// The manifest names chapter.xhtml, the same file twice more with the fragments #a and #b, and
// lost.xhtml, which the archive lacks; the spine reads chapter.xhtml alone. The test below expects
// only lost.xhtml to count as missing, so a manifest item is matched to an archive entry by its
// path without the fragment.
bool write_untidy_epub(const QString &path, int titled) {
    const QByteArray opf =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier=\"id\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Untidy</dc:title>"
        "<dc:identifier id=\"id\">untidy-1</dc:identifier><dc:language>en</dc:language></metadata>"
        "<manifest><item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>"
        "<item id=\"chapter\" href=\"chapter.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"chapter#a\" href=\"chapter.xhtml#a\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"chapter#b\" href=\"chapter.xhtml#b\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"lost\" href=\"lost.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
        "<spine toc=\"ncx\"><itemref idref=\"chapter\"/></spine></package>";
    // The NCX around the navPoints from untidy_package(titled); a new `titled` gives a new file at
    // the same path.
    const QByteArray ncx =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><head/>"
        "<docTitle><text>Untidy</text></docTitle><navMap>" + untidy_package(titled) + "</navMap></ncx>";
    // Five entries, none of them lost.xhtml or gone.xhtml, so the manifest item and the last
    // table-of-contents point refer to files the book does not have.
    return write_zip(path, {{QStringLiteral("mimetype"), "application/epub+zip"},
                            {QStringLiteral("META-INF/container.xml"), container_xml()},
                            {QStringLiteral("OEBPS/content.opf"), opf},
                            {QStringLiteral("OEBPS/toc.ncx"), ncx},
                            {QStringLiteral("OEBPS/chapter.xhtml"),
                             xhtml_document(QStringLiteral("<h1 id=\"x\">One</h1><p>Words.</p>"))}});
}

}  // namespace

// Runs the built kiv-book as a child process. root_ holds the scratch folder given as TMPDIR, the
// working folder every relative path resolves against, and one home folder per test.
class TestKivBook : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    // home_ changes before each test (see init); scratch_ is the child's TMPDIR, so scratch_left()
    // shows any temporary file a run leaves behind; work_ is the child's working folder.
    QString home_, scratch_, work_;

    // kiv-book started with the test's own home, temporary and working folders.
    void start_kiv_book(QProcess &proc, const QStringList &args) const {
        // The caller's whole environment is kept and only HOME and TMPDIR are replaced, so the
        // tool's log and upload history land under the test's home and never in the real user's.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_);
        env.insert(QStringLiteral("TMPDIR"), scratch_);
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(work_);
        // start() returns at once; each caller waits for the process itself, with a bound of its
        // own.
        proc.start(kiv::testsupport::bin_executable(QStringLiteral("kiv-book")), args);
    }

    // Starts kiv-book and waits up to timeout_ms (two minutes unless given). On a timeout the
    // child is killed and reaped, and the result has status -1, no stdout and the text "(timed
    // out)" as stderr, so the failing check says why.
    Run run(const QStringList &args, int timeout_ms = 120000) {
        QProcess proc;
        start_kiv_book(proc, args);
        Run r;
        if (!proc.waitForFinished(timeout_ms)) {
            // Killing and then waiting keeps a hung child from outliving the test and holding the
            // simulator's port.
            proc.kill();
            proc.waitForFinished();
            r.err = QStringLiteral("(timed out)");
            return r;
        }
        // An exit by signal maps to -1, so a crash can never look like exit code 0.
        r.status = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
        r.out = QString::fromLocal8Bit(proc.readAllStandardOutput());
        r.err = QString::fromLocal8Bit(proc.readAllStandardError());
        return r;
    }

    // An empty folder in the working folder, made afresh.
    QDir fresh_folder(const QString &name) const {
        // Made under the working folder, so a relative path such as "same/book.epub" on the
        // command line points into it. Removing first drops what an earlier data row left there;
        // both results go unchecked and a later check catches a failure.
        QDir folder(QDir(work_).filePath(name));
        folder.removeRecursively();
        QDir().mkpath(folder.path());
        return folder;
    }

    // Hidden entries are listed too, so a dot file left by the tool counts. The listing follows
    // QDir's default name order, so two listings of one folder compare equal when nothing changed.
    static QStringList names_in(const QDir &folder) {
        return folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Whatever is still in the child's TMPDIR; tests expect it empty after a run, failed or not.
    QStringList scratch_left() const {
        return QDir(scratch_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private slots:
    // The scratch and working folders are made once and shared by every test; each test's home
    // comes from init().
    void initTestCase() {
        QVERIFY(root_.isValid());
        scratch_ = root_.filePath(QStringLiteral("tmp"));
        work_ = root_.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(scratch_) && QDir().mkpath(work_));
    }
    // Each test has a home of its own: its log and its upload history.
    void init() {
        // The counter only grows, giving home1, home2 and so on, so no test sees the log or upload
        // history of another; the folders stay until root_ is removed.
        static int count = 0;
        home_ = root_.filePath(QStringLiteral("home%1").arg(++count));
        QVERIFY(QDir().mkpath(home_));
    }

    // Each command shows in the top help as a line of two spaces, its name, spaces and then some
    // text, which the pattern "\n  name +\S" requires; a name that appears only inside another
    // command's text does not match.
    void help_texts() {
        const Run top = run({QStringLiteral("--help")});
        QCOMPARE(top.status, 0);
        QVERIFY(top.err.isEmpty());
        QVERIFY(top.out.startsWith(QStringLiteral("usage: kiv-book [-h] [--log-level")));
        for (const char *command : {"prepare", "upload", "info", "ls", "get", "screenshot"})
            QVERIFY2(top.out.contains(QRegularExpression(QStringLiteral("\n  %1 +\\S").arg(QLatin1String(command)))),
                     command);
        // Each command's own help begins with its usage line and "[-h]" and ends with status 0.
        for (const char *command : {"prepare", "upload", "info", "ls", "get", "screenshot"}) {
            const Run sub = run({QString::fromLatin1(command), QStringLiteral("--help")});
            QCOMPARE(sub.status, 0);
            QVERIFY2(sub.out.startsWith(QStringLiteral("usage: kiv-book %1 [-h]").arg(QLatin1String(command))),
                     qPrintable(sub.out));
        }
        // -h gives the same text as --help; upload names its port option and takes one or more
        // books.
        const Run upload = run({QStringLiteral("upload"), QStringLiteral("-h")});
        QVERIFY(upload.out.contains(QStringLiteral("--port PORT")));
        QVERIFY(upload.out.contains(QStringLiteral("BOOK [BOOK ...]")));
        // Only upload, info and ls are checked for a --json option.
        for (const char *command : {"upload", "info", "ls"})
            QVERIFY2(run({QString::fromLatin1(command), QStringLiteral("-h")}).out.contains(QStringLiteral("--json")),
                     command);

        // The tool alone lists what it can do, as a usage error.
        const Run bare = run({});
        // No arguments at all is a usage error: status 2, nothing on stdout, and the usage on
        // stderr listing every command, flash among them, which the --help loop above does not
        // check.
        QCOMPARE(bare.status, 2);
        QVERIFY(bare.out.isEmpty());
        QVERIFY2(bare.err.startsWith(QStringLiteral("usage: kiv-book")), qPrintable(bare.err));
        for (const char *command : {"prepare", "upload", "info", "ls", "get", "screenshot", "flash"})
            QVERIFY2(bare.err.contains(QRegularExpression(QStringLiteral("\n  %1 +\\S").arg(QLatin1String(command)))),
                     command);

        // --version works alone and after a global option, and prints exactly one line, "kiv-book"
        // and a version of two or three numbers, with nothing on stderr.
        for (const QStringList &args : {QStringList{"--version"}, QStringList{"--log-level", "debug", "--version"}}) {
            const Run version = run(args);
            QCOMPARE(version.status, 0);
            QVERIFY2(QRegularExpression(QStringLiteral("^kiv-book \\d+\\.\\d+(\\.\\d+)?\\n$")).match(version.out).hasMatch(),
                     qPrintable(version.out));
            QVERIFY(version.err.isEmpty());
        }
    }

    // kiv-book is one program: a copy of it elsewhere runs a real command by
    // itself, and loads neither the GUI toolkit nor its widgets (the dynamic
    // loader's own report of what it loaded).
    void one_program_without_the_gui_toolkit() {
        // The copy is run from the working folder, away from where it was built, so it has to run
        // without files that lie next to the build.
        const QString copy = QDir(work_).filePath(QStringLiteral("copied-kiv-book"));
        QFile::remove(copy);
        QVERIFY(QFile::copy(kiv::testsupport::bin_executable(QStringLiteral("kiv-book")), copy));
        QProcess proc;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_);
        // LD_DEBUG=libs makes the glibc dynamic loader trace every library it loads on stderr;
        // that trace is what the checks below read.
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("libs"));
        proc.setProcessEnvironment(env);
        // history needs no device, and on a fresh home it prints nothing.
        proc.start(copy, {QStringLiteral("history")});
        QVERIFY(proc.waitForFinished(60000));
        const QByteArray loading = proc.readAllStandardError();
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QVERIFY2(proc.exitCode() == 0, loading.constData());
        QCOMPARE(proc.readAllStandardOutput(), QByteArray());  // nothing sent yet
        // Finding the Qt core library in the trace proves the loader did report, so the two
        // absences after it mean something.
        QVERIFY2(loading.contains("libQt6Core.so"), loading.constData());  // the loader did report
        QVERIFY2(!loading.contains("libQt6Gui"), loading.constData());
        QVERIFY2(!loading.contains("libQt6Widgets"), loading.constData());
        QFile::remove(copy);
    }

    // Each row gives the arguments and a piece of the expected error. In the two level rows the
    // value is quoted in upper case ('LOUD', 'VERBOSE'), so the level is upper-cased before it is
    // checked, and a bad level after a command is caught like one before it.
    void bad_command_lines_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("options only") << QStringList{"--quiet"} << "the following arguments are required: command";
        QTest::newRow("unknown command") << QStringList{"fly"} << "argument command: invalid choice: 'fly'";
        QTest::newRow("unknown option") << QStringList{"--fast", "info"} << "unrecognized arguments: --fast";
        QTest::newRow("bad level") << QStringList{"--log-level", "loud", "info"} << "invalid choice: 'LOUD'";
        QTest::newRow("upload without books") << QStringList{"upload"}
                                              << "the following arguments are required: BOOK";
        QTest::newRow("prepare short") << QStringList{"prepare", "a.epub", "b.epub"}
                                       << "the following arguments are required: OUT_JSON";
        QTest::newRow("get extra word") << QStringList{"get", "a", "b", "c"} << "unrecognized arguments: c";
        QTest::newRow("port without value") << QStringList{"info", "--port"} << "argument --port: expected one argument";
        QTest::newRow("sub-command bad level") << QStringList{"ls", "--log-level", "verbose"}
                                               << "invalid choice: 'VERBOSE'";
    }
    // Every bad command line gives status 2, a usage text first on stderr, nothing on stdout, and
    // no log file under the test's home: a line that is refused does not get as far as writing the
    // log.
    void bad_command_lines() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const Run r = run(args);
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.startsWith(QStringLiteral("usage: kiv-book")), qPrintable(r.err));
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QVERIFY(!QDir(home_).exists(QStringLiteral(".kiv_reader_uploader/kiv_reader_uploader.log")));
    }

    // The outputs are relative, so they are written into the working folder. The summary must
    // match exactly in shape: a count of pictures, the sizes before and after, and seconds with
    // two decimals, ending in one line feed.
    void prepare_writes_book_and_record() {
        const QString book = QDir(work_).filePath(QStringLiteral("small.epub"));
        QVERIFY(write_small_epub(book, QStringLiteral("Small"), QStringLiteral("Ann")));
        const Run r = run({QStringLiteral("prepare"), book, QStringLiteral("out.epub"), QStringLiteral("out.json")});
        QCOMPARE(r.status, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^Prepared .*small\\.epub: 1 pictures converted, \\d+ bytes before, "
                                                   "\\d+ bytes after, \\d+\\.\\d\\d s\\n$"))
                     .match(r.out)
                     .hasMatch(),
                 qPrintable(r.out));
        // "PK" is the signature every ZIP archive starts with.
        QVERIFY(read_all(QDir(work_).filePath(QStringLiteral("out.epub"))).startsWith("PK"));
        // The record holds the title with a space after the colon, as the tool writes its JSON.
        QVERIFY(read_all(QDir(work_).filePath(QStringLiteral("out.json"))).contains("\"title\": \"Small\""));
        QVERIFY(QFile::exists(QDir(home_).filePath(QStringLiteral(".kiv_reader_uploader/kiv_reader_uploader.log"))));
        // A well-formed book gives no WARNING line on stderr.
        QVERIFY2(!r.err.contains(QStringLiteral("WARNING")), qPrintable(r.err));

        // A missing book gives status 1 and exactly one line on stderr, naming the path as it was
        // given.
        const Run missing = run({QStringLiteral("prepare"), QStringLiteral("gone.epub"), QStringLiteral("o.epub"),
                                 QStringLiteral("o.json")});
        QCOMPARE(missing.status, 1);
        QCOMPARE(missing.err, QStringLiteral("Error: File gone.epub does not exist.\n"));
        // Checked after both runs, so neither the success nor the failure leaves temporary files
        // in TMPDIR.
        QVERIFY(scratch_left().isEmpty());
    }

    // An output that is the book itself, by whatever name, or two outputs
    // that are one file: refused as a bad command line before anything is
    // written; the book and the folder stay as they were.
    void prepare_never_writes_over_the_book_data() {
        // Each row gives the two outputs and the start of the expected error. The rows reach the
        // book by its own path, by a symbolic link, by a hard link and by a path through "sub/..",
        // so the tool must compare files, not spellings. The last two rows give two outputs that
        // are one file, once where that file does not exist yet and once through a link to an
        // existing file.
        QTest::addColumn<QStringList>("outputs");
        QTest::addColumn<QString>("error");
        QTest::newRow("the book's own path") << QStringList{"same/book.epub", "same/o.json"}
                                             << "The output same/book.epub is the book same/book.epub itself";
        QTest::newRow("a symbolic link to the book") << QStringList{"same/link.epub", "same/o.json"}
                                                     << "The output same/link.epub is the book same/book.epub itself";
        QTest::newRow("a hard link to the book") << QStringList{"same/o.epub", "same/hard.json"}
                                                 << "The output same/hard.json is the book same/book.epub itself";
        QTest::newRow("another path to the book") << QStringList{"same/o.epub", "same/sub/../book.epub"}
                                                  << "The output same/sub/../book.epub is the book same/book.epub itself";
        QTest::newRow("both outputs one file") << QStringList{"same/o.epub", "same/sub/../o.epub"}
                                               << "Both outputs are the same file same/sub/../o.epub";
        QTest::newRow("both outputs one existing file, through a link")
            << QStringList{"same/old.epub", "same/old-link.epub"} << "Both outputs are the same file same/old-link.epub";
    }
    // The folder is rebuilt for each row: the book, sub/, a link and a hard link to the book,
    // old.epub with three bytes and a link to it.
    void prepare_never_writes_over_the_book() {
        QFETCH(QStringList, outputs);
        QFETCH(QString, error);
        const QDir folder = fresh_folder(QStringLiteral("same"));
        QVERIFY(folder.mkdir(QStringLiteral("sub")));
        const QString book = folder.filePath(QStringLiteral("book.epub"));
        QVERIFY(write_small_epub(book, QStringLiteral("Mine"), QStringLiteral("Ann")));
        // A relative link target resolves from the link's own folder, so link.epub points at
        // same/book.epub.
        QVERIFY(QFile::link(QStringLiteral("book.epub"), folder.filePath(QStringLiteral("link.epub"))));
        // POSIX link() returns 0 on success; hard.json and book.epub are then one file under two
        // names, which only a check of file identity can see.
        QCOMPARE(::link(QFile::encodeName(book).constData(),
                        QFile::encodeName(folder.filePath(QStringLiteral("hard.json"))).constData()),
                 0);
        QFile old(folder.filePath(QStringLiteral("old.epub")));
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        old.close();
        QVERIFY(QFile::link(QStringLiteral("old.epub"), folder.filePath(QStringLiteral("old-link.epub"))));
        // Bytes and names are taken after all setup, so the checks below see only what the run
        // changed.
        const QByteArray bytes = read_all(book);
        const QStringList before = names_in(folder);

        const Run r = run(QStringList{QStringLiteral("prepare"), QStringLiteral("same/book.epub")} + outputs);
        QCOMPARE(r.status, 2);
        // The message ends "choose two files." when the two outputs collide and "choose another
        // file." otherwise. For the first row: "Error: The output same/book.epub is the book
        // same/book.epub itself; choose another file." and a line feed.
        QCOMPARE(r.err, QStringLiteral("Error: %1; choose %2.\n")
                            .arg(error, error.startsWith(QLatin1String("Both")) ? QStringLiteral("two files")
                                                                                : QStringLiteral("another file")));
        QVERIFY(r.out.isEmpty());
        // The book, the file behind the link and the folder listing are all unchanged: nothing was
        // written, not even a temporary file next to the outputs.
        QCOMPARE(read_all(book), bytes);
        QCOMPARE(read_all(folder.filePath(QStringLiteral("old.epub"))), QByteArray("old"));
        QCOMPARE(names_in(folder), before);
    }

    // A book that cannot be prepared leaves the files already at the outputs
    // as they were, and no file of its own behind.
    void prepare_failure_keeps_what_was_there_data() {
        // One book fails while being prepared and one cannot be opened as an archive at all; both
        // must leave the outputs untouched.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("a picture that is no picture") << "picture" << "Error: Could not prepare book.";
        QTest::newRow("no ZIP archive") << "text" << "Error: Could not read EPUB file (not a ZIP archive)";
    }
    // Both outputs exist before the run with known contents, so a failed run that replaced or
    // truncated them shows.
    void prepare_failure_keeps_what_was_there() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        const QDir folder = fresh_folder(QStringLiteral("kept"));
        const QString book = folder.filePath(QStringLiteral("damaged.epub"));
        if (kind == QLatin1String("picture")) {
            QVERIFY(write_small_epub(book, QStringLiteral("Broken"), QStringLiteral("Ann"), 0, true));
        } else {
            QFile text(book);
            QVERIFY(text.open(QIODevice::WriteOnly) && text.write("just words\n") > 0);
        }
        // Each output holds "earlier " and its own name, so a swap between the two outputs would
        // show too.
        for (const char *name : {"out.epub", "out.json"}) {
            QFile existing(folder.filePath(QString::fromLatin1(name)));
            QVERIFY(existing.open(QIODevice::WriteOnly) && existing.write(QByteArray("earlier ") + name) > 0);
        }
        const QStringList before = names_in(folder);

        const Run r = run({QStringLiteral("prepare"), book, folder.filePath(QStringLiteral("out.epub")),
                           folder.filePath(QStringLiteral("out.json"))});
        QCOMPARE(r.status, 1);
        // value(0) gives an empty string when no line holds "Error:", and the check then fails,
        // since no expected message is empty.
        QVERIFY2(lines_containing(r.err, QStringLiteral("Error:")).value(0).startsWith(error), qPrintable(r.err));
        // The earlier contents survive byte for byte, and the folder has no new names: no
        // temporary output is left next to them.
        QCOMPARE(read_all(folder.filePath(QStringLiteral("out.epub"))), QByteArray("earlier out.epub"));
        QCOMPARE(read_all(folder.filePath(QStringLiteral("out.json"))), QByteArray("earlier out.json"));
        QCOMPARE(names_in(folder), before);
    }

    // The summary gives the book's size as it was; an output that is a link
    // to another file writes that file, and the link stays.
    void prepare_reports_the_book_as_it_was() {
        // The book is exactly 60000 bytes, and out.epub is a symbolic link to target.epub, which
        // holds "old".
        const QDir folder = fresh_folder(QStringLiteral("sized"));
        const QString book = folder.filePath(QStringLiteral("book.epub"));
        QVERIFY(write_epub_of_size(book, 60000));
        QFile target(folder.filePath(QStringLiteral("target.epub")));
        QVERIFY(target.open(QIODevice::WriteOnly) && target.write("old") == 3);
        target.close();
        QVERIFY(QFile::link(QStringLiteral("target.epub"), folder.filePath(QStringLiteral("out.epub"))));

        const Run r = run({QStringLiteral("prepare"), book, folder.filePath(QStringLiteral("out.epub")),
                           folder.filePath(QStringLiteral("out.json"))});
        QCOMPARE(r.status, 0);
        const QByteArray written = read_all(target.fileName());
        QVERIFY(written.startsWith("PK"));
        // The size before is the source's, 60000, and the size after is what landed in target.epub
        // through the link. If target.epub ends at 41000 bytes, the line must start "Prepared
        // …/book.epub: 1 pictures converted, 60000 bytes before, 41000 bytes after, " and go on
        // with something like "0.42 s" and a line feed.
        const QString expected = QStringLiteral("Prepared %1: 1 pictures converted, 60000 bytes before, %2 bytes after, ")
                                     .arg(book)
                                     .arg(written.size());
        QVERIFY2(r.out.startsWith(expected) &&
                     QRegularExpression(QStringLiteral("^\\d+\\.\\d\\d s\\n$")).match(r.out.mid(expected.size())).hasMatch(),
                 qPrintable(r.out));
        // The link is still a link, so the tool wrote through it rather than putting a new file in
        // its place; the folder holds no other names.
        QVERIFY(QFileInfo(folder.filePath(QStringLiteral("out.epub"))).isSymLink());
        QCOMPARE(names_in(folder),
                 QStringList({"book.epub", "out.epub", "out.json", "target.epub"}));
    }

    // A pandoc book and a hand-made one in one call: both arrive, each exactly
    // as `kiv-book prepare` makes it; one restart after the last, and the
    // tool waits for the reconnection.
    void upload_two_books_end_to_end() {
        // The template places pandoc's folder under root_; an empty path back means pandoc could
        // not make the book, and the test is skipped.
        QTemporaryDir pandoc_dir(root_.filePath(QStringLiteral("pandoc-XXXXXX")));
        const QString first = make_pandoc_epub(pandoc_dir.path(), QStringLiteral("River Tales"));
        if (first.isEmpty()) QSKIP("pandoc is not available");
        const QString second = QDir(work_).filePath(QStringLiteral("second.epub"));
        QVERIFY(write_small_epub(second, QStringLiteral("Second Book"), QStringLiteral("Bo Writer")));

        // The simulator stands in for the device; sim.link() is the path given as --port.
        SimProcess sim;
        QVERIFY(sim.start());
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--verbose"), QStringLiteral("--port"), sim.link(),
                           first, second});
        QVERIFY2(r.status == 0, qPrintable(r.out + r.err));
        // Standard output: one result line per book and nothing else.
        QCOMPARE(r.out, first + QStringLiteral(": Success!\n") + second + QStringLiteral(": Success!\n") +
                            QStringLiteral("2 books: 2 sent\n"));
        // Standard error is no terminal: a few plain progress lines per book,
        // named by the book's title once it is known.
        QVERIFY(!r.err.contains(QLatin1Char('\r')));
        // Stderr is a pipe here, so progress comes as separate lines with no carriage returns:
        // exactly one 100% line per book, and at most ten "Uploading" lines in all.
        QCOMPARE(lines_containing(r.err, QStringLiteral("Uploading River Tales: 100%")).size(), 1);
        QCOMPARE(lines_containing(r.err, QStringLiteral("Uploading Second Book: 100%")).size(), 1);
        QVERIFY2(lines_containing(r.err, QStringLiteral("Uploading ")).size() <= 10, qPrintable(r.err));
        // One reconnection message for two books: the device restarts once, after the last.
        QCOMPARE(r.err.count(QStringLiteral("Kiv Reader reconnected after its restart")), 1);
        // The simulator's output can lag behind the tool's exit, hence the retry; a whole "GONE"
        // line marks the device leaving for its restart.
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(sim.output(), QStringLiteral("GONE")), 1, 10000);
        QVERIFY(scratch_left().isEmpty());
        // The simulator read both books as the device does and found no fault.
        QCOMPARE(sim.books_checked(), 2);
        QCOMPARE(sim.violations(), QStringList());

        // The simulator's store keeps one record per book that arrived.
        const QStringList records = QDir(sim.store()).entryList({QStringLiteral("*.json")}, QDir::Files);
        QCOMPARE(records.size(), 2);
        // Each source is prepared again locally. A stored record must equal the local one once ids
        // and times are masked, and the stored EPUB with that record's base name must match the
        // local EPUB byte for byte, so what went over the wire is what prepare makes.
        for (const QString &source : {first, second}) {
            const Run prepared = run({QStringLiteral("prepare"), source, QStringLiteral("p.epub"), QStringLiteral("p.json")});
            QCOMPARE(prepared.status, 0);
            const QByteArray json = read_all(QDir(work_).filePath(QStringLiteral("p.json")));
            bool found = false;
            for (const QString &name : records) {
                const QByteArray stored = read_all(QDir(sim.store()).filePath(name));
                if (record_without_identity(stored) != record_without_identity(json)) continue;
                found = true;
                // completeBaseName drops only the last suffix, so "x.json" leads to "x.epub"
                // beside it.
                const QString epub = QFileInfo(name).completeBaseName() + QStringLiteral(".epub");
                QCOMPARE(read_all(QDir(sim.store()).filePath(epub)), read_all(QDir(work_).filePath(QStringLiteral("p.epub"))));
            }
            // A source whose record matched none in the store fails here.
            QVERIFY2(found, qPrintable(source));
        }
    }

    // Exit status 0 only when every book succeeded; a failing book does not
    // stop the ones after it.
    void upload_reports_each_book() {
        // A missing file, a text file named .epub and a good book, in that order, so the good one
        // is sent after two failures.
        const QString good = QDir(work_).filePath(QStringLiteral("good.epub"));
        QVERIFY(write_small_epub(good, QStringLiteral("Good"), QStringLiteral("Ann")));
        const QString text = QDir(work_).filePath(QStringLiteral("notes.epub"));
        {
            QFile f(text);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("plain words\n");
        }
        SimProcess sim;
        QVERIFY(sim.start());
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), QStringLiteral("missing.epub"),
                           text, good});
        QCOMPARE(r.status, 1);
        // One line per book in the order given, then a summary whose list of failures gives file
        // names without their folders.
        QCOMPARE(r.out, QStringLiteral("missing.epub: Error: File missing.epub does not exist.\n") + text +
                            QStringLiteral(": Error: Could not read EPUB file (not a ZIP archive)\n") + good +
                            QStringLiteral(": Success!\n") +
                            QStringLiteral("3 books: 1 sent, 2 failed (missing.epub, notes.epub)\n"));
        // The file list is kept to compare with the store after the --again run below.
        const QStringList first_store = QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files);
        QCOMPARE(first_store.size(), 1);
        QVERIFY(scratch_left().isEmpty());
        // The simulator checks a book after it arrives, so the count is retried for up to five
        // seconds.
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 5000);
        QCOMPARE(sim.violations(), QStringList());

        // The same as one JSON document, read back with Qt's own parser; the
        // bytes sent are what the device stored for the book.
        // --again: the device has the book, and it is sent all the same.
        const Run js = run({QStringLiteral("upload"), QStringLiteral("--json"), QStringLiteral("--again"),
                            QStringLiteral("--port"), sim.link(), QStringLiteral("missing.epub"), good});
        QCOMPARE(js.status, 1);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(js.out.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(js.out));
        const QJsonArray books = doc.object().value(QStringLiteral("books")).toArray();
        QCOMPARE(books.size(), 2);
        const QJsonObject missing = books[0].toObject();
        QCOMPARE(missing.value(QStringLiteral("file")).toString(), QStringLiteral("missing.epub"));
        // The defaults are chosen to fail: a missing "success" reads as true, a missing
        // "bytes_sent" as -1.
        QCOMPARE(missing.value(QStringLiteral("success")).toBool(true), false);
        QCOMPARE(missing.value(QStringLiteral("message")).toString(), QStringLiteral("Error: File missing.epub does not exist."));
        QCOMPARE(missing.value(QStringLiteral("reason")).toString(), QStringLiteral("does not exist"));
        // A book that never opened sent no bytes.
        QCOMPARE(missing.value(QStringLiteral("bytes_sent")).toInteger(-1), 0);
        const QJsonObject sent = books[1].toObject();
        QCOMPARE(sent.value(QStringLiteral("title")).toString(), QStringLiteral("Good"));
        QCOMPARE(sent.value(QStringLiteral("success")).toBool(), true);
        QCOMPARE(sent.value(QStringLiteral("message")).toString(), QStringLiteral("Success!"));
        QVERIFY(sent.value(QStringLiteral("seconds")).toDouble() > 0);
        // Sent again under the id it went under before: the device's copy was replaced.
        const QStringList stored = QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files);
        QCOMPARE(stored, first_store);
        const QString base = QDir(sim.store()).filePath(QFileInfo(stored[0]).completeBaseName());
        // bytes_sent counts both files the device stored for the book: with a 5000-byte EPUB and a
        // 700-byte record it must be 5700.
        QCOMPARE(sent.value(QStringLiteral("bytes_sent")).toInteger(),
                 QFileInfo(base + QStringLiteral(".epub")).size() + QFileInfo(base + QStringLiteral(".json")).size());
        QCOMPARE(doc.object().value(QStringLiteral("succeeded")).toInt(), 1);
        QCOMPARE(doc.object().value(QStringLiteral("failed")).toInt(), 1);

        // --quiet: no progress and no INFO or WARNING lines, only the results.
        const Run quiet = run({QStringLiteral("upload"), QStringLiteral("--quiet"), QStringLiteral("--again"),
                               QStringLiteral("--port"), sim.link(), good});
        // --quiet leaves stdout as it was: one result line, and no summary for a single book.
        QCOMPARE(quiet.status, 0);
        QCOMPARE(quiet.out, good + QStringLiteral(": Success!\n"));
        QVERIFY2(!quiet.err.contains(QStringLiteral("Uploading")) && !quiet.err.contains(QStringLiteral(" - INFO - ")) &&
                     !quiet.err.contains(QStringLiteral(" - WARNING - ")),
                 qPrintable(quiet.err));
        // Three books checked in all: the first run, the --json run and this one.
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 3, 5000);
        QCOMPARE(sim.violations(), QStringList());
    }

    // A truncated book, a file that is no archive and a book too large for
    // the device: each line names the cause after the message, --json gives
    // it as the reason, and by default standard error holds no INFO line;
    // --verbose brings them back.
    void failures_name_their_causes() {
        // A 200000-byte book cut to 90000 bytes keeps the start of the archive and loses its end.
        const QString cut = QDir(work_).filePath(QStringLiteral("cut.epub"));
        QVERIFY(write_epub_of_size(cut, 200000));
        {
            QFile f(cut);
            QVERIFY(f.resize(90000));  // a download that stopped half way
        }
        // Plain text under an EPUB name, so it fails as no ZIP archive.
        const QString words = QDir(work_).filePath(QStringLiteral("words.epub"));
        {
            QFile f(words);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("Words in a file that only calls itself a book.\n");
        }
        const QString large = QDir(work_).filePath(QStringLiteral("large.epub"));
        QVERIFY(write_epub_of_size(large, 1234567));
        // 0.55 MB free, of which 0.25 MB is never used: room for 0.30 MB.
        SimProcess sim({QStringLiteral("--free-space"), QStringLiteral("550000")});
        QVERIFY(sim.start());
        const QStringList books{cut, words, large};
        const QString cut_reason = QStringLiteral("damaged archive: the file is incomplete or its end is damaged");
        const QString words_reason = QStringLiteral("not a ZIP archive");
        // The book as sent is smaller than the chosen file: the file is what is needed.
        const QString full_reason = QStringLiteral(
            "device full: 1.24 MB needed, 0.55 MB free, 0.25 MB always kept in reserve; the chosen file: 1.24 MB, as sent: ");

        const Run r = run(QStringList{QStringLiteral("upload"), QStringLiteral("--port"), sim.link()} + books);
        QCOMPARE(r.status, 1);
        // The last line feed leaves an empty fifth element after the four lines.
        const QStringList lines = r.out.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[0], cut + QStringLiteral(": Error: Could not read EPUB file (") + cut_reason + QLatin1Char(')'));
        QCOMPARE(lines[1], words + QStringLiteral(": Error: Could not read EPUB file (") + words_reason + QLatin1Char(')'));
        // Only the start and the end are fixed: the size as sent comes from preparation and is not
        // known in advance.
        QVERIFY2(lines[2].startsWith(large + QStringLiteral(": Error: Not enough space on device to upload file. (") +
                                     full_reason) &&
                     lines[2].endsWith(QStringLiteral(" MB)")),
                 qPrintable(lines[2]));
        QCOMPARE(lines[3], QStringLiteral("3 books: 0 sent, 3 failed (cut.epub, words.epub, large.epub)"));
        QCOMPARE(lines[4], QString());
        // At the default level stderr holds no INFO and no DEBUG line.
        QVERIFY2(!r.err.contains(QStringLiteral(" - INFO - ")) && !r.err.contains(QStringLiteral(" - DEBUG - ")),
                 qPrintable(r.err));
        // The log file keeps the INFO lines, and names the file with the cause.
        const QByteArray log = read_all(QDir(home_).filePath(QStringLiteral(".kiv_reader_uploader/kiv_reader_uploader.log")));
        QVERIFY(log.contains(" - INFO - "));
        QVERIFY2(log.contains(("Book preparation of " + cut + " failed: " + cut_reason).toUtf8()), log.constData());

        // The same three books as JSON: each "file" is the path as given, and each reason is the
        // text from the parenthesis of the line output.
        const Run js = run(QStringList{QStringLiteral("upload"), QStringLiteral("--json"), QStringLiteral("--port"),
                                       sim.link()} + books);
        QCOMPARE(js.status, 1);
        const QJsonArray results = QJsonDocument::fromJson(js.out.toUtf8()).object().value(QStringLiteral("books")).toArray();
        QCOMPARE(results.size(), 3);
        const QStringList reasons{cut_reason, words_reason, full_reason};
        for (int i = 0; i < 3; ++i) {
            const QJsonObject book = results[i].toObject();
            QCOMPARE(book.value(QStringLiteral("file")).toString(), books[i]);
            QCOMPARE(book.value(QStringLiteral("success")).toBool(true), false);
            // The full device's reason ends with the size of the book as sent.
            if (i < 2) QCOMPARE(book.value(QStringLiteral("reason")).toString(), reasons[i]);
            else QVERIFY(book.value(QStringLiteral("reason")).toString().startsWith(reasons[i]));
        }

        // Only the text file, so nothing but the failure is at stake; --verbose brings INFO lines
        // back onto stderr.
        const Run verbose = run(QStringList{QStringLiteral("upload"), QStringLiteral("--verbose"), QStringLiteral("--port"),
                                            sim.link(), words});
        QCOMPARE(verbose.status, 1);
        QVERIFY2(verbose.err.contains(QStringLiteral(" - INFO - ")), qPrintable(verbose.err));
        // Across all three runs no book reached the store.
        QCOMPARE(sim.output().count(QStringLiteral("STORED ")), 0);
    }

    // A folder stands for its EPUB files in name order: one line per book, the
    // summary naming the failed one, exit status 1. (When the device restarts
    // and what a broken book does to the batch are the queue's tests.)
    void folder_batch_goes_past_a_broken_book() {
        // A folder of three .epub files and notes.txt, which is a real book under another suffix;
        // the expected output has no line for notes.txt, so only .epub names count.
        const QString shelf = QDir(work_).filePath(QStringLiteral("shelf"));
        QVERIFY(QDir().mkpath(shelf));
        QVERIFY(write_small_epub(QDir(shelf).filePath(QStringLiteral("a.epub")), QStringLiteral("First"), QStringLiteral("Ann")));
        {
            QFile f(QDir(shelf).filePath(QStringLiteral("b.epub")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The first four bytes are a ZIP signature, then the data stops being an archive.
            f.write("PK\x03\x04 but no archive after all");
        }
        QVERIFY(write_small_epub(QDir(shelf).filePath(QStringLiteral("c.epub")), QStringLiteral("Third"), QStringLiteral("Cy")));
        QVERIFY(write_small_epub(QDir(shelf).filePath(QStringLiteral("notes.txt")), QStringLiteral("Not"), QStringLiteral("Me")));

        SimProcess sim;
        QVERIFY(sim.start());
        // The folder is the only book argument; its books come in name order: a, b, c.
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), shelf});
        QCOMPARE(r.status, 1);
        const QString a = QDir(shelf).filePath(QStringLiteral("a.epub")), b = QDir(shelf).filePath(QStringLiteral("b.epub")),
                      c = QDir(shelf).filePath(QStringLiteral("c.epub"));
        // b.epub begins as an archive and stops there.
        QCOMPARE(r.out, a + QStringLiteral(": Success!\n") + b +
                            QStringLiteral(": Error: Could not read EPUB file (damaged archive: the file is incomplete "
                                           "or its end is damaged)\n") +
                            c + QStringLiteral(": Success!\n3 books: 2 sent, 1 failed (b.epub)\n"));
        // By default standard error holds warnings and errors, no INFO line.
        QVERIFY2(!r.err.contains(QStringLiteral(" - INFO - ")), qPrintable(r.err));

        // A folder without books is said so; with nothing at all to send the tool fails.
        const QString empty = QDir(work_).filePath(QStringLiteral("empty-shelf"));
        // An empty folder: no result lines at all, status 1, and stderr names the folder.
        QVERIFY(QDir().mkpath(empty));
        const Run none = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), empty});
        QCOMPARE(none.status, 1);
        QVERIFY(none.out.isEmpty());
        QVERIFY2(none.err.contains(QStringLiteral("No EPUB files in the folder ") + empty), qPrintable(none.err));
    }

    // The same bytes twice on one device: the second is reported skipped (exit
    // status 0), `history` lists what was sent as lines and as JSON, and
    // --again sends it anyway. (What the history records of the bytes that
    // arrived is the queue's test.)
    void same_book_twice_is_skipped_unless_again() {
        const QString book = QDir(work_).filePath(QStringLiteral("twice.epub"));
        QVERIFY(write_small_epub(book, QStringLiteral("Twice Told"), QStringLiteral("Di Author")));
        QFile source(book);
        QVERIFY(source.open(QIODevice::ReadOnly));
        // The SHA-256 of the chosen file, for comparison with the history's file_sha256.
        const QString source_sha = QString::fromLatin1(QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256).toHex());

        // A fresh home has no history, and listing it prints nothing, with status 0.
        const Run empty = run({QStringLiteral("history")});
        QCOMPARE(empty.status, 0);
        QCOMPARE(empty.out, QString());

        SimProcess sim;
        QVERIFY(sim.start());
        // The same file twice in one call: the second is recognised within the batch, and a skip
        // does not make the status 1.
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), book, book});
        QCOMPARE(r.status, 0);
        const QStringList lines = r.out.split(QLatin1Char('\n'));
        // Three lines and the empty element after the last line feed.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], book + QStringLiteral(": Success!"));
        // The path is escaped because it may hold characters a pattern would read as syntax; the
        // time is given to the minute.
        QVERIFY2(QRegularExpression(QStringLiteral("^%1: Sent before: Twice Told, on \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$")
                                        .arg(QRegularExpression::escape(book)))
                     .match(lines[1])
                     .hasMatch(),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], QStringLiteral("2 books: 1 sent, 1 skipped"));
        QTRY_COMPARE_WITH_TIMEOUT(sim.output().count(QStringLiteral("STORED ")), 1, 10000);

        // A second run: nothing to send.
        const Run again = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), book});
        QCOMPARE(again.status, 0);
        QVERIFY2(again.out.contains(QStringLiteral(": Sent before: Twice Told, on ")), qPrintable(again.out));

        // The history: one upload, described by the file chosen and the bytes that arrived.
        const Run listed = run({QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(listed.status, 0);
        const QJsonArray entries = QJsonDocument::fromJson(listed.out.toUtf8()).array();
        QCOMPARE(entries.size(), 1);
        const QJsonObject e = entries[0].toObject();
        // The device field is the serial the simulator reports, and "file" is the name without its
        // folder.
        QCOMPARE(e.value(QStringLiteral("device")).toString(), QStringLiteral("KIVSIM0001"));
        QCOMPARE(e.value(QStringLiteral("file")).toString(), QStringLiteral("twice.epub"));
        QCOMPARE(e.value(QStringLiteral("file_sha256")).toString(), source_sha);
        QCOMPARE(e.value(QStringLiteral("title")).toString(), QStringLiteral("Twice Told"));
        QCOMPARE(e.value(QStringLiteral("author")).toString(), QStringLiteral("Di Author"));
        QVERIFY(e.value(QStringLiteral("epub_size")).toInteger() > 0);
        QCOMPARE(e.value(QStringLiteral("epub_sha256")).toString().size(), 64);
        QCOMPARE(e.value(QStringLiteral("result")).toString(), QStringLiteral("sent"));
        // The time is ISO text; ten minutes either side of now allows for a slow run without
        // accepting a stale or local-time stamp far off.
        const QDateTime when = QDateTime::fromString(e.value(QStringLiteral("time")).toString(), Qt::ISODate);
        QVERIFY(when.isValid() && qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) < 600);

        // --again sends a book the device already has; the store then shows a second STORED line.
        const Run forced = run({QStringLiteral("upload"), QStringLiteral("--again"), QStringLiteral("--port"), sim.link(), book});
        QCOMPARE(forced.status, 0);
        QCOMPARE(forced.out, book + QStringLiteral(": Success!\n"));
        QTRY_COMPARE_WITH_TIMEOUT(sim.output().count(QStringLiteral("STORED ")), 2, 10000);
        // Sent again under the id of the first upload: the device holds one copy.
        const QStringList begun = lines_containing(sim.output(), QStringLiteral("BOOK "));
        QCOMPARE(begun.size(), 2);
        QCOMPARE(begun.at(1), begun.at(0));
        QCOMPARE(QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files).size(), 1);
        QCOMPARE(QDir(sim.store()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 1);
        // With --again the history gains a second "sent" row; both rows match the same aligned
        // columns.
        const Run lines_now = run({QStringLiteral("history")});
        QCOMPARE(lines_now.status, 0);
        const QStringList rows = lines_now.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), 2);
        for (const QString &row : rows)
            QVERIFY2(row.contains(QStringLiteral("  sent    KIVSIM0001  Twice Told by Di Author (twice.epub)")), qPrintable(row));
        QCOMPARE(sim.violations(), QStringList());
    }

    // The device unplugged in the middle of the first of two books, at a slow
    // rate, and back after 2 s: the first book is sent again under the id it
    // began with, both arrive, the exit status is 0, and the simulator found
    // nothing wrong with what it received.
    void unplug_mid_book_is_sent_again() {
        // A long book first, so the unplug falls inside it, and a small one after.
        const QString first = QDir(work_).filePath(QStringLiteral("cut-first.epub"));
        const QString second = QDir(work_).filePath(QStringLiteral("cut-second.epub"));
        QVERIFY(write_long_epub(first, QStringLiteral("Cut First"), QStringLiteral("Ann"), 200000));
        QVERIFY(write_small_epub(second, QStringLiteral("Cut Second"), QStringLiteral("Bo")));
        // Bytes of file data: the first book's record is under 1 kB, its EPUB about 150 kB.
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("50000"), QStringLiteral("--unplug-after"),
                        QStringLiteral("60000"), QStringLiteral("--replug-ms"), QStringLiteral("2000")});
        // At 50000 bytes a second and an unplug after 60000 bytes of file data, the cut falls
        // inside the first book's EPUB, since its record is under 1 kB and its EPUB about 150 kB.
        QVERIFY(sim.start());
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), first, second});
        QVERIFY2(r.status == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.out, first + QStringLiteral(": Success!\n") + second + QStringLiteral(": Success!\n") +
                            QStringLiteral("2 books: 2 sent\n"));
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 2, 10000);
        // Three BOOK lines (the cut book, the cut book again, the second book) but two STORED
        // lines: the cut attempt stored nothing.
        const QStringList begun = lines_containing(sim.output(), QStringLiteral("BOOK "));
        const QStringList stored = lines_containing(sim.output(), QStringLiteral("STORED "));
        QCOMPARE(begun.size(), 3);
        QCOMPARE(begun.at(1), begun.at(0));  // the cut book, again under its id
        QVERIFY(begun.at(2) != begun.at(0));
        QCOMPARE(stored.size(), 2);
        // mid(7) drops "STORED " and mid(5) drops "BOOK ", so "STORED abc" and "BOOK abc" both
        // leave "abc": the first book stored is the cut one, under the id it began with.
        QCOMPARE(stored.at(0).mid(7), begun.at(0).mid(5));
        QCOMPARE(QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files).size(), 2);
        // Gone twice: the unplug, and the one restart at the end.
        QCOMPARE(count_lines(sim.output(), QStringLiteral("GONE")), 2);
        QCOMPARE(sim.books_checked(), 2);
        QCOMPARE(sim.violations(), QStringList());
        // The interrupted attempt left no temporary file behind.
        QVERIFY(scratch_left().isEmpty());
    }

    // A folder of 120 books that are refused (entries sharing their data) and
    // a good one, with 96 descriptors allowed: every refusal gives back what it
    // opened, and the good book arrives.
    void refused_books_do_not_use_up_descriptors() {
        // One refused book and 119 copies named bad-002 to bad-120; the padding gives three
        // digits, so 7 becomes "bad-007.epub". "good.epub" sorts after every "bad-" name, so it
        // comes last, after all 120 refusals.
        const QString shelf = QDir(work_).filePath(QStringLiteral("refused-shelf"));
        QVERIFY(QDir().mkpath(shelf));
        const QString first = QDir(shelf).filePath(QStringLiteral("bad-001.epub"));
        QVERIFY(write_epub_sharing_data(first));
        for (int i = 2; i <= 120; ++i)
            QVERIFY(QFile::copy(first, QDir(shelf).filePath(QStringLiteral("bad-%1.epub").arg(i, 3, 10, QLatin1Char('0')))));
        const QString good = QDir(shelf).filePath(QStringLiteral("good.epub"));
        QVERIFY(write_small_epub(good, QStringLiteral("Good After All"), QStringLiteral("Ann")));
        SimProcess sim;
        QVERIFY(sim.start());

        QProcess proc;
        // The modifier runs in the child between fork and exec, and sets both the soft and the
        // hard open-file limit to 96. A refusal that kept even one descriptor open would use up
        // the limit long before the 120th book, and the good book could then not be opened.
        proc.setChildProcessModifier([] {
            const rlimit limit{96, 96};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        // --quiet keeps stderr short for 121 books; the results still go to stdout.
        start_kiv_book(proc, {QStringLiteral("upload"), QStringLiteral("--quiet"), QStringLiteral("--port"), sim.link(), shelf});
        QVERIFY(proc.waitForFinished(180000));
        const QString out = QString::fromLocal8Bit(proc.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 1);  // the refused books failed
        QVERIFY2(out.contains(good + QStringLiteral(": Success!\n")), qPrintable(out.right(2000) + err.right(2000)));
        // Every refusal has its own line giving the cause.
        QCOMPARE(lines_containing(out, QStringLiteral("share their data")).size(), 120);
        // The summary counts all 121 books, with the good one sent last.
        QVERIFY2(out.contains(QStringLiteral("\n121 books: 1 sent, 120 failed (")), qPrintable(out.right(500)));
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 10000);
        QCOMPARE(sim.violations(), QStringList());
    }

    // Interrupted while a book is on the wire: exit status 130 and a line per
    // book, each book counted as cancelled, never as skipped (also in --json).
    // (The clean stop at a block boundary and a device that takes the next
    // command are the queue's test.)
    void interrupt_cancels_the_batch_data() {
        // Run once with line output and once with --json, which must count the same way.
        QTest::addColumn<bool>("json");
        QTest::newRow("lines") << false;
        QTest::newRow("json") << true;
    }
    // At 20000 bytes a second the long book takes long enough on the wire to be interrupted in the
    // middle.
    void interrupt_cancels_the_batch() {
        QFETCH(bool, json);
        const QString big = QDir(work_).filePath(QStringLiteral("big.epub"));
        const QString next = QDir(work_).filePath(QStringLiteral("next.epub"));
        QVERIFY(write_long_epub(big, QStringLiteral("Big Book"), QStringLiteral("Ann"), 400000));
        QVERIFY(write_small_epub(next, QStringLiteral("Next"), QStringLiteral("Bo")));
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("20000")});
        QVERIFY(sim.start());

        QProcess proc;
        QStringList args{QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), big, next};
        if (json) args << QStringLiteral("--json");
        start_kiv_book(proc, args);
        QVERIFY(proc.waitForStarted());
        QByteArray err;
        // Stderr is read on each retry and appended to err, so the line is found even when it
        // arrives in pieces; its appearance means the big book's transfer has begun.
        QTRY_VERIFY2_WITH_TIMEOUT((err += proc.readAllStandardError()).contains("Uploading Big Book\n"), err.constData(), 60000);
        // On Unix terminate() sends SIGTERM; the exit checks below expect the tool to catch it and
        // exit normally with status 130.
        proc.terminate();
        QVERIFY(proc.waitForFinished(30000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 130);
        const QString out = QString::fromLocal8Bit(proc.readAllStandardOutput());
        if (!json) {
            // The book that had not begun is reported cancelled too, and the summary counts no
            // skip and no failure.
            QCOMPARE(out, big + QStringLiteral(": Cancelled\n") + next + QStringLiteral(": Cancelled\n2 books: 0 sent, 2 cancelled\n"));
        } else {
            const QJsonObject doc = QJsonDocument::fromJson(out.toUtf8()).object();
            QCOMPARE(doc.value(QStringLiteral("cancelled")).toInt(), 2);
            // The defaults -1 and true make a missing count or flag fail instead of passing as 0
            // or false.
            QCOMPARE(doc.value(QStringLiteral("skipped")).toInt(-1), 0);
            QCOMPARE(doc.value(QStringLiteral("failed")).toInt(-1), 0);
            const QJsonArray books = doc.value(QStringLiteral("books")).toArray();
            QCOMPARE(books.size(), 2);
            for (const auto &b : books) {
                QCOMPARE(b.toObject().value(QStringLiteral("cancelled")).toBool(), true);
                QCOMPARE(b.toObject().value(QStringLiteral("skipped")).toBool(true), false);
                QCOMPARE(b.toObject().value(QStringLiteral("message")).toString(), QStringLiteral("Cancelled"));
            }
        }
        // Nothing reached the store: the interrupted book was not completed.
        QCOMPARE(sim.output().count(QStringLiteral("STORED ")), 0);
    }

    // One program per port: a second kiv-book on the port an upload holds is
    // refused at once, naming the holder; the upload goes on untouched.
    void second_program_on_a_busy_port_is_refused() {
        // A long book at a slow rate keeps the port held for a good while.
        const QString big = QDir(work_).filePath(QStringLiteral("held.epub"));
        QVERIFY(write_long_epub(big, QStringLiteral("Held Book"), QStringLiteral("Ann"), 300000));
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("20000")});
        QVERIFY(sim.start());

        QProcess upload;
        start_kiv_book(upload, {QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), big});
        QVERIFY(upload.waitForStarted());
        QByteArray err;
        // Read on each retry until the transfer has begun, so the port is surely held when the
        // second program starts.
        QTRY_VERIFY2_WITH_TIMEOUT((err += upload.readAllStandardError()).contains("Uploading Held Book\n"),
                                  err.constData(), 60000);

        // The second program runs with a 15-second bound, far below the device wait, and is timed.
        QElapsedTimer clock;
        clock.start();
        const Run second = run({QStringLiteral("info"), QStringLiteral("--port"), sim.link()}, 15000);
        const qint64 refused_after = clock.elapsed();
        QCOMPARE(second.status, 1);
        QCOMPARE(second.out, QString());
        // The message ends the stream and names the port and the holder, with the process id of
        // the running upload.
        QVERIFY2(second.err.endsWith(
                     QStringLiteral("Error: The Kiv Reader's port %1 is in use by another program (kiv-book, process %2).\n")
                         .arg(sim.link())
                         .arg(upload.processId())),
                 qPrintable(second.err));
        // Refused within three seconds: the tool did not wait for the port to come free.
        QVERIFY2(refused_after < 3000, qPrintable(QString::number(refused_after)));
        // Still running, so the refusal happened while the port was held.
        QVERIFY2(upload.state() == QProcess::Running, "the upload ended before the second program was refused");

        // The upload ends normally and its one book arrives, only once.
        QVERIFY(upload.waitForFinished(120000));
        QCOMPARE(upload.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(upload.readAllStandardOutput()), big + QStringLiteral(": Success!\n"));
        QVERIFY(sim.wait_for_output(QStringLiteral("STORED "), 10000));
        QCOMPARE(sim.output().count(QStringLiteral("STORED ")), 1);
        QCOMPARE(sim.books_checked(), 1);
        QCOMPARE(sim.violations(), QStringList());
    }

    // A damaged history never stops an upload: exit status 0, the tool says
    // so once, and `history` fails with the reason. (That the file is left as
    // it was is the queue's test.)
    void damaged_history_is_set_aside() {
        // The history file lives in the tool's folder under the home, beside its log.
        const QString data = QDir(home_).filePath(QStringLiteral(".kiv_reader_uploader"));
        QVERIFY(QDir().mkpath(data));
        const QString file = QDir(data).filePath(QStringLiteral("upload_history.sqlite"));
        QByteArray junk;
        // A fixed byte pattern, with the SQLite header text put over its start, so the file opens
        // as a database at first and fails later.
        for (int i = 0; i < 4096; ++i) junk += char((i * 37 + 11) & 0xff);
        junk.replace(0, 16, "SQLite format 3");  // looks like a database at first glance
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(junk);
        }
        const QString one = QDir(work_).filePath(QStringLiteral("one.epub")), two = QDir(work_).filePath(QStringLiteral("two.epub"));
        QVERIFY(write_small_epub(one, QStringLiteral("One"), QStringLiteral("Ann")));
        QVERIFY(write_small_epub(two, QStringLiteral("Two"), QStringLiteral("Bo")));

        SimProcess sim;
        QVERIFY(sim.start());
        // Both books are sent; the history's failure is reported once for the whole batch, not
        // once per book.
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), one, two});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, one + QStringLiteral(": Success!\n") + two + QStringLiteral(": Success!\n2 books: 2 sent\n"));
        QCOMPARE(r.err.count(QStringLiteral("unavailable")), 1);

        // history itself fails with status 1 and gives the reason after "unavailable (".
        const Run listed = run({QStringLiteral("history")});
        QCOMPARE(listed.status, 1);
        QVERIFY(listed.out.isEmpty());
        QVERIFY2(listed.err.startsWith(QStringLiteral("Error: Upload history unavailable (")), qPrintable(listed.err));
    }

    // Warnings about a book are one summary line at the default level, with
    // the details at DEBUG; standard output carries only the result.
    void prepare_summarises_what_it_worked_around() {
        // With one titled point the table of contents has a usable entry, so the summary names
        // only the missing manifest item and the two bad points.
        const QString untidy = QDir(work_).filePath(QStringLiteral("untidy.epub"));
        QVERIFY(write_untidy_epub(untidy, 1));
        const Run r = run({QStringLiteral("prepare"), untidy, QStringLiteral("u.epub"), QStringLiteral("u.json")});
        QCOMPARE(r.status, 0);
        // Stdout holds only the "Prepared" line.
        QVERIFY2(r.out.startsWith(QStringLiteral("Prepared ")) && r.out.count(QLatin1Char('\n')) == 1, qPrintable(r.out));
        const QStringList warnings = lines_containing(r.err, QStringLiteral("WARNING"));
        QCOMPARE(warnings.size(), 1);
        // Items that point into chapter.xhtml ("chapter.xhtml#a") are that file:
        // only lost.xhtml is missing.
        QVERIFY2(warnings[0].contains(QStringLiteral("untidy.epub: 1 manifest item not in the archive (skipped), "
                                                     "2 table-of-contents items without a title or file")),
                 qPrintable(warnings[0]));
        QVERIFY(!warnings[0].contains(QStringLiteral("gave no entry")));

        // At DEBUG each problem gets its own line. The points are numbered from 0 in the NCX's
        // order, so the untitled point is item 1 and gone.xhtml item 2, even though it has a
        // title; the file is named without its fragment.
        const Run debug = run({QStringLiteral("prepare"), QStringLiteral("--log-level"), QStringLiteral("DEBUG"), untidy,
                               QStringLiteral("u.epub"), QStringLiteral("u.json")});
        QCOMPARE(debug.status, 0);
        QVERIFY(debug.err.contains(QStringLiteral("DEBUG - Manifest item lost (lost.xhtml) is not in the archive; skipped")));
        QVERIFY(debug.err.contains(QStringLiteral("DEBUG - No title for ToC item 1: (chapter.xhtml)")));
        QVERIFY(debug.err.contains(QStringLiteral("DEBUG - No title for ToC item 2: (gone.xhtml)")));
        QVERIFY(!debug.out.contains(QStringLiteral("No title")));

        // A table of contents that yields nothing at all is said so.
        QVERIFY(write_untidy_epub(untidy, 0));
        const Run empty = run({QStringLiteral("prepare"), untidy, QStringLiteral("u.epub"), QStringLiteral("u.json")});
        QCOMPARE(empty.status, 0);
        const QStringList summary = lines_containing(empty.err, QStringLiteral("WARNING"));
        QCOMPARE(summary.size(), 1);
        QVERIFY2(summary[0].contains(QStringLiteral("the book's table of contents gave no entry")), qPrintable(summary[0]));
    }

    // The store is filled before any command runs: 60000 'n' bytes and "end", 60003 bytes in all.
    void device_commands() {
        SimProcess sim;
        QVERIFY(sim.start());
        QVERIFY(sim.put_in_store(QStringLiteral("notes.txt"), QByteArray(60000, 'n') + "end"));

        // info prints one "KEY: value" line per field, starting with FREE_SPACE and ending with
        // MODEL.
        const Run info = run({QStringLiteral("info"), QStringLiteral("--port"), sim.link()});
        QCOMPARE(info.status, 0);
        QVERIFY2(info.out.startsWith(QStringLiteral("FREE_SPACE: SIMULATOR\nVERSION: ")), qPrintable(info.out));
        QVERIFY(info.out.endsWith(QStringLiteral("MODEL: SIMULATOR\n")));

        // ls lists the one file, a name per line.
        const Run ls = run({QStringLiteral("ls"), QStringLiteral("--port"), sim.link()});
        QCOMPARE(ls.status, 0);
        QCOMPARE(ls.out, QStringLiteral("notes.txt\n"));

        // --json: one document each, read back by Qt's parser; the device's
        // order is kept.
        const Run info_json = run({QStringLiteral("info"), QStringLiteral("--json"), QStringLiteral("--port"), sim.link()});
        // The text of the JSON is searched, since the parsed object does not keep the order of its
        // keys: FREE_SPACE must come before VERSION, as the device gave them.
        QCOMPARE(info_json.status, 0);
        const QJsonObject object = QJsonDocument::fromJson(info_json.out.toUtf8()).object();
        QCOMPARE(object.value(QStringLiteral("FREE_SPACE")).toString(), QStringLiteral("SIMULATOR"));
        QCOMPARE(object.value(QStringLiteral("MODEL")).toString(), QStringLiteral("SIMULATOR"));
        QVERIFY(info_json.out.indexOf(QStringLiteral("\"FREE_SPACE\"")) < info_json.out.indexOf(QStringLiteral("\"VERSION\"")));
        const Run ls_json = run({QStringLiteral("ls"), QStringLiteral("--json"), QStringLiteral("--port"), sim.link()});
        QCOMPARE(ls_json.status, 0);
        QCOMPARE(QJsonDocument::fromJson(ls_json.out.toUtf8()).array(), (QJsonArray{QStringLiteral("notes.txt")}));

        // The destination is relative, so the copy lands in the working folder, and its bytes must
        // be the stored ones exactly.
        const Run get = run({QStringLiteral("get"), QStringLiteral("--port"), sim.link(), QStringLiteral("notes.txt"),
                             QStringLiteral("copy.txt")});
        QVERIFY2(get.status == 0, qPrintable(get.err.right(2000)));
        QCOMPARE(read_all(QDir(work_).filePath(QStringLiteral("copy.txt"))), QByteArray(60000, 'n') + "end");

        // A file the device lacks fails with the device's own words quoted, and no local file of
        // that name is left behind.
        const Run missing = run({QStringLiteral("get"), QStringLiteral("--port"), sim.link(), QStringLiteral("nope.txt"),
                                 QStringLiteral("nope.txt")});
        QCOMPARE(missing.status, 1);
        // What the device said about it.
        QVERIFY2(missing.err.endsWith(QStringLiteral("Error: Could not get nope.txt. (the Kiv Reader said \"not found\")\n")),
                 qPrintable(missing.err));
        QVERIFY(!QFile::exists(QDir(work_).filePath(QStringLiteral("nope.txt"))));

        // The image is written into the working folder.
        const Run shot = run({QStringLiteral("screenshot"), QStringLiteral("--port"), sim.link(), QStringLiteral("screen.png")});
        QVERIFY2(shot.status == 0, qPrintable(shot.out + shot.err));
        const QString png = QDir(work_).filePath(QStringLiteral("screen.png"));
        QVERIFY(read_all(png).startsWith("\x89PNG"));
        // One bit per pixel in the PNG itself (IHDR bit depth 1, palette colour type).
        const QByteArray header = read_all(png).mid(16, 10);
        QCOMPARE(int(header[8]), 1);
        QCOMPARE(int(header[9]), 3);
        QImage image(png);
        // 256 by 256 pixels in exactly two greys; the mask drops the alpha byte before the
        // comparison.
        QCOMPARE(image.size(), QSize(256, 256));
        QSet<QRgb> colours;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) colours.insert(image.pixel(x, y) & 0xffffff);
        QCOMPARE(colours, (QSet<QRgb>{qRgb(40, 40, 40) & 0xffffff, qRgb(230, 230, 230) & 0xffffff}));
    }

    // The firmware package is checked before any device is looked for.
    void flash_needs_a_package() {
        // A --package path that is not there fails with status 1 before any port is looked for.
        const Run absent = run({QStringLiteral("flash"), QStringLiteral("--package"), QDir(work_).filePath(QStringLiteral("absent.zip"))});
        QCOMPARE(absent.status, 1);
        QVERIFY2(absent.err.contains(QStringLiteral("Error: No firmware package at")), qPrintable(absent.err));
        // Without --package the tool looks in its shipped folder, which holds no package here.
        const Run shipped = run({QStringLiteral("flash")});  // the shipped folder holds only its README
        QCOMPARE(shipped.status, 1);
        QVERIFY2(shipped.err.contains(QStringLiteral("Error: No single firmware package in")), qPrintable(shipped.err));
    }

    // A file that is no firmware package is refused before the device is
    // touched: no PROGRAM goes on the wire, the device stays as it was.
    void flash_refuses_what_is_no_package_data() {
        // A text file is no archive at all, and a book is an archive without flash.sh.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("problem");
        QTest::newRow("notes") << "notes.txt" << "it is not a ZIP archive";
        QTest::newRow("a book") << "book.epub" << "it has no flash script (flash.sh)";
    }
    void flash_refuses_what_is_no_package() {
        QFETCH(QString, name);
        QFETCH(QString, problem);
        const QString file = QDir(work_).filePath(name);
        if (name.endsWith(QLatin1String(".epub"))) {
            QVERIFY(write_small_epub(file, QStringLiteral("A Book"), QStringLiteral("Ann")));
        } else {
            QFile notes(file);
            QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("shopping: bread, tea\n") > 0);
        }
        SimProcess sim;
        QVERIFY(sim.start());
        // --package is given relative; the error names the full path in the working folder, so the
        // tool resolves it before checking.
        const Run r = run({QStringLiteral("flash"), QStringLiteral("--port"), sim.link(), QStringLiteral("--package"), name});
        QCOMPARE(r.status, 1);
        QCOMPARE(r.err, QStringLiteral("Error: The firmware package %1 cannot be used: %2.\n").arg(file, problem));
        // info afterwards still works. The simulator saw no JTAG command and went away no time, so
        // the refused package never reached the device.
        const Run info = run({QStringLiteral("info"), QStringLiteral("--port"), sim.link()});
        QCOMPARE(info.status, 0);
        QVERIFY(!sim.output().contains(QStringLiteral("JTAG")));
        QCOMPARE(count_lines(sim.output(), QStringLiteral("GONE")), 0);
    }

    // A --port that is not there, or that is no serial port, fails at once
    // with a message that names it (the run's own bound is far below the
    // 30-second device wait).
    void unusable_port_fails_at_once_data() {
        // One row per command that needs a port; upload's book need not exist, since the port
        // fails first.
        QTest::addColumn<QStringList>("args");
        QTest::newRow("info") << QStringList{"info"};
        QTest::newRow("ls") << QStringList{"ls"};
        QTest::newRow("upload") << QStringList{"upload", "book.epub"};
    }
    void unusable_port_fails_at_once() {
        QFETCH(QStringList, args);
        // A path under root_ that is never made; the 15-second bound catches a run that waits for
        // the device.
        const QString absent = root_.filePath(QStringLiteral("absent"));
        const Run r = run(args + QStringList{QStringLiteral("--port"), absent}, 15000);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.err, QStringLiteral("Error: Port %1 does not exist.\n").arg(absent));

        // An empty regular file: it exists, but opening it as a serial port fails.
        const QString plain = QDir(work_).filePath(QStringLiteral("plain-file"));
        {
            QFile f(plain);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const Run no_serial = run(args + QStringList{QStringLiteral("--port"), plain}, 15000);
        QCOMPARE(no_serial.status, 1);
        // endsWith, since other lines may come before the error on stderr.
        QVERIFY2(no_serial.err.endsWith(QStringLiteral("Error: Could not open port %1.\n").arg(plain)),
                 qPrintable(no_serial.err));
    }
};

// QCoreApplication only: none of these tests shows a window.
QTEST_GUILESS_MAIN(TestKivBook)
#include "test_kiv_book.moc"
