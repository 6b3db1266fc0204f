// The rewritten book judged by the EPUB reference validator, epubcheck: for
// the books the tests make (the project's fixtures, books pandoc makes from
// Markdown as EPUB 2 and as EPUB 3) and the EPUB manuals Debian ships in
// every language, the book `kiv-book prepare` writes has no error class its
// source lacks, but those the device's own format brings (listed below).
//
// An error class is epubcheck's message id, the kind of file it is found in
// and, for grammar and parse messages, what the message names (element,
// attribute), without positions, files and the lists of what was expected.
//
// Where java, epubcheck, pandoc or the manuals are missing, the test skips
// saying what to install; with KIV_REQUIRE_VALIDATOR=1 (CI) it fails instead.
// KIV_VALIDATOR_KIV_BOOK names another kiv-book to judge (an older build's).
#include <algorithm>
#include <memory>
#include <numeric>
#include <set>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "bench/support/bench_books.h"
#include "tests/support/book_fixture.h"
#include "tests/support/epub_fixture.h"
#include "tests/support/sim_process.h"

using namespace kiv::testsupport;

namespace {

// What the device's own format brings and epubcheck objects to: the message
// id, what marks the message, and why it stays.
struct DeviceFormat {
    const char *id;
    const char *pattern;  // matched against the whole message
    const char *why;
};
const DeviceFormat kDeviceFormat[] = {
    {"MED_007", "image/bmp",
     "the device takes its pictures as BMP (8-bit greyscale and 1-bit dithered), which EPUB 3 does not list "
     "among its picture types"},
    {"OPF-012", "\"cover-image\".*image/bmp",
     "the cover the device shows is the greyscale BMP, marked \"cover-image\" as the device looks for it"},
    {"RSC-005", "attribute \"(alt|width|height)\" not allowed here.*\"media\".*\"sizes\"",
     "each picture is offered by `source` elements that carry its alternative text and size, which the device "
     "reads and HTML's grammar does not have (the message lists what else `source` takes: \"media\", \"sizes\")"},
};

const char *device_format_reason(const QString &id, const QString &message) {
    for (const DeviceFormat &f : kDeviceFormat)
        if (id == QLatin1String(f.id) && QRegularExpression(QString::fromLatin1(f.pattern)).match(message).hasMatch())
            return f.why;
    return nullptr;
}

QString kind_of_file(const QString &path) {
    const QString p = path.toLower();
    if (p.endsWith(QLatin1String(".opf"))) return QStringLiteral("package document");
    if (p.endsWith(QLatin1String(".ncx"))) return QStringLiteral("NCX");
    if (p.endsWith(QLatin1String(".xhtml")) || p.endsWith(QLatin1String(".html")) || p.endsWith(QLatin1String(".htm")))
        return QStringLiteral("content document");
    if (p.isEmpty()) return QStringLiteral("archive");
    return QStringLiteral("other file");
}

// What a grammar or parse message names: its words up to the list of what
// was expected instead.
QString gist(QString message) {
    message.remove(QRegularExpression(QStringLiteral("^(Fatal )?(Error|Warning) while parsing file: ")));
    for (const char *cut : {"; expected", "; must be", " (with xmlns"})
        if (const qsizetype at = message.indexOf(QLatin1String(cut)); at >= 0) message.truncate(at);
    return message;
}

struct Verdict {
    bool ran = false;
    QString failure;               // why epubcheck gave no verdict
    std::set<QString> classes;     // error classes, device-format ones left out
    std::set<QString> device;      // device-format error classes
};

// The error classes of epubcheck's JSON report.
Verdict read_report(const QByteArray &json) {
    Verdict v;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject() || !doc.object().contains(QLatin1String("messages"))) {
        v.failure = QStringLiteral("no report");
        return v;
    }
    v.ran = true;
    for (const QJsonValue &m : doc.object()[QLatin1String("messages")].toArray()) {
        const QString severity = m[QLatin1String("severity")].toString();
        if (severity != QLatin1String("ERROR") && severity != QLatin1String("FATAL")) continue;
        const QString id = m[QLatin1String("ID")].toString();
        const QString message = m[QLatin1String("message")].toString();
        const bool grammar = id == QLatin1String("RSC-005") || id == QLatin1String("RSC-016");
        QSet<QString> kinds;
        for (const QJsonValue &l : m[QLatin1String("locations")].toArray())
            kinds.insert(kind_of_file(l[QLatin1String("path")].toString()));
        if (kinds.isEmpty()) kinds.insert(kind_of_file({}));
        for (const QString &kind : kinds) {
            const QString c = severity + QLatin1Char(' ') + id + QStringLiteral(" in ") + kind +
                              (grammar ? QStringLiteral(": ") + gist(message) : QString());
            (device_format_reason(id, message) ? v.device : v.classes).insert(c);
        }
    }
    return v;
}

struct Tools {
    QString java, jar, pandoc;
    QStringList manuals;
    QStringList missing;  // the Debian packages that would bring what is missing
};

Tools find_tools() {
    Tools t;
    t.java = QStandardPaths::findExecutable(QStringLiteral("java"));
    if (t.java.isEmpty()) t.missing << QStringLiteral("default-jre-headless");
    // Debian's epubcheck command does not start; its jar runs with java.
    for (const QString &candidate : {QStringLiteral("/usr/share/java/epubcheck.jar"),
                                     QStandardPaths::findExecutable(QStringLiteral("epubcheck"))}) {
        const QString real = QFileInfo(candidate).canonicalFilePath();
        if (!real.isEmpty() && real.endsWith(QLatin1String(".jar"))) {
            t.jar = real;
            break;
        }
    }
    if (t.jar.isEmpty()) t.missing << QStringLiteral("epubcheck");
    t.pandoc = QStandardPaths::findExecutable(QStringLiteral("pandoc"));
    if (t.pandoc.isEmpty()) t.missing << QStringLiteral("pandoc");
    const QDir manuals(QStringLiteral("/usr/share/doc/live-manual/epub"));
    for (const QString &name : manuals.entryList({QStringLiteral("live-manual.*.epub")}, QDir::Files, QDir::Name))
        t.manuals << manuals.filePath(name);
    if (t.manuals.isEmpty()) t.missing << QStringLiteral("live-manual-epub");
    return t;
}

bool validator_required() {
    const QByteArray ci = qgetenv("CI");
    return qgetenv("KIV_REQUIRE_VALIDATOR") == "1" || ci == "true" || ci == "1";
}

QString kiv_book() {
    const QString other = qEnvironmentVariable("KIV_VALIDATOR_KIV_BOOK");
    return other.isEmpty() ? bin_executable(QStringLiteral("kiv-book")) : other;
}

struct Book {
    QString label;
    QString source;
    // A control: a fault planted in the rewritten book, which the judgement
    // must find as the one error class added, so that a silent validator
    // (no report, an empty one, a driver that checks nothing) cannot pass.
    bool plant_fault = false;
    QString result;  // empty when the preparation failed
    QString prepare_failure;
    Verdict source_verdict, result_verdict;
};

// The planted fault: an element HTML does not have, in the first content
// document of the book, and the error class epubcheck gives it.
const char kPlantedElement[] = "<blink>planted</blink>";
const char kPlantedClass[] = "ERROR RSC-005 in content document: element \"blink\" not allowed";

bool plant_fault(const QString &path) {
    std::vector<ZipEntry> entries = read_zip(path);
    for (ZipEntry &e : entries) {
        if (!e.name.endsWith(QLatin1String(".xhtml")) || e.data.contains("epub:type=\"toc\"")) continue;
        const qsizetype body = e.data.indexOf("<body");
        const qsizetype open_end = body < 0 ? -1 : e.data.indexOf('>', body);
        if (open_end < 0) continue;
        e.data.insert(open_end + 1, kPlantedElement);
        return write_zip(path, entries);
    }
    return false;
}

// A small driver that checks several books in one JVM through epubcheck's
// own interface, one JSON report per book, as its command line does for one:
// the JVM's start and the loading of epubcheck's grammars, most of a short
// run, are paid once per process instead of once per book. Java runs it from
// its source (`java File.java`, no compiler package needed).
const char kBatchDriver[] = R"(import com.adobe.epubcheck.api.EpubCheck;
import com.adobe.epubcheck.reporting.CheckingReport;
import java.io.File;

public class EpubCheckBatch {
    // Arguments: pairs of a book and the report to write for it.
    public static void main(String[] args) {
        for (int i = 0; i + 1 < args.length; i += 2) {
            try {
                CheckingReport report = new CheckingReport(args[i], args[i + 1]);
                report.initialize();
                new EpubCheck(new File(args[i]), report).doValidate();
                report.generate();
            } catch (Throwable t) {
                System.out.println(args[i] + ": " + t);
            }
        }
    }
}
)";

// Runs epubcheck on every file of `jobs`, each verdict into its slot: the
// books shared out among a few JVMs (two on this machine's two cores), each
// checking its share one book after another.
void run_epubcheck(const Tools &tools, const std::vector<std::pair<QString, Verdict *>> &jobs, const QString &dir) {
    const QString driver = dir + QStringLiteral("/EpubCheckBatch.java");
    {
        QFile f(driver);
        if (!f.open(QIODevice::WriteOnly) || f.write(kBatchDriver) != qint64(sizeof kBatchDriver - 1)) {
            for (const auto &job : jobs) job.second->failure = QStringLiteral("could not write ") + driver;
            return;
        }
    }
    const int parallel = std::max(1, qEnvironmentVariableIntValue("KIV_VALIDATOR_JOBS") > 0
                                         ? qEnvironmentVariableIntValue("KIV_VALIDATOR_JOBS")
                                         : std::min(2, QThread::idealThreadCount()));
    const auto report_of = [&dir](std::size_t index) { return QStringLiteral("%1/report-%2.json").arg(dir).arg(index); };
    // The largest book first to the JVM with the fewest bytes so far: the
    // shares take about as long, and the run ends when the longer one does.
    std::vector<std::size_t> by_size(jobs.size());
    std::iota(by_size.begin(), by_size.end(), std::size_t(0));
    const auto size_of = [&](std::size_t i) { return QFileInfo(jobs[i].first).size(); };
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) { return size_of(a) > size_of(b); });
    std::vector<std::vector<std::size_t>> shares(static_cast<std::size_t>(parallel));
    std::vector<qint64> share_bytes(shares.size(), 0);
    for (std::size_t i : by_size) {
        const std::size_t least = std::size_t(std::min_element(share_bytes.begin(), share_bytes.end()) - share_bytes.begin());
        shares[least].push_back(i);
        share_bytes[least] += size_of(i);
    }

    int running = 0;
    QEventLoop loop;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const std::vector<std::size_t> &share : shares) {
        if (share.empty()) continue;
        QStringList args{QStringLiteral("-XX:TieredStopAtLevel=1"), QStringLiteral("-XX:+UseSerialGC"),
                         QStringLiteral("-Xss1024k"), QStringLiteral("-cp"), tools.jar, driver};
        for (std::size_t index : share) args << jobs[index].first << report_of(index);
        auto *p = new QProcess;
        processes.emplace_back(p);
        p->setProcessChannelMode(QProcess::MergedChannels);
        ++running;
        const auto done = [&, p, share] {
            const QString output = QString::fromLocal8Bit(p->readAll());
            for (std::size_t index : share) {
                Verdict &v = *jobs[index].second;
                QFile f(report_of(index));
                v = f.open(QIODevice::ReadOnly) ? read_report(f.readAll()) : Verdict{};
                if (v.ran) continue;
                // The driver's line about this book, else the start of what the JVM said.
                const QString prefix = jobs[index].first + QStringLiteral(": ");
                QString said;
                for (const QString &line : output.split(QLatin1Char('\n')))
                    if (line.startsWith(prefix)) said = line;
                if (said.isEmpty()) said = output.left(400) + p->errorString();
                v.failure = QStringLiteral("epubcheck gave no report: ") + said;
            }
            if (--running == 0) loop.quit();
        };
        QObject::connect(p, &QProcess::finished, &loop, done);
        QObject::connect(p, &QProcess::errorOccurred, &loop, [done](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart) done();
        });
        // A run that hangs is ended; its missing reports fail the books.
        QTimer::singleShot(1200000, p, [p] { p->kill(); });
        // The JVM's first compiler only and one GC thread: quicker for runs of seconds.
        p->start(tools.java, args);
    }
    if (running > 0) loop.exec();
}

QString list(const std::set<QString> &classes) {
    QStringList out(classes.begin(), classes.end());
    return out.isEmpty() ? QStringLiteral("none") : out.join(QStringLiteral("; "));
}

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A Markdown book with what a producer turns into markup of its EPUB
// version: metadata with roles, sort names, an identifier scheme and a date,
// a cover, a picture, tables with aligned columns, a definition list, code,
// footnotes, a line block.
QString write_markdown(const QString &dir) {
    const QByteArray md =
        "---\n"
        "title: Rivers and Roads\n"
        "creator:\n"
        "- role: author\n  text: Pat Writer\n  file-as: Writer, Pat\n"
        "- role: illustrator\n  text: Sam Second\n"
        "contributor:\n- role: editor\n  text: Ed Itor\n"
        "identifier:\n- scheme: ISBN-13\n  text: urn:isbn:9780000000001\n"
        "date: 2020-05-01\n"
        "lang: en\n"
        "subject: Travel\n"
        "description: A short book of rivers and roads.\n"
        "rights: All rights reserved.\n"
        "cover-image: cover.png\n"
        "---\n\n"
        "# Beginning\n\nThe \xef\xac\x82ow of a river, told in *words*, **bold** and `code`.\n\n"
        "![A figure](figure.png)\n\n"
        "| Left | Right | Centre |\n|:-----|------:|:------:|\n| a | 1 | x |\n| b | 2 | y |\n\n"
        "Term one\n:   Its definition.\n\nTerm two\n:   Another definition.\n\n"
        "> A quote with a note.[^1]\n\n[^1]: The note.\n\n"
        "```\nls -l\n```\n\n"
        "## A section\n\n| The first line\n| the second line\n\n"
        "# Ending\n\n1. First\n2. Second\n";
    QImage figure(400, 300, QImage::Format_RGB32);
    figure.fill(qRgb(40, 120, 200));
    QImage cover(300, 400, QImage::Format_RGB32);
    cover.fill(qRgb(200, 100, 50));
    if (!write_file(dir + QStringLiteral("/book.md"), md) || !figure.save(dir + QStringLiteral("/figure.png")) ||
        !cover.save(dir + QStringLiteral("/cover.png")))
        return {};
    return dir + QStringLiteral("/book.md");
}

}  // namespace

class TestEpubValidator : public QObject {
    Q_OBJECT

    Tools tools_;
    QTemporaryDir dir_;

    // Skips (or, where the validator is required, fails) when a tool is missing.
    bool tools_present() {
        tools_ = find_tools();
        if (tools_.missing.isEmpty()) return true;
        const QString what = QStringLiteral("the validator test needs the Debian packages ") +
                             tools_.missing.join(QStringLiteral(", ")) + QStringLiteral(" (see scripts/setup.sh)");
        if (validator_required()) qCritical("%s", qPrintable(what));
        else qWarning("%s", qPrintable(what));
        return false;
    }

    // Prepares every book with kiv-book, runs epubcheck on both sides and
    // fails for every error class a result has and its source lacks.
    void judge(std::vector<Book> &books) {
        std::vector<std::pair<QString, Verdict *>> jobs;
        for (std::size_t i = 0; i < books.size(); ++i) {
            Book &b = books[i];
            const QString out = dir_.filePath(QStringLiteral("out-%1-%2").arg(QFileInfo(b.source).completeBaseName()).arg(i));
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(kiv_book(), {QStringLiteral("prepare"), QStringLiteral("--quiet"), b.source, out + ".epub",
                                 out + ".json"});
            if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
                b.prepare_failure = QString::fromLocal8Bit(p.readAll()).trimmed();
                continue;
            }
            b.result = out + ".epub";
            if (b.plant_fault && !plant_fault(b.result)) {
                b.prepare_failure = QStringLiteral("could not plant the fault in ") + b.result;
                continue;
            }
            jobs.emplace_back(b.source, &b.source_verdict);
            jobs.emplace_back(b.result, &b.result_verdict);
        }
        QElapsedTimer timer;
        timer.start();
        run_epubcheck(tools_, jobs, dir_.path());
        qInfo("epubcheck: %zu runs in %.0f s", jobs.size(), timer.elapsed() / 1000.0);

        QStringList faults;
        for (const Book &b : books) {
            if (!b.prepare_failure.isEmpty()) {
                faults << b.label + QStringLiteral(": kiv-book prepare failed: ") + b.prepare_failure;
                continue;
            }
            for (const Verdict *v : {&b.source_verdict, &b.result_verdict})
                if (!v->ran) faults << b.label + QStringLiteral(": ") + v->failure;
            std::set<QString> added;
            for (const QString &c : b.result_verdict.classes)
                if (!b.source_verdict.classes.count(c)) added.insert(c);
            qInfo("| %s | %s | %s | device format: %s |", qPrintable(b.label), qPrintable(list(b.source_verdict.classes)),
                  qPrintable(list(b.result_verdict.classes)), qPrintable(list(b.result_verdict.device)));
            if (b.plant_fault) {
                if (added.size() != 1 || !added.begin()->startsWith(QLatin1String(kPlantedClass)))
                    faults << b.label + QStringLiteral(": the planted fault (") + QLatin1String(kPlantedClass) +
                                  QStringLiteral(") was not the one error class added: ") + list(added);
            } else if (!added.empty()) {
                faults << b.label + QStringLiteral(": new error classes: ") + list(added);
            }
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        for (const DeviceFormat &f : kDeviceFormat) qInfo("device format, not judged: %s %s: %s", f.id, f.pattern, f.why);
    }

    // The classes read from a report, written by hand: grammar messages by
    // what they name, others by their id, each with the kind of file.
    void error_classes_of_a_report() {
        struct Message {
            const char *id, *severity, *message;
            QStringList paths;
        };
        const Message messages[] = {
            {"RSC-005", "ERROR",
             "Error while parsing file: element \"tt\" not allowed here; expected the element end-tag, text or element \"a\"",
             {"EPUB/a.xhtml", "EPUB/b.xhtml"}},
            {"RSC-005", "ERROR",
             "Error while parsing file: attribute \"opf:role\" not allowed here; expected attribute \"dir\"",
             {"EPUB/content.opf"}},
            {"RSC-007", "ERROR", "Referenced resource \"EPUB/s.css\" could not be found in the EPUB.",
             {"EPUB/a.xhtml", "EPUB/nav.xhtml"}},
            {"RSC-016", "FATAL",
             "Fatal Error while parsing file: Element type \"x\" must be followed by either attribute "
             "specifications, \">\" or \"/>\".",
             {"OEBPS/m.xhtml"}},
            {"MED_007", "ERROR",
             "Foreign resources can only be referenced from \"source\" elements with an explicit \"type\" attribute; "
             "found resource \"EPUB/a-greyscale.bmp\" of foreign type \"image/bmp\".",
             {"EPUB/a.xhtml"}},
            {"RSC-005", "ERROR",
             "Error while parsing file: attribute \"width\" not allowed here; expected attribute \"lang\", "
             "\"media\", \"nonce\", \"sizes\" or \"xml:space\"",
             {"EPUB/a.xhtml"}},
            {"RSC-005", "ERROR",
             "Error while parsing file: attribute \"width\" not allowed here; expected attribute \"colspan\"",
             {"EPUB/a.xhtml"}},
            {"OPF-053", "WARNING", "Date value \"May\" does not follow recommended syntax", {"EPUB/content.opf"}},
        };
        QJsonArray list;
        for (const Message &m : messages) {
            QJsonArray locations;
            for (const QString &path : m.paths) locations.append(QJsonObject{{"path", path}, {"line", 3}});
            list.append(QJsonObject{{"ID", m.id}, {"severity", m.severity}, {"message", m.message},
                                    {"locations", locations}});
        }
        const QByteArray report = QJsonDocument(QJsonObject{{"messages", list}}).toJson();
        const Verdict v = read_report(report);
        QVERIFY(v.ran);
        QCOMPARE(QStringList(v.classes.begin(), v.classes.end()),
                 (QStringList{"ERROR RSC-005 in content document: attribute \"width\" not allowed here",
                              "ERROR RSC-005 in content document: element \"tt\" not allowed here",
                              "ERROR RSC-005 in package document: attribute \"opf:role\" not allowed here",
                              "ERROR RSC-007 in content document",
                              "FATAL RSC-016 in content document: Element type \"x\" must be followed by either attribute "
                              "specifications, \">\" or \"/>\"."}));
        QCOMPARE(QStringList(v.device.begin(), v.device.end()),
                 (QStringList{"ERROR MED_007 in content document",
                              "ERROR RSC-005 in content document: attribute \"width\" not allowed here"}));
        QVERIFY(!read_report("epubcheck crashed").ran);
    }

    void fixtures_and_pandoc_books() {
        if (!tools_present()) {
            if (validator_required()) QFAIL("the validator is required here (KIV_REQUIRE_VALIDATOR=1 or CI)");
            QSKIP("epubcheck, java or pandoc missing: see the warning above");
        }
        std::vector<Book> books;
        const auto add = [&](const QString &label, const QString &path, bool made) {
            QVERIFY2(made && QFileInfo::exists(path), qPrintable("could not make " + label));
            books.push_back(Book{label, path, false, {}, {}, {}, {}});
        };
        add(QStringLiteral("fixture: small EPUB 3"), dir_.filePath("small.epub"),
            write_small_epub(dir_.filePath("small.epub"), QStringLiteral("Small Book"), QStringLiteral("Ann Author")));
        add(QStringLiteral("control: small EPUB 3, a fault planted in the result"), dir_.filePath("small.epub"), true);
        books.back().plant_fault = true;
        add(QStringLiteral("fixture: pictures"), dir_.filePath("growing.epub"),
            write_growing_epub(dir_.filePath("growing.epub"), 6));
        add(QStringLiteral("fixture: photo chapters"), dir_.filePath("photos.epub"),
            kiv::bench::make_book(dir_.filePath("photos.epub"), dir_.path(), 4, 12, 3, 800, 600));
        add(QStringLiteral("fixture: pandoc, EPUB 3 with a picture"), make_pandoc_epub(dir_.path(), "Pandoc Fixture"),
            true);

        QDir().mkpath(dir_.filePath("md"));
        const QString md = write_markdown(dir_.filePath("md"));
        QVERIFY(!md.isEmpty());
        for (const char *format : {"epub2", "epub3"}) {
            const QString out = dir_.filePath(QStringLiteral("md/rivers-%1.epub").arg(QLatin1String(format)));
            QProcess p;
            p.setWorkingDirectory(dir_.filePath("md"));
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(tools_.pandoc, {QStringLiteral("book.md"), QStringLiteral("-t"), QLatin1String(format),
                                    QStringLiteral("--toc"), QStringLiteral("-o"), out});
            QVERIFY(p.waitForFinished(120000));
            QVERIFY2(p.exitCode() == 0, p.readAll().constData());
            add(QStringLiteral("pandoc from Markdown, ") + QString::fromLatin1(format).toUpper(), out, true);
        }
        judge(books);
    }

    void debian_live_manuals() {
        if (!tools_present()) {
            if (validator_required()) QFAIL("the validator is required here (KIV_REQUIRE_VALIDATOR=1 or CI)");
            QSKIP("epubcheck, java or live-manual-epub missing: see the warning above");
        }
        std::vector<Book> books;
        for (const QString &manual : tools_.manuals)
            books.push_back(Book{QFileInfo(manual).fileName(), manual, false, {}, {}, {}, {}});
        judge(books);
    }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Every book is checked twice, for seconds each: more than QtTest's
    // default five minutes per test function on a busy machine.
    if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT")) qputenv("QTEST_FUNCTION_TIMEOUT", "1500000");
    TestEpubValidator test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_epub_validator.moc"
