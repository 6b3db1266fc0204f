// Device text is shown, never obeyed: the escaping helper on its own, kiv-book
// info and ls against a simulator that answers with terminal controls (their
// output and their console log), and the window's device-information view.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "src/base/control_escape.h"
#include "src/ui/app_window/device_info_mirror_model.h"
#include "src/ui/app_window/window_widgets.h"
#include "tests/support/sim_process.h"
#include "tests/support/tool_run.h"

using namespace kiv;
using namespace kiv::testsupport;

// QtTest fixture whose tests all share one temporary directory, root_, for any kiv-book run; the
// escaping rows need no device, the window test no process.
class TestDeviceText : public QObject {
    Q_OBJECT

    QTemporaryDir root_;

    // Both directory arguments point at root_, so every run shares one scratch directory; callers
    // check root_.isValid() before relying on it.
    ToolRun kiv_book(const QStringList &args) {
        return testsupport::run_kiv_book(args, root_.path(), root_.path(), QString(), 60000);
    }

private slots:
    void escapes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Kiv Reader 1.0, 81%" << "Kiv Reader 1.0, 81%";
        QTest::newRow("empty") << "" << "";
        // The source literal holds a real ESC character; the expected text holds the four
        // characters backslash, x, 1, b.
        QTest::newRow("clear screen") << "a\x1b[2Jb" << "a\\x1b[2Jb";
        QTest::newRow("window title") << "\x1b]0;owned\x07" << "\\x1b]0;owned\\x07";
        QTest::newRow("named controls") << "t\tn\nr\r" << "t\\tn\\nr\\r";
        // Backspace and DEL have no short names here, unlike tab, so they come out as \x08 and
        // \x7f.
        QTest::newRow("nul, backspace, delete") << QStringLiteral("a%1b\bc\x7f").arg(QChar(0))
                                                 << "a\\x00b\\x08c\\x7f";
        QTest::newRow("C1 introducer") << QStringLiteral("x%1y").arg(QChar(0x9b)) << "x\\x9by";
        // U+202E reverses what follows on screen, so "txt", override, "exe" would display as a
        // name ending in "txt"; escaped, it shows its true order.
        QTest::newRow("right-to-left override") << QStringLiteral("txt%1exe").arg(QChar(0x202e))
                                                << "txt\\u202eexe";
        QTest::newRow("line separator and isolate") << QStringLiteral("a%1b%2c").arg(QChar(0x2028), QChar(0x2066))
                                                    << "a\\u2028b\\u2066c";
        QTest::newRow("letters beyond ASCII kept") << QStringLiteral("Mis\u00e9rables \u65e5\u672c \U0001F4D6")
                                                   << QStringLiteral("Mis\u00e9rables \u65e5\u672c \U0001F4D6");
        // Backslashes are not doubled, so a literal "\x1b" and an escaped ESC look the same: the
        // output is for display and cannot be turned back.
        QTest::newRow("backslash kept") << "C:\\books\\x1b" << "C:\\books\\x1b";
    }
    void escapes() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(escape_control_characters(text), shown);
    }

    // Log messages are bytes: what is not well-formed UTF-8 is shown byte by byte.
    void escapes_bytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("stray bytes") << QByteArray("\xff\xc3(") << QByteArray("\\xff\\xc3(");
        // 0xC0 0xAF is an overlong encoding of '/', which is not well-formed UTF-8, so both bytes
        // are shown rather than decoded.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
        QTest::newRow("truncated at the end") << QByteArray("ok\xe6\x97") << QByteArray("ok\\xe6\\x97");
        // A well-formed two-byte UTF-8 C1 control is escaped once, by its code point (\x9b), not
        // byte by byte; "31m" stays.
        QTest::newRow("C1 in UTF-8") << QByteArray("\xc2\x9b" "31m") << QByteArray("\\x9b31m");
        QTest::newRow("four-byte letter kept") << QByteArray("\xf0\x9f\x93\x96") << QByteArray("\xf0\x9f\x93\x96");
    }
    void escapes_bytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, shown);
        // This is the byte overload; the explicit length keeps any byte, NUL included, inside the
        // view.
        const std::string out = escape_control_characters(std::string_view(bytes.constData(), size_t(bytes.size())));
        QCOMPARE(QByteArray::fromStdString(out), shown);
    }

    // A device that answers with terminal controls: kiv-book shows them
    // escaped, in its results and in its console log alike.
    void kiv_book_shows_device_text_escaped() {
        QVERIFY(root_.isValid());
        // Two canned answers: device info as semicolon-separated "KEY,value" pairs, with
        // clear-screen, cursor-home and BEL in NAME and a C1 introducer in NOTE; a listing holding
        // a colour sequence and a right-to-left override.
        SimProcess sim({QStringLiteral("--answer"),
                        QStringLiteral("DEVICE_INFO=FREE_SPACE,5000000;NAME,\x1b[2J\x1b[Howned\x07;NOTE,%1red")
                            .arg(QChar(0x9b)),
                        QStringLiteral("--answer"),
                        QStringLiteral("FILE LS /=a\x1b[31mred b%1txt.exe").arg(QChar(0x202e))});
        QVERIFY(sim.start());

        const ToolRun info = kiv_book({QStringLiteral("info"), QStringLiteral("--port"), sim.link(),
                                   QStringLiteral("--log-level"), QStringLiteral("DEBUG")});
        QCOMPARE(info.status, 0);
        // Each field is printed as "KEY: value" on its own line, only the value being escaped.
        QCOMPARE(info.out, QByteArray("FREE_SPACE: 5000000\n"
                                      "NAME: \\x1b[2J\\x1b[Howned\\x07\n"
                                      "NOTE: \\x9bred\n"));
        // An empty list from terminal_controls means no raw control sequence reached standard
        // output.
        QCOMPARE(terminal_controls(info.out), QStringList());
        // The DEBUG log quotes the answer line: escaped there too.
        QVERIFY2(info.err.contains("Client <-: DEVICE_INFO FREE_SPACE,5000000;NAME,\\x1b[2J\\x1b[Howned\\x07;NOTE,"),
                 info.err.right(3000).constData());
        QCOMPARE(terminal_controls(info.err), QStringList());

        const ToolRun ls = kiv_book({QStringLiteral("ls"), QStringLiteral("--port"), sim.link()});
        QCOMPARE(ls.status, 0);
        // The space in the listing answer separates two entries, each printed escaped on its own
        // line.
        QCOMPARE(ls.out, QByteArray("a\\x1b[31mred\nb\\u202etxt.exe\n"));
        QCOMPARE(terminal_controls(ls.err), QStringList());
    }

    // The window's device-information view: escaped text, shown as plain text
    // (a value that looks like markup is not rendered as such).
    void window_shows_device_text_as_plain_text() {
        DeviceInfo info;
        info.insert(QStringLiteral("NAME"), QStringLiteral("\x1b[2Jx"));
        info.insert(QStringLiteral("NOTE"), QStringLiteral("<b>bold</b> <i>italic</i>"));
        const QString text = DeviceInfoMirrorModel::format_device_info(info);
        // Four newlines lead the text and a blank line separates entries; the markup in NOTE
        // contains no controls, so it is kept as written.
        QCOMPARE(text, QStringLiteral("\n\n\n\nNAME: \\x1b[2Jx\n\nNOTE: <b>bold</b> <i>italic</i>"));

        // Filling device_info and emitting updated by hand drives the label the same way a device
        // update would, with no device present.
        DeviceInfoMirrorModel model(nullptr);
        model.device_info = text;
        DeviceInfoLabelWidget shown(&model);
        emit model.updated(&model);
        QCOMPARE(shown.text(), text);
        // Drawn like a label that is told to show plain text, not like markup.
        QLabel plain;
        plain.setStyleSheet(shown.styleSheet());
        plain.setAlignment(shown.alignment());
        plain.setTextFormat(Qt::PlainText);
        plain.setText(text);
        QLabel rich;
        rich.setStyleSheet(shown.styleSheet());
        rich.setAlignment(shown.alignment());
        rich.setTextFormat(Qt::RichText);
        rich.setText(text);
        // Equal sizes are needed for the grabs to be compared pixel for pixel.
        for (QLabel *label : {static_cast<QLabel *>(&shown), &plain, &rich}) label->resize(400, 300);
        const QImage shown_image = shown.grab().toImage();
        QCOMPARE(shown_image, plain.grab().toImage());
        // This proves the markup really would render differently, so the equality above shows the
        // label did not interpret it.
        QVERIFY(shown_image != rich.grab().toImage());
    }
};

// QTEST_MAIN creates a QApplication, which the label widgets need.
QTEST_MAIN(TestDeviceText)
#include "test_device_text.moc"
