// Moving the application bundle into the Applications folder, run against a
// folder tree in a temporary folder standing in for the disk.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "src/ui/app_window/mac_relocation.h"

using namespace kiv;

namespace {

// Parent folders are created first. The result is true only if the file opened and every byte was
// written.
bool write_file(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    return f.write(content) == content.size();
}

QByteArray read_file(const QString &path) {
    QFile f(path);
    // An unreadable file yields an empty array, so a failed read fails the content comparisons.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A bundle with an executable, a resource and a symbolic link inside.
QString make_bundle(const QString &bundle) {
    write_file(bundle + "/Contents/MacOS/kiv-uploader", "new executable");
    write_file(bundle + "/Contents/Resources/assets/images/kiv-logo.png", "logo");
    // The link target is relative, so it resolves against Contents to Contents/Resources/assets
    // wherever the bundle is moved.
    QFile::link("Resources/assets", bundle + "/Contents/Links");
    // The return value is the executable's folder, which is the path relocate_app_bundle is given.
    return bundle + "/Contents/MacOS";
}

// Records each action as a name in call order, and launch_ok sets what launch reports. The lambdas
// capture this, so the Recorder must outlive the call that uses its actions.
struct Recorder {
    QStringList calls;
    QString launched;
    bool launch_ok = true;
    RelocationActions actions() {
        RelocationActions a;
        a.launch = [this](const QString &target) {
            calls << "launch";
            launched = target;
            return launch_ok;
        };
        a.shutdown = [this] { calls << "shutdown"; };
        a.exit_process = [this] { calls << "exit"; };
        a.show_dialog = [this] { calls << "dialog"; };
        return a;
    }
};

}  // namespace

class TestMacRelocation : public QObject {
    Q_OBJECT
private slots:
    void finds_enclosing_bundle_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("bundle");  // empty: none
        QTest::newRow("inside Contents/MacOS")
            << "/Users/someone/Downloads/Kiv Reader EPUB Uploader.app/Contents/MacOS"
            << "/Users/someone/Downloads/Kiv Reader EPUB Uploader.app";
        QTest::newRow("the bundle itself") << "/Applications/Kiv.app" << "/Applications/Kiv.app";
        QTest::newRow("trailing slash") << "/Applications/Kiv.app/" << "/Applications/Kiv.app";
        // The innermost .app in the path wins, not the outermost.
        QTest::newRow("nearest of nested") << "/x/Outer.app/Contents/Inner.app/Contents/MacOS"
                                           << "/x/Outer.app/Contents/Inner.app";
        QTest::newRow("plain executable folder") << "/usr/local/bin" << QString();
        QTest::newRow("root") << "/" << QString();
    }
    void finds_enclosing_bundle() {
        QFETCH(QString, path);
        QFETCH(QString, bundle);
        // value_or turns "no bundle found" into the empty string used for such rows.
        QCOMPARE(find_app_bundle(path).value_or(QString()), bundle);
    }

    void product_names() {
        QVERIFY(is_product_bundle_name("Kiv Reader EPUB Uploader.app"));
        QVERIFY(is_product_bundle_name("KIV Tools.app"));
        QVERIFY(!is_product_bundle_name("Other Reader.app"));
    }

    // Outcomes that move nothing, by where the bundle lies and what it is.
    void leaves_bundle_alone_data() {
        // Each path is joined onto a temporary folder, and that folder's Applications subfolder
        // acts as the Applications folder.
        QTest::addColumn<QString>("bundle");  // relative to the fake disk
        QTest::addColumn<bool>("development_run");
        // The outcome is kept as an int so the data column needs no metatype for the enum; both
        // sides are compared as ints.
        QTest::addColumn<int>("outcome");
        QTest::newRow("already in Applications") << "Applications/Kiv Reader EPUB Uploader.app" << false
                                                 << int(RelocationOutcome::AlreadyInApplications);
        QTest::newRow("subfolder of Applications")
            << "Applications/Tools/Kiv.app" << false << int(RelocationOutcome::AlreadyInApplications);
        QTest::newRow("not this product") << "Users/someone/Downloads/Other.app" << false
                                          << int(RelocationOutcome::NotEligible);
        // The development flag makes even a product bundle in Downloads ineligible.
        QTest::newRow("development run") << "Users/someone/Downloads/Kiv.app" << true
                                         << int(RelocationOutcome::NotEligible);
        // No .app component appears in Users/someone/bin/Contents/MacOS, so no bundle is found.
        QTest::newRow("no bundle") << "Users/someone/bin" << false << int(RelocationOutcome::NotABundle);
    }
    void leaves_bundle_alone() {
        QFETCH(QString, bundle);
        QFETCH(bool, development_run);
        QFETCH(int, outcome);
        QTemporaryDir disk;
        const QString exe_dir = make_bundle(disk.filePath(bundle));
        Recorder rec;
        QCOMPARE(int(relocate_app_bundle(exe_dir, disk.filePath("Applications"), development_run, rec.actions())),
                 outcome);
        // None of these outcomes may call any action, and the executable must stay where it was.
        QVERIFY(rec.calls.isEmpty());
        QVERIFY(QFile::exists(exe_dir + "/kiv-uploader"));
    }

    // From Downloads: the old copy is replaced, the new one launched, the model
    // shut down and the process ended, in that order.
    void moves_bundle_replacing_old_copy() {
        QTemporaryDir disk;
        const QString name = "Kiv Reader EPUB Uploader.app";
        const QString source = disk.filePath("Users/someone/Downloads/" + name);
        const QString exe_dir = make_bundle(source);
        const QString target = disk.filePath("Applications/" + name);
        // The old copy holds a file the new bundle lacks. Its absence afterwards shows the target
        // is replaced, not merged into.
        QVERIFY(write_file(target + "/Contents/MacOS/old-only-file", "old"));
        Recorder rec;
        QCOMPARE(relocate_app_bundle(exe_dir, disk.filePath("Applications"), false, rec.actions()),
                 RelocationOutcome::Moved);
        // No dialog is shown, and the process is ended only after launch and shutdown.
        QCOMPARE(rec.calls, (QStringList{"launch", "shutdown", "exit"}));
        // launch receives the bundle path in Applications, not the executable inside it.
        QCOMPARE(rec.launched, target);
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(read_file(target + "/Contents/MacOS/kiv-uploader"), QByteArray("new executable"));
        QVERIFY(!QFileInfo::exists(target + "/Contents/MacOS/old-only-file"));
        // The symbolic link survives the move as a link.
        QVERIFY(QFileInfo(target + "/Contents/Links").isSymLink());
    }

    // A failure (here: the Applications folder cannot be written) shows the
    // dialog and leaves the application where it is.
    void failed_move_shows_dialog() {
        QTemporaryDir disk;
        const QString exe_dir = make_bundle(disk.filePath("Users/someone/Kiv.app"));
        Recorder rec;
        // A plain file where the Applications folder should be.
        QVERIFY(write_file(disk.filePath("Applications"), "not a folder"));
        QCOMPARE(relocate_app_bundle(exe_dir, disk.filePath("Applications"), false, rec.actions()),
                 RelocationOutcome::Failed);
        // Only the dialog runs: nothing is launched, shut down or exited.
        QCOMPARE(rec.calls, QStringList{"dialog"});
        QVERIFY(QFile::exists(exe_dir + "/kiv-uploader"));
    }

    // A launch that fails after the move: the dialog, and the moved copy stays.
    void failed_launch_shows_dialog() {
        QTemporaryDir disk;
        const QString exe_dir = make_bundle(disk.filePath("Users/someone/Kiv.app"));
        // The Applications folder exists here, so the move itself succeeds and only the launch
        // fails.
        QVERIFY(QDir().mkpath(disk.filePath("Applications")));
        Recorder rec;
        rec.launch_ok = false;
        QCOMPARE(relocate_app_bundle(exe_dir, disk.filePath("Applications"), false, rec.actions()),
                 RelocationOutcome::Failed);
        // A false result from launch leads straight to the dialog, with no shutdown or exit.
        QCOMPARE(rec.calls, (QStringList{"launch", "dialog"}));
        // The moved copy is not rolled back after the failed launch.
        QVERIFY(QFile::exists(disk.filePath("Applications/Kiv.app/Contents/MacOS/kiv-uploader")));
    }

    // The copy used across volumes keeps links as links and removes the source.
    void copy_keeps_links() {
        QTemporaryDir disk;
        const QString source = disk.filePath("src/Kiv.app");
        make_bundle(source);
        const QString target = disk.filePath("dst/Kiv.app");
        QVERIFY(QDir().mkpath(disk.filePath("dst")));
        // An empty string is the expected result when the copy and removal succeed.
        QCOMPARE(copy_folder_tree_then_remove(source, target), QString());
        QVERIFY(!QFileInfo::exists(source));
        QVERIFY(QFileInfo(target + "/Contents/Links").isSymLink());
        // The copied link resolves inside the target's own tree, so the relative link is kept
        // rather than pointing back at the removed source.
        QCOMPARE(QFileInfo(target + "/Contents/Links").symLinkTarget(),
                 QFileInfo(target + "/Contents/Resources/assets").absoluteFilePath());
        // Regular file contents are copied byte for byte.
        QCOMPARE(read_file(target + "/Contents/Resources/assets/images/kiv-logo.png"), QByteArray("logo"));
    }
};

QTEST_MAIN(TestMacRelocation)
#include "test_mac_relocation.moc"
