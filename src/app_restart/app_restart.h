// The executable swap: writes the update helper, shuts the application down,
// starts the helper as a process of its own and ends this process.
#pragma once

#include <functional>

#include <QString>

namespace kiv {

// Replaces the running application with the one at executable_file_path.
// shutdown_app_model stops the application model (device connection and
// client thread). On success the process ends here with status 0; throws
// std::runtime_error when the helper cannot be written or made runnable
// (nothing has been shut down then), and lets a failing shutdown's error out.
[[noreturn]] void switch_to_new_executable(const QString &executable_file_path,
                                           const std::function<void()> &shutdown_app_model,
                                           const QString &log_file_path);

}  // namespace kiv
