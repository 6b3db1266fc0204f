/*
 * Maps the build's platform checks onto TargetPlatform, testing macOS before Windows and
 * defaulting to Linux.
 */
#include "src/app_restart/target_platform.h"

#include "src/base/platform.h"

namespace kiv {

TargetPlatform current_target_platform() {
    if (is_platform_mac()) return TargetPlatform::Mac;
    if (is_platform_windows()) return TargetPlatform::Windows;
    return TargetPlatform::Linux;
}

}  // namespace kiv
