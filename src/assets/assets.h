// Resources shipped with the application.
#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

// The folder under which "assets" and "git_release.txt" lie: the resource
// folder beside an installed or built executable (share/kiv-uploader next to
// bin/), else the source tree. KIV_RESOURCE_DIR in the environment overrides it.
QString resource_base();

// Absolute path of a resource, from one relative path or a list of pieces.
QString resource_path(const QString &relative_path);
QString resource_path(const QStringList &pieces);

}  // namespace kiv
