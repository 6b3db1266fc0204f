/*
 * Yields the build-defined KIV_VERSION; a build without it stops compiling.
 */
#include "src/version/app_version.h"

#ifndef KIV_VERSION
#error "KIV_VERSION is defined by the build"
#endif

namespace kiv {

QString application_version() {
    return QStringLiteral(KIV_VERSION);
}

}  // namespace kiv
