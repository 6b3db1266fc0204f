// Serial access rights: the device node mode check and the pkexec request that
// installs the udev rule (run through a recording runner, never for real).
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "src/logging_config/logging_config.h"
#include "src/permissions/serial_permissions.h"
#include "tests/support/client_harness.h"

using namespace kiv;
using namespace kiv::testsupport;

class TestPermissions : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    LogCapture log_;

    QString log_text() const { return log_.text(); }

private slots:
    void cleanup() { set_command_runner({}); }

    void node_mode_decides_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("666") << 0666 << true;
        QTest::newRow("660 (group members too are refused)") << 0660 << false;
        QTest::newRow("606") << 0606 << true;
        QTest::newRow("664") << 0664 << false;
        QTest::newRow("662") << 0662 << false;
    }

    void node_mode_decides() {
        QFETCH(int, mode);
        QFETCH(bool, allowed);
        const QString path = dir_.filePath(QStringLiteral("ttyACM%1").arg(mode, 0, 8));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QCOMPARE(::chmod(path.toLocal8Bit().constData(), static_cast<mode_t>(mode)), 0);
        QCOMPARE(check_device_permissions(path), allowed);
        QVERIFY(log_text().contains(QStringLiteral("INFO - Permissions for %1 are %2").arg(path).arg(mode, 3, 8,
                                                                                          QLatin1Char('0'))));
    }

    void missing_node_fails_with_error_line() {
        const QString path = dir_.filePath(QStringLiteral("ttyACM99"));
        QVERIFY(!check_device_permissions(path));
        QVERIFY(log_text().contains(QStringLiteral("ERROR - The device %1 does not exist.").arg(path)));
    }

    void request_runs_script_through_pkexec_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logged");
        QTest::newRow("granted") << 0 << "INFO - udev rule written and reloaded successfully.";
        QTest::newRow("refused")
            << 126 << "ERROR - Failed to write and reload udev rule. The operation was cancelled or pkexec failed.";
        QTest::newRow("pkexec missing")
            << -1 << "ERROR - Failed to write and reload udev rule. The operation was cancelled or pkexec failed.";
    }

    void request_runs_script_through_pkexec() {
        QFETCH(int, status);
        QFETCH(QString, logged);
        QString program, script_path, script;
        QStringList arguments;
        set_command_runner([&](const QString &prog, const QStringList &args) {
            program = prog;
            arguments = args;
            if (!args.isEmpty()) {
                script_path = args.last();
                QFile f(script_path);
                if (f.open(QIODevice::ReadOnly)) script = QString::fromUtf8(f.readAll());
            }
            return status;
        });
        const QString before = log_text();
        request_serial_permissions();
        QCOMPARE(program, QStringLiteral("pkexec"));
        QCOMPARE(arguments.size(), 2);
        QCOMPARE(arguments[0], QStringLiteral("sh"));
        QCOMPARE(script, udev_configure_script());
        QVERIFY(!QFile::exists(script_path));  // the temporary script is removed
        QVERIFY(log_text().mid(before.size()).contains(logged));
    }

    void script_writes_exact_rule_file() {
        QCOMPARE(udev_rules_content(), QStringLiteral("KERNEL==\"ttyUSB[0-9]*\", MODE=\"0666\"\n"
                                                      "KERNEL==\"ttyACM[0-9]*\", MODE=\"0666\"\n"));
        QString script = udev_configure_script();
        // Commands in order: rule file, reload, trigger.
        const qsizetype write_at = script.indexOf(QLatin1String(kUdevRulePath));
        const qsizetype reload_at = script.indexOf(QStringLiteral("udevadm control --reload-rules"));
        const qsizetype trigger_at = script.indexOf(QStringLiteral("udevadm trigger"));
        QVERIFY(write_at >= 0 && write_at < reload_at && reload_at < trigger_at);

        // Run it aimed at a scratch file, with udevadm replaced by a no-op, and
        // over an earlier content that must be replaced.
        const QString target = dir_.filePath(QStringLiteral("99-serialports.rules"));
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content that is much longer than the new rules, line one\nline two\nline three\n");
        old.close();
        script.replace(QLatin1String(kUdevRulePath), target);
        script.replace(QStringLiteral("udevadm"), QStringLiteral("true"));
        QProcess sh;
        sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), script});
        QVERIFY(sh.waitForFinished(10000));
        QCOMPARE(sh.exitCode(), 0);
        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written.readAll()), udev_rules_content());
    }
};

QTEST_GUILESS_MAIN(TestPermissions)
#include "test_permissions.moc"
