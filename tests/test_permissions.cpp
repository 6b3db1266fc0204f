// Serial access rights: whether the user can open a node (owner, group and
// others alike), the pkexec request (run through a recording runner here, or
// a recording pkexec for kiv-book) asked only for a port of the reader that
// the user cannot open and at most once per run, and the udev rule it installs.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/fake_device_tree.h"
#include "src/logging_config/logging_config.h"
#include "src/permissions/serial_permissions.h"
#include "src/serial/ports.h"
#include "tests/support/client_harness.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// The unprivileged user the checks run as (root may open every node).
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

void become_user() {
    ::setgroups(0, nullptr);
    if (::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(99);
}

// serial_access() of `path` as the unprivileged user, in a child process.
int access_as_user(const QString &path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        become_user();
        ::_exit(int(serial_access(path)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_node(const QString &path, int mode, uid_t owner, gid_t group) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.close();
    const QByteArray p = QFile::encodeName(path);
    return ::chown(p.constData(), owner, group) == 0 && ::chmod(p.constData(), mode_t(mode)) == 0;
}

}  // namespace

class TestPermissions : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    LogCapture log_;
    int runs_ = 0;

    QString log_text() const { return log_.text(); }

    // Runs pkexec's argument vector as root would, with the rule file put
    // into the test's folder instead of the system's and a udevadm that
    // records its arguments and fails at the step named by `failing_udevadm`
    // ("control", "trigger" or none). Returns the exit status.
    int run_as_root_would(const QStringList &arguments, const QString &rules_path, const QString &failing_udevadm = {}) {
        QStringList args = arguments;
        const QString system_line = QStringLiteral("rules=/etc/udev/rules.d/99-serialports.rules\n");
        if (args.size() < 3 || args[2].count(system_line) != 1) return -100;
        args[2].replace(system_line, QStringLiteral("rules=") + rules_path + QLatin1Char('\n'));
        const QString bin = dir_.filePath(QStringLiteral("udevadm-bin"));
        QDir().mkpath(bin);
        QFile udevadm(bin + QStringLiteral("/udevadm"));
        if (!udevadm.open(QIODevice::WriteOnly)) return -101;
        udevadm.write("#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(bin) + "/calls'\n" +
                      (failing_udevadm.isEmpty() ? QByteArray()
                                                 : "[ \"$1\" = " + failing_udevadm.toUtf8() + " ] && exit 1\n") +
                      "exit 0\n");
        udevadm.close();
        udevadm.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::remove(bin + QStringLiteral("/calls"));
        QProcess sh;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        sh.setProcessEnvironment(env);
        sh.start(args.takeFirst(), args);
        if (!sh.waitForFinished(10000)) return -102;
        return sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : -103;
    }
    QString udevadm_calls() const {
        QFile calls(dir_.filePath(QStringLiteral("udevadm-bin/calls")));
        return calls.open(QIODevice::ReadOnly) ? QString::fromUtf8(calls.readAll()) : QString();
    }
    // The arguments that name something that exists and that the ordinary
    // user could change or replace (the file, or a folder above it, writable
    // by them and not sticky), each checked as that user.
    static QStringList changeable_by_user(const QStringList &arguments) {
        QStringList found;
        for (const QString &argument : arguments) {
            if (!QFileInfo::exists(argument)) continue;
            const pid_t pid = ::fork();
            if (pid == 0) {
                become_user();
                const QByteArray path = QFile::encodeName(argument);
                if (::access(path.constData(), W_OK) == 0) ::_exit(1);
                for (QDir up = QFileInfo(argument).absoluteDir();; ) {
                    struct stat st {};
                    const QByteArray folder = QFile::encodeName(up.absolutePath());
                    if (::stat(folder.constData(), &st) == 0 && !(st.st_mode & S_ISVTX) &&
                        ::access(folder.constData(), W_OK) == 0)
                        ::_exit(1);
                    if (up.isRoot()) break;
                    up.cdUp();
                }
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) found << argument;
        }
        return found;
    }
    static QByteArray packaged_rules() {
        QFile packaged(QFINDTESTDATA("../packaging/linux/70-kiv-reader.rules"));
        return packaged.open(QIODevice::ReadOnly) ? packaged.readAll() : QByteArray();
    }

    // A folder every user may enter and write in.
    QString open_folder(const QString &name) {
        const QString path = dir_.filePath(name);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), 0777);
        return path;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    }
    void init() { forget_serial_permission_request(); }
    void cleanup() {
        set_command_runner({});
        forget_serial_permission_request();
    }

    // The user's own rights decide: owner bits for the owner, group bits for
    // a member of the node's group, others bits for everyone else.
    void node_access_decides_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("owned_by_user");
        QTest::addColumn<bool>("group_of_user");
        QTest::addColumn<bool>("granted");
        QTest::newRow("666, someone else's") << 0666 << false << false << true;
        QTest::newRow("660, the user's group") << 0660 << false << true << true;
        QTest::newRow("600, the user's own") << 0600 << true << false << true;
        QTest::newRow("660, another group") << 0660 << false << false << false;
        QTest::newRow("606, someone else's") << 0606 << false << false << true;
        QTest::newRow("664, read only for others") << 0664 << false << false << false;
        QTest::newRow("640, read only for the group") << 0640 << false << true << false;
        QTest::newRow("066, the user's own") << 0066 << true << true << false;
    }
    void node_access_decides() {
        if (::geteuid() != 0) QSKIP("needs root to give nodes to another user");
        QFETCH(int, mode);
        QFETCH(bool, owned_by_user);
        QFETCH(bool, group_of_user);
        QFETCH(bool, granted);
        const QString path = dir_.filePath(QStringLiteral("ttyACM%1").arg(QTest::currentDataTag()).remove(' '));
        QVERIFY(make_node(path, mode, owned_by_user ? kUser : 0, group_of_user ? kGroup : 0));
        QCOMPARE(access_as_user(path), int(granted ? SerialAccess::Granted : SerialAccess::Denied));
        QVERIFY(log_text().contains(
            QStringLiteral("INFO - Permissions for %1 are %2").arg(path).arg(mode, 3, 8, QLatin1Char('0'))));
    }

    void missing_node_is_missing() {
        const QString path = dir_.filePath(QStringLiteral("ttyACM99"));
        QCOMPARE(serial_access(path), SerialAccess::Missing);
        QVERIFY(!check_device_permissions(path));
        QVERIFY(log_text().contains(QStringLiteral("ERROR - The device %1 does not exist.").arg(path)));
    }

    // The install runs pkexec, by its fixed path, with a fixed argument
    // vector and says in one line how it went, for every way it can end.
    void install_runs_fixed_command_through_pkexec_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logged");
        const QString failed = QStringLiteral("ERROR - Failed to write and reload udev rule");
        QTest::newRow("granted") << 0 << "INFO - udev rule written and reloaded successfully.";
        QTest::newRow("refused") << 126 << failed + ". The operation was cancelled or pkexec failed.";
        QTest::newRow("no authorisation") << 127 << failed + ". The operation was cancelled or pkexec failed.";
        QTest::newRow("pkexec crashed") << -1 << failed + ". The operation was cancelled or pkexec failed.";
        QTest::newRow("pkexec missing") << -2 << failed + ": pkexec is not installed.";
        QTest::newRow("rule not written")
            << 10 << failed + ": could not write /etc/udev/rules.d/99-serialports.rules.";
        QTest::newRow("rules not reloaded") << 11 << failed + ": udevadm could not reload the rules.";
        QTest::newRow("rules not applied") << 12 << failed + ": udevadm could not apply the rules.";
    }
    void install_runs_fixed_command_through_pkexec() {
        QFETCH(int, status);
        QFETCH(QString, logged);
        QStringList programs;
        QStringList arguments;
        set_command_runner([&](const QString &prog, const QStringList &args) {
            programs << prog;
            arguments = args;
            return status;
        });
        const QString before = log_text();
        const QStringList temporary_before = QDir(QDir::tempPath()).entryList(QDir::Files);
        QCOMPARE(linux_configure_serialports_udev(), status == 0);
        // Never whatever "pkexec" the PATH finds first.
        QCOMPARE(programs, QStringList{QStringLiteral("/usr/bin/pkexec")});
        // /bin/sh on a script given as text, the rule's text as its one
        // argument: nothing root runs or reads lies in a file the user owns.
        QCOMPARE(arguments.size(), 5);
        QCOMPARE(arguments[0], QStringLiteral("/bin/sh"));
        QCOMPARE(arguments[1], QStringLiteral("-c"));
        QCOMPARE(arguments[3], QStringLiteral("sh"));
        QCOMPARE(arguments[4].toUtf8(), packaged_rules());
        QCOMPARE(changeable_by_user(arguments), QStringList());
        QCOMPARE(QDir(QDir::tempPath()).entryList(QDir::Files), temporary_before);
        const QString said = log_text().mid(before.size());
        QVERIFY2(said.contains(logged), qPrintable(said));
        QCOMPARE(said.count(QStringLiteral("udev rule")), 1);  // told once
    }

    // Rights are asked for only where the rule would open a port: a port of
    // the reader (303A:4002, or 303A:1001 while it is being programmed) that
    // the user cannot open, and then once per run. Another device's port that
    // is closed to the user makes no pkexec run, named or not. Run as the
    // unprivileged user over a device tree made here.
    void asks_only_for_the_readers_ports_data() {
        QTest::addColumn<QStringList>("ports");  // "<tty> <vid:pid> <mode>"
        QTest::addColumn<QString>("named");       // the port the caller names; empty: none
        QTest::addColumn<int>("requests");
        QTest::newRow("another device, closed") << QStringList{"ttyUSB0 0403:6001 600"} << "" << 0;
        QTest::newRow("another device named, beside a closed reader")
            << QStringList{"ttyUSB0 0403:6001 600", "ttyACM0 303a:4002 600"} << "ttyUSB0" << 0;
        QTest::newRow("reader, closed") << QStringList{"ttyUSB0 0403:6001 600", "ttyACM0 303a:4002 600"} << "" << 1;
        QTest::newRow("reader named, closed") << QStringList{"ttyACM0 303a:4002 600"} << "ttyACM0" << 1;
        QTest::newRow("programming port, closed") << QStringList{"ttyACM3 303a:1001 600"} << "" << 1;
        QTest::newRow("reader, open to the user") << QStringList{"ttyACM0 303a:4002 666"} << "" << 0;
    }
    void asks_only_for_the_readers_ports() {
        if (::geteuid() != 0) QSKIP("needs root to make ports the unprivileged user cannot open");
        QFETCH(QStringList, ports);
        QFETCH(QString, named);
        QFETCH(int, requests);
        bench::FakeDeviceTree tree;
        QVERIFY(tree.valid());
        int usb_device = 1;
        for (const QString &port : ports) {
            const QStringList parts = port.split(QLatin1Char(' '));
            bench::FakeUsbPort usb;
            usb.usb_device = QStringLiteral("1-%1").arg(usb_device++);
            usb.vid = quint16(parts[1].section(QLatin1Char(':'), 0, 0).toUInt(nullptr, 16));
            usb.pid = quint16(parts[1].section(QLatin1Char(':'), 1, 1).toUInt(nullptr, 16));
            usb.converter = parts[0].startsWith(QLatin1String("ttyUSB"));
            QVERIFY(tree.plug(parts[0], usb));
            QVERIFY(make_node(tree.folders().dev + QLatin1Char('/') + parts[0], parts[2].toInt(nullptr, 8), 0, 0));
        }
        // The tree is the system's for the user too.
        QDirIterator it(QFileInfo(tree.folders().dev).path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        ::chmod(QFile::encodeName(QFileInfo(tree.folders().dev).path()).constData(), 0755);
        while (it.hasNext()) ::chmod(QFile::encodeName(it.next()).constData(), 0755);

        // The user's process says, through a pipe, which programs it ran and
        // what two requests answered.
        int report[2];
        QCOMPARE(::pipe(report), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            become_user();
            set_serial_device_folders(tree.folders());
            QStringList programs;
            set_command_runner([&](const QString &program, const QStringList &) {
                programs << program;
                return 126;
            });
            const QString port = named.isEmpty() ? QString() : tree.folders().dev + QLatin1Char('/') + named;
            const bool first = request_serial_permissions(port);
            const bool second = request_serial_permissions(port);
            const QByteArray said = QStringLiteral("%1 %2 %3").arg(int(first)).arg(int(second)).arg(programs.join(',')).toUtf8();
            (void)!::write(report[1], said.constData(), size_t(said.size()));
            ::_exit(0);
        }
        ::close(report[1]);
        QByteArray said;
        char buffer[512];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, qsizetype(n));
        ::close(report[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(said, requests ? QByteArray("1 0 /usr/bin/pkexec") : QByteArray("0 0 "));
    }

    // What root runs writes the packaged rule file, byte for byte, in place of
    // an older one (never half of it), then reloads and re-applies the rules;
    // a step that fails ends it with that step's status.
    void fixed_command_installs_the_packaged_rule_file() {
        QVERIFY(!packaged_rules().isEmpty());
        const QString rules = dir_.filePath(QStringLiteral("rules.d/99-serialports.rules"));
        QVERIFY(QDir().mkpath(QFileInfo(rules).path()));
        {
            QFile old(rules);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(5000, 'o') + "\n");  // an older, longer rule file
        }
        const QStringList command = udev_install_command();
        QCOMPARE(run_as_root_would(command, rules), 0);
        QFile written(rules);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), packaged_rules());
        QCOMPARE(written.permissions() & (QFile::WriteGroup | QFile::WriteOther), QFileDevice::Permissions());
        QVERIFY(written.permissions() & QFile::ReadOther);  // udev runs as root, but the rules are for all to read
        QCOMPARE(QDir(QFileInfo(rules).path()).entryList(QDir::Files), QStringList{QStringLiteral("99-serialports.rules")});
        QCOMPARE(udevadm_calls(), QStringLiteral("control --reload-rules\ntrigger --subsystem-match=tty\n"));

        QCOMPARE(run_as_root_would(command, dir_.filePath(QStringLiteral("no-such-folder/99-serialports.rules"))), 10);
        QCOMPARE(udevadm_calls(), QString());
        QCOMPARE(run_as_root_would(command, rules, QStringLiteral("control")), 11);
        QCOMPARE(udevadm_calls(), QStringLiteral("control --reload-rules\n"));
        QCOMPARE(run_as_root_would(command, rules, QStringLiteral("trigger")), 12);
    }

    // The rule gives the reader's own ports (303a:4002, 303a:1001) to the
    // desktop user, and nothing else to anyone: no mode, group or owner
    // change, only the seat's ACL, and the uaccess builtin runs from the rule
    // itself (a 99- file comes after the seat rules that act on the tag).
    void rule_grants_only_the_readers_ports() {
        const QStringList lines = udev_rules_content().split(QLatin1Char('\n'));
        QSet<QString> products;
        for (QString line : lines) {
            line = line.trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
            QVERIFY2(!line.contains(QLatin1String("MODE")) && !line.contains(QLatin1String("GROUP")) &&
                         !line.contains(QLatin1String("OWNER")),
                     qPrintable(line));
            if (!line.contains(QLatin1String("TAG+="))) continue;
            QVERIFY2(line.contains(QLatin1String("SUBSYSTEM==\"tty\"")), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("ATTRS{idVendor}==\"303a\"")), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("TAG+=\"uaccess\"")), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("RUN{builtin}+=\"uaccess\"")), qPrintable(line));
            const auto m = QRegularExpression(QStringLiteral("ATTRS\\{idProduct\\}==\"([0-9a-f]{4})\"")).match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            products << m.captured(1);
        }
        QCOMPARE(products, (QSet<QString>{QStringLiteral("4002"), QStringLiteral("1001")}));
        const QString udevadm = QStandardPaths::findExecutable(QStringLiteral("udevadm"));
        if (udevadm.isEmpty()) QSKIP("udevadm is not installed");
        QProcess verify;
        verify.start(udevadm, {QStringLiteral("verify"), QFINDTESTDATA("../packaging/linux/70-kiv-reader.rules")});
        QVERIFY(verify.waitForFinished(10000));
        const QString out = QString::fromUtf8(verify.readAllStandardOutput() + verify.readAllStandardError());
        if (out.contains(QLatin1String("Unknown command")) || out.contains(QLatin1String("unknown command")))
            QSKIP("this udevadm has no verify command");
        QVERIFY2(verify.exitCode() == 0, qPrintable(out));
    }

    // kiv-book run by an unprivileged user on a port that is no reader's (a
    // pseudo-terminal), with a pkexec on the PATH that only records its
    // calls: no request whether the port is missing, open to the user's
    // group, or closed to the user; nothing found on the PATH is run.
    void kiv_book_never_asks_for_another_port_data() {
        QTest::addColumn<QString>("port");  // "missing", or the pty's mode and group
        QTest::addColumn<bool>("connects");
        QTest::newRow("missing port") << "missing" << false;
        QTest::newRow("660 for the user's group") << "660 user" << true;
        QTest::newRow("600 for root alone") << "600 root" << false;
    }
    void kiv_book_never_asks_for_another_port() {
        if (::geteuid() != 0) QSKIP("needs root to run kiv-book as another user");
        QFETCH(QString, port);
        QFETCH(bool, connects);

        ++runs_;
        const QString fake_bin = open_folder(QStringLiteral("bin-%1").arg(runs_));
        const QString home = open_folder(QStringLiteral("home-%1").arg(runs_));
        const QString calls = home + QStringLiteral("/pkexec-calls");
        {
            QFile fake(fake_bin + QStringLiteral("/pkexec"));
            QVERIFY(fake.open(QIODevice::WriteOnly));
            fake.write("#!/bin/sh\n"
                       "echo \"call $1 $2\" >> '" + QFile::encodeName(calls) + "'\n"
                       "exit 126\n");
            fake.close();
            QVERIFY(fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        }

        SimProcess sim;
        QString device = dir_.filePath(QStringLiteral("absent/ttyACM0"));
        if (port != QLatin1String("missing")) {
            QVERIFY(sim.start());
            device = QFileInfo(sim.link()).symLinkTarget();  // the pty itself: the link's folder is private
            const QStringList mode_and_group = port.split(QLatin1Char(' '));
            const QByteArray node = QFile::encodeName(device);
            QCOMPARE(::chown(node.constData(), 0, mode_and_group[1] == QLatin1String("user") ? kGroup : 0), 0);
            QCOMPARE(::chmod(node.constData(), mode_t(mode_and_group[0].toInt(nullptr, 8))), 0);
        }

        QProcess kiv_book;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("TMPDIR"), home);
        env.insert(QStringLiteral("PATH"), fake_bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        kiv_book.setProcessEnvironment(env);
        kiv_book.setWorkingDirectory(home);
        kiv_book.setChildProcessModifier(become_user);
        // --verbose: the INFO line of the permission check is wanted below.
        kiv_book.start(bin_executable(QStringLiteral("kiv-book")),
                       {QStringLiteral("info"), QStringLiteral("--verbose"), QStringLiteral("--port"), device});
        // kiv-book ends by itself: with the device information, or with one
        // error after its attempt to open the port.
        QString err;
        QElapsedTimer timer;
        timer.start();
        while (kiv_book.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
            kiv_book.waitForReadyRead(200);
            err += QString::fromLocal8Bit(kiv_book.readAllStandardError());
        }
        if (kiv_book.state() != QProcess::NotRunning) {
            kiv_book.kill();
            kiv_book.waitForFinished(10000);
        }
        err += QString::fromLocal8Bit(kiv_book.readAllStandardError());
        const QString out = QString::fromLocal8Bit(kiv_book.readAllStandardOutput());

        if (connects) {
            QCOMPARE(kiv_book.exitCode(), 0);
            QVERIFY2(out.startsWith(QLatin1String("FREE_SPACE: ")), qPrintable(out + err));
        } else {
            QCOMPARE(kiv_book.exitCode(), 1);
            QVERIFY2(err.contains(QLatin1String("Error: ")), qPrintable(err.right(3000)));
        }
        if (port != QLatin1String("missing"))
            QVERIFY2(err.contains(QStringLiteral("Permissions for %1 are %2").arg(device, port.left(3))), qPrintable(err));
        QVERIFY(!QFileInfo::exists(calls));
        QVERIFY2(!err.contains(QLatin1String("udev rule")), qPrintable(err));
        if (port == QLatin1String("600 root"))
            QVERIFY2(err.contains(QLatin1String("No Kiv Reader port lacks serial access; not asking for administrator rights.")),
                     qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(TestPermissions)
#include "test_permissions.moc"
