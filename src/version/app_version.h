// The application's version as the build knows it: the release tag the
// sources were built from, or the project's own version when there is none.
// Both programs print it for --version and the window's About shows it.
#pragma once

#include <QString>

namespace kiv {

// For example "1.4.2".
QString application_version();

}  // namespace kiv
