// The update download, on the download thread: a streamed, resumable download
// under a fixed name into a private folder of its own in the app data folder,
// unpacked on macOS and its code signature verified before it gets its final
// name. Ends with exactly one download_complete (empty path on failure).
#pragma once

#include <QObject>
#include <QString>

#include "src/app_restart/target_platform.h"
#include "src/version/code_signature.h"
#include "src/version/update_settings.h"

namespace kiv {

// The download's surroundings; the defaults are this machine's. Tests choose
// the platform, a shorter time limit and their own signature check.
struct DownloadOptions {
    TargetPlatform platform = current_target_platform();
    int time_limit_ms = kDefaultNetworkTimeLimitMs;
    SignatureVerifier verify_signature;  // empty: the platform's own verification
};

// The file name a Content-Disposition value names: the text after its first
// "filename=" up to a later "filename=" (taken as it stands), reduced to its
// last path component. "" when there is none or it is empty, "." or "..".
// Only shown: the download's own names never come from the server.
QString content_disposition_file_name(const QString &header);

// The download's folder in the app data folder. In it, for version V:
// "desktop-app-vV.exe" (".zip" on macOS) while it downloads (resumed from its
// size), "kiv-uploader-vV.exe" (".zip") once it passed its checks, and on
// macOS the folder "desktop-app-vV" with the unpacked bundle.
inline constexpr const char *kDownloadsFolderName = "updates";

class DownloadWorker : public QObject {
    Q_OBJECT
public:
    DownloadWorker(const QString &version, const QString &desktop_app_url, const QString &log_file_path,
                   DownloadOptions options = {}, QObject *parent = nullptr);

    const QString version;
    const QString desktop_app_url;
    const QString log_file_path;

    // Size of the file in bytes, 0 when it does not exist.
    static qint64 _get_start_byte(const QString &file_name);
    bool _verify_zip_file(const QString &zip_file_name);
    // Unpacks afresh into the extraction folder; the bundle's absolute path,
    // or "" (and no folder) when the archive gives none.
    QString _extract_zip(const QString &zip_file_name);

public slots:
    void run();

signals:
    void download_progress(int percentage);
    void download_complete(const QString &path);

private:
    QString download();
    QString folder() const;
    QString downloads_folder() const;
    QString extraction_folder() const;
    DownloadOptions options_;
};

}  // namespace kiv
