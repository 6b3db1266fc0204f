// Screens for window tests under the offscreen platform: a tall one (the
// primary, where windows open) and a short one of 1024 by 768 beside it, so
// that a test can move a window to a screen shorter than the window. Call
// before the application object is made (a test's static initMain); under
// any other platform (Xvfb for screenshots) nothing changes.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QTemporaryFile>
#include <QSize>

namespace kiv::testsupport {

inline constexpr QSize kTallScreen{1280, 1024};
inline constexpr QSize kShortScreen{1024, 768};

inline void use_offscreen_screens() {
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen") return;
    // Kept until the process ends; the platform reads it when it starts.
    static QTemporaryFile file(QDir::temp().filePath(QStringLiteral("kiv-screens-XXXXXX.json")));
    if (!file.open()) return;
    file.write(QStringLiteral(R"({
  "synchronousWindowSystemEvents": false,
  "windowFrameMargins": true,
  "screens": [
    {"name": "tall", "x": 0, "y": 0, "width": %1, "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "short", "x": %1, "y": 0, "width": %3, "height": %4, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
  ]
})")
                   .arg(kTallScreen.width())
                   .arg(kTallScreen.height())
                   .arg(kShortScreen.width())
                   .arg(kShortScreen.height())
                   .toUtf8());
    file.flush();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + file.fileName().toLocal8Bit());
}

}  // namespace kiv::testsupport
