// Code-signature verification of a downloaded application: Authenticode on
// Windows, the codesign tool on macOS. Other platforms have none, and there
// every downloaded application fails the verification.
#pragma once

#include <functional>

#include <QString>

#include "src/app_restart/target_platform.h"

namespace kiv {

// "" when the application at path carries a valid signature, else the reason.
using SignatureVerifier = std::function<QString(const QString &path)>;

// The verification this process can perform for the given platform.
QString verify_code_signature(const QString &path, TargetPlatform platform);

// True when this process can verify signatures of updates made for its own
// platform, that is when an update could ever be installed here.
bool can_verify_code_signatures();

}  // namespace kiv
