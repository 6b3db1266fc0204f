// Moving the application bundle into the Applications folder on macOS. The path
// logic takes the folders and the side effects as input, so that it runs the
// same way on any system against a folder tree of our choosing.
#pragma once

#include <functional>
#include <optional>

#include <QString>

namespace kiv {

// The enclosing ".app" folder of a path: the path itself when it ends with
// ".app", else the nearest parent that does; empty when "/" is reached first.
std::optional<QString> find_app_bundle(const QString &path);

// Only this product's bundles are moved: the name, lower-cased, holds "kiv".
bool is_product_bundle_name(const QString &bundle_name);

// Moves a folder tree: a rename when possible, else (another volume) a copy of
// the whole tree with symbolic links kept as links, then the source removed.
// Empty on success, else the failure's text.
QString move_folder_tree(const QString &source, const QString &target);
QString copy_folder_tree_then_remove(const QString &source, const QString &target);

enum class RelocationOutcome {
    NotABundle,             // no ".app" folder around the executable
    NotEligible,            // a development run, or not this product's bundle
    AlreadyInApplications,  // runs from the Applications folder already
    Moved,                  // moved, launched, shut down and ended
    Failed,                 // a step failed; the dialog was shown
};

struct RelocationActions {
    std::function<bool(const QString &target)> launch;  // start the moved copy; false on failure
    std::function<void()> shutdown;                     // shut the application model down
    std::function<void()> exit_process;                 // end the process (does not return in the application)
    std::function<void()> show_dialog;                  // the "move it by hand" warning
};

// The relocation steps for an executable in executable_dir. applications_dir is
// "/Applications" in the application.
RelocationOutcome relocate_app_bundle(const QString &executable_dir, const QString &applications_dir,
                                      bool development_run, const RelocationActions &actions);

}  // namespace kiv
