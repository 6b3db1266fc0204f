// The platform an update is made for, as a value: the update download and the
// executable swap take it as input, so their logic for every platform can be
// exercised on any machine.
#pragma once

namespace kiv {

enum class TargetPlatform { Linux, Mac, Windows };

// The platform this process runs on (every platform that is neither macOS nor
// Windows counts as Linux).
TargetPlatform current_target_platform();

}  // namespace kiv
