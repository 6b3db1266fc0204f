// Platform tests shared by the relocation, the update and the executable swap.
#pragma once

namespace kiv {

bool is_platform_mac();
bool is_platform_windows();

// True when the application runs from a build tree (a CMakeCache.txt stands
// beside its bin/ folder) rather than from an installed or packaged tree.
// KIV_DEVELOPMENT_RUN=1 or =0 in the environment decides it instead.
bool is_development_run();

}  // namespace kiv
