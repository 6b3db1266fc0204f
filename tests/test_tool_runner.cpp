// The tool runner against real child processes: line reading, exit statuses,
// signals, large output read only after the end, missing tools, and where the
// tools are looked up.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "src/firmware/tool_runner.h"
#include "src/firmware/tool_settings.h"
#include "tests/support/captured_log.h"

using namespace kiv;
using kiv::testsupport::CapturedLog;

namespace {

// Hands the whole script to one "sh -c" call, so pipes, loops and redirections run inside the
// child while run_cli itself gets a plain argument list.
std::unique_ptr<PopenLike> run_sh(const QString &script) {
    return run_cli({QStringLiteral("sh"), QStringLiteral("-c"), script});
}

}  // namespace

class TestToolRunner : public QObject {
    Q_OBJECT

private slots:
    void three_lines_then_the_end() {
        // The pause between the second and third line makes the third arrive in a later read, so
        // readline must keep waiting instead of treating a momentarily empty pipe as the end.
        auto p = run_sh(QStringLiteral("printf 'one\\ntwo\\n'; sleep 0.2; printf 'three\\n'"));
        QCOMPARE(p->std_out.readline(), QStringLiteral("one\n"));
        QCOMPARE(p->std_out.readline(), QStringLiteral("two\n"));
        QCOMPARE(p->std_out.readline(), QStringLiteral("three\n"));
        // After the last line readline returns an empty string.
        QCOMPARE(p->std_out.readline(), QString());
        QCOMPARE(p->std_out.readline(), QString());  // stays at the end
        QCOMPARE(p->wait(), 0);
        p->check_returncode();  // no throw
        QCOMPARE(p->std_err.read(), QString());
    }

    void last_line_without_line_feed_and_partial_reads() {
        auto p = run_sh(QStringLiteral("printf 'abcdef\\ntail'; printf 'oops' >&2"));
        // read(3) takes exactly three characters and leaves the rest of the line for the next
        // readline, which then returns "def\n".
        QCOMPARE(p->std_out.read(3), QStringLiteral("abc"));
        QCOMPARE(p->std_out.readline(), QStringLiteral("def\n"));
        // The final "tail" has no line feed and still comes back as a line of its own.
        QCOMPARE(p->std_out.readline(), QStringLiteral("tail"));
        QCOMPARE(p->std_out.readline(), QString());
        // communicate after standard output was drained returns an empty out but still the whole
        // error text.
        const auto [out, err] = p->communicate();
        QCOMPARE(out, QString());
        QCOMPARE(err, QStringLiteral("oops"));
    }

    void arguments_are_passed_as_they_are() {
        // No shell sees these arguments: printf repeats its format once per argument, so four
        // arguments give four "|", the "$(...)" and "*" stay literal and the empty argument adds
        // just "|".
        auto p = run_cli({QStringLiteral("printf"), QStringLiteral("%s|"), QStringLiteral("a b"),
                          QStringLiteral("$(echo hi); *"), QStringLiteral("")});
        const auto [out, err] = p->communicate();
        QCOMPARE(out, QStringLiteral("a b|$(echo hi); *||"));
        QCOMPARE(p->returncode(), 0);
    }

    void exit_status_is_reported_and_logged() {
        CapturedLog log({"src.firmware.tool_runner"});
        // Output printed before the nonzero exit stays readable from the error's std_out.
        auto p = run_sh(QStringLiteral("echo partial; exit 2"));
        // wait returns the exit status itself and logs it at DEBUG under the tool runner's logger.
        QCOMPARE(p->wait(), 2);
        QVERIFY2(log.has(QStringLiteral("DEBUG"), QStringLiteral("CLI exited with code 2")), qPrintable(log.text()));
        try {
            p->check_returncode();
            QFAIL("check_returncode did not throw");
        } catch (const PopenLike::CalledProcessError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Command returned non-zero exit status 2."));
            QCOMPARE(e.returncode, 2);
            QCOMPARE(e.std_out->read(), QStringLiteral("partial\n"));
        }
    }

    void killed_by_a_signal() {
        // The shell kills itself, so "after" never runs; wait reports a signal death as the
        // negated signal number, 9 giving -9.
        auto p = run_sh(QStringLiteral("echo before; kill -9 $$; echo after"));
        QCOMPARE(p->wait(), -9);
        QCOMPARE(p->std_out.read(), QStringLiteral("before\n"));
        QVERIFY_THROWS_EXCEPTION(PopenLike::CalledProcessError, p->check_returncode());
    }

    // Negative return codes name the signal, with SIGKILL and SIGTERM spelled out and others given
    // by number; positive ones give the exit status.
    void error_texts_data() {
        QTest::addColumn<int>("returncode");
        QTest::addColumn<QString>("text");
        QTest::newRow("signal 9") << -9 << QStringLiteral("Command died with SIGKILL (9).");
        QTest::newRow("signal 15") << -15 << QStringLiteral("Command died with SIGTERM (15).");
        QTest::newRow("unknown signal") << -99 << QStringLiteral("Command died with unknown signal 99.");
        QTest::newRow("status 2") << 2 << QStringLiteral("Command returned non-zero exit status 2.");
        QTest::newRow("status 255") << 255 << QStringLiteral("Command returned non-zero exit status 255.");
    }
    void error_texts() {
        QFETCH(int, returncode);
        QFETCH(QString, text);
        // Built with null streams, since only the message text is compared.
        const PopenLike::CalledProcessError e(returncode, nullptr, nullptr);
        QCOMPARE(QString::fromUtf8(e.what()), text);
    }

    void megabytes_on_both_streams_before_wait() {
        // Far more than any pipe holds: a tool whose output nobody drained
        // would block, and wait() would never return.
        auto p = run_sh(QStringLiteral("i=0; while [ $i -lt 4 ]; do head -c 1000000 /dev/zero | tr '\\0' o; "
                                       "head -c 1000000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"));
        QCOMPARE(p->wait(), 0);
        const QString out = p->std_out.read();
        const QString err = p->std_err.read();
        QCOMPARE(out.size(), 4000000);
        QCOMPARE(err.size(), 4000000);
        QCOMPARE(out.count(QLatin1Char('o')), 4000000);
        QCOMPARE(err.count(QLatin1Char('e')), 4000000);
    }

    void missing_tool_fails_with_status_and_log_line() {
        CapturedLog log({"src.firmware.tool_runner"});
        // A path that cannot be started does not throw from run_cli: the handle reports status 1,
        // yields no output and logs an ERROR naming the tool.
        auto p = run_cli({QStringLiteral("/nonexistent/kiv-no-such-tool"), QStringLiteral("--help")});
        QCOMPARE(p->wait(), 1);
        QCOMPARE(p->std_out.readline(), QString());
        QVERIFY2(log.has(QStringLiteral("ERROR"), QStringLiteral("Exception in CLI"), true), qPrintable(log.text()));
        QVERIFY(log.text().contains(QStringLiteral("kiv-no-such-tool")));

        // An empty argument list gives the same status 1.
        auto empty = run_cli({});
        QCOMPARE(empty->wait(), 1);
    }

    void destroying_a_running_handle_ends_the_tool() {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("still-running"));
        // The tool touches the marker only after 30 seconds, so the marker's absence right after
        // reset shows the tool was ended rather than left running.
        auto p = run_sh(QStringLiteral("echo started; sleep 30; touch '%1'").arg(marker));
        QCOMPARE(p->std_out.readline(), QStringLiteral("started\n"));
        p.reset();  // kills the tool and returns without waiting for it
        QVERIFY(!QFile::exists(marker));
    }

    void tools_are_found_through_settings() {
        QTemporaryDir dir;
        const QString fake = dir.filePath(QStringLiteral("esptool"));
        {
            QFile f(fake);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\necho fake\n");
        }
        // Owner-only permissions with the execute bit, so the PATH search can accept the script.
        QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray old_path = qgetenv("PATH");
        const QByteArray old_env = qgetenv("KIV_ESPTOOL");
        // Clears both overriding sources first, so the lookup below can only use PATH.
        qunsetenv("KIV_ESPTOOL");
        set_tool_program(Tool::Esptool, QString());

        // PATH holds only the temporary folder, which contains "esptool" but not "esptool.py".
        qputenv("PATH", dir.path().toLocal8Bit());
        QCOMPARE(tool_program(Tool::Esptool), fake);  // "esptool.py" is absent, "esptool" is found
        {
            CapturedLog log({"src.firmware.tool_settings"});
            // When no candidate name is on PATH, the first candidate is returned as it is and a
            // WARNING lists the names tried.
            QCOMPARE(tool_program(Tool::NvsPartitionGen), QStringLiteral("nvs_partition_gen.py"));
            QVERIFY2(log.has(QStringLiteral("WARNING"), QStringLiteral("None of nvs_partition_gen.py, nvs_partition_gen"), true),
                     qPrintable(log.text()));
        }
        // The environment variable wins over the PATH search, and a program set with
        // set_tool_program wins over both.
        qputenv("KIV_ESPTOOL", "/opt/tools/esptool-from-env");
        QCOMPARE(tool_program(Tool::Esptool), QStringLiteral("/opt/tools/esptool-from-env"));
        set_tool_program(Tool::Esptool, QStringLiteral("/opt/tools/esptool-set"));
        QCOMPARE(tool_program(Tool::Esptool), QStringLiteral("/opt/tools/esptool-set"));

        // Restores the setting, PATH and KIV_ESPTOOL, since they are process-wide and seen by
        // later tests.
        set_tool_program(Tool::Esptool, QString());
        qputenv("PATH", old_path);
        if (old_env.isEmpty()) qunsetenv("KIV_ESPTOOL"); else qputenv("KIV_ESPTOOL", old_env);
    }
};

QTEST_GUILESS_MAIN(TestToolRunner)
#include "test_tool_runner.moc"
