// The update check: one question to the update service, on the update-check
// thread, answered by exactly one of update_available or no_update.
#pragma once

#include <QObject>
#include <QString>

#include "src/app_restart/target_platform.h"
#include "src/version/update_settings.h"

namespace kiv {

class UpdateCheckWorker : public QObject {
    Q_OBJECT
public:
    // The platform chooses the service's entry ("mac_arm" on macOS, "windows"
    // everywhere else).
    explicit UpdateCheckWorker(TargetPlatform platform = current_target_platform(),
                               int time_limit_ms = kDefaultNetworkTimeLimitMs, QObject *parent = nullptr);

    const QString desktop_app_device;

    // The release file's version as three dotted digit runs ("1.4" gives
    // "1.4.0"), "0.0.0" when none can be formed.
    static QString get_local_version();

    // HEAD probe of a download address: true for status 200 with the
    // Content-Type "application/zip". Not used by the check.
    bool _verify_url(const QString &url);

public slots:
    void run();

signals:
    void update_available(const QString &version, const QString &url);
    void no_update();

private:
    void check();
    int time_limit_ms_;
};

}  // namespace kiv
