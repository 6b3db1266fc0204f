/*
 * Locates the .app bundle around the running executable and, when it is eligible, moves it into
 * the Applications folder, starts the moved copy and ends this process. relocate_app_bundle takes
 * the steps in order and stops at the first failure; side effects arrive through
 * RelocationActions, and file-system errors come back as text, never as exceptions.
 */
#include "src/ui/app_window/mac_relocation.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFileInfo>

#include "src/logging_config/logging_config.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {
auto log() {
    static auto logger = get_logger("src.ui.app_window.mac_relocation");
    return logger;
}

fs::path to_fs(const QString &path) { return fs::path(path.toStdString()); }

QString error_text(const std::error_code &ec) { return QString::fromStdString(ec.message()); }

// Removes what lies at path, following no links; true when nothing is left.
QString remove_tree(const fs::path &path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return QStringLiteral("Could not remove %1: %2").arg(QString::fromStdString(path.string()), error_text(ec));
    return {};
}

bool exists_no_follow(const fs::path &path) {
    std::error_code ec;
    // symlink_status looks at a link itself, so a link left at the target counts as present even
    // when what it points to is gone; an error reading the status gives false.
    return fs::exists(fs::symlink_status(path, ec));
}
}  // namespace

std::optional<QString> find_app_bundle(const QString &start) {
    QString path = QDir::cleanPath(start);
    // Example: /A/Kiv.app/Contents/MacOS climbs to /A/Kiv.app/Contents, then /A/Kiv.app, which
    // ends the loop; a relative path stops at "." and a path with no .app folder stops at "/".
    while (!path.endsWith(QLatin1String(".app"))) {
        const QString parent = QFileInfo(path).path();
        if (parent == QLatin1String("/") || parent == path || parent.isEmpty() || parent == QLatin1String(".")) {
            return std::nullopt;
        }
        path = parent;
    }
    return path;
}

bool is_product_bundle_name(const QString &bundle_name) {
    return bundle_name.toLower().contains(QLatin1String("kiv"));
}

QString copy_folder_tree_then_remove(const QString &source, const QString &target) {
    std::error_code ec;
    fs::copy(to_fs(source), to_fs(target), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return QStringLiteral("Could not copy %1 to %2: %3").arg(source, target, error_text(ec));
    // The source is removed only after the whole copy succeeded; if the removal fails, the copy
    // stays at the target and the removal's text is returned.
    return remove_tree(to_fs(source));
}

QString move_folder_tree(const QString &source, const QString &target) {
    std::error_code ec;
    fs::rename(to_fs(source), to_fs(target), ec);
    if (!ec) return {};
    // A rename cannot cross volumes; only that error falls back to copying, and any other is
    // reported as it is.
    if (ec == std::errc::cross_device_link) return copy_folder_tree_then_remove(source, target);
    return QStringLiteral("Could not move %1 to %2: %3").arg(source, target, error_text(ec));
}

RelocationOutcome relocate_app_bundle(const QString &executable_dir, const QString &applications_dir,
                                      bool development_run, const RelocationActions &actions) {
    log()->info("Checking app path, current path: {}", executable_dir.toStdString());
    const auto bundle = find_app_bundle(executable_dir);
    if (!bundle) {
        log()->error("Not an .app bundle");
        return RelocationOutcome::NotABundle;
    }
    const QString app_name = QFileInfo(*bundle).fileName();
    log()->info("Checking app path, app name: {}", app_name.toStdString());
    if (development_run || !is_product_bundle_name(app_name)) return RelocationOutcome::NotEligible;

    log()->info("Moving to {}, current path: {}", applications_dir.toStdString(), bundle->toStdString());
    if (bundle->startsWith(applications_dir)) return RelocationOutcome::AlreadyInApplications;

    const QString target = applications_dir + QLatin1Char('/') + app_name;
    QString failure;
    log()->info("Moving to {}", target.toStdString());
    if (exists_no_follow(to_fs(target))) {
        log()->info("Removing existing app at {}", target.toStdString());
        // Removing an existing target first leaves the rename or the copy a free place to write
        // to.
        failure = remove_tree(to_fs(target));
    }
    if (failure.isEmpty()) failure = move_folder_tree(*bundle, target);
    if (failure.isEmpty()) {
        log()->info("Moved to {}", target.toStdString());
        log()->info("Launching new app: {}", target.toStdString());
        if (!actions.launch(target)) failure = QStringLiteral("Could not launch %1").arg(target);
    }
    if (!failure.isEmpty()) {
        log()->error("Failed to move application: {}", failure.toStdString());
        if (actions.show_dialog) actions.show_dialog();
        return RelocationOutcome::Failed;
    }
    log()->info("Shutting down");
    // Shutdown runs before exit_process, which in the application does not return, so the model is
    // stopped while the process still runs.
    if (actions.shutdown) actions.shutdown();
    if (actions.exit_process) actions.exit_process();
    return RelocationOutcome::Moved;
}

}  // namespace kiv
