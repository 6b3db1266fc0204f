/*
 * Checks a downloaded application's signature with the running platform's own means:
 * WinVerifyTrust in Windows builds, the codesign command on macOS. Each check returns an empty
 * string on success and a reason otherwise, so callers test for emptiness. verify_code_signature
 * runs a check only when the requested platform matches the running one, and any other combination
 * gives a non-empty reason.
 */
#include "src/version/code_signature.h"

#include <QFileInfo>
#include <QProcess>

#include "src/base/platform.h"

#ifdef Q_OS_WIN
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
#endif

namespace kiv {
namespace {

#ifdef Q_OS_WIN
// WinVerifyTrust with the Authenticode policy: the file must carry a valid
// signature that chains to a trusted root.
QString verify_authenticode(const QString &path) {
    const std::wstring file = QFileInfo(path).absoluteFilePath().replace('/', '\\').toStdWString();
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is not checked and no dialog is shown, so the call does not wait for the user.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    // The second call, with the close action, releases the state that the verify call kept; the
    // result comes from the first call only.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    if (status == ERROR_SUCCESS) return QString();
    if (status == TRUST_E_NOSIGNATURE) return QStringLiteral("The executable is not signed");
    // Any other status is shown as eight zero-padded hex digits of its unsigned 32-bit value.
    return QStringLiteral("Invalid Authenticode signature (0x%1)").arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0'));
}
#endif

// codesign checks the whole bundle, nested code included.
QString verify_codesign(const QString &path) {
    QProcess codesign;
    codesign.setProcessChannelMode(QProcess::MergedChannels);
    codesign.start(QStringLiteral("/usr/bin/codesign"),
                   {QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"),
                    QFileInfo(path).absoluteFilePath()});
    if (!codesign.waitForStarted()) return QStringLiteral("codesign could not be started: ") + codesign.errorString();
    // Waits up to 120000 ms, two minutes; on time-out the process is killed and reaped before
    // returning.
    if (!codesign.waitForFinished(120000)) {
        codesign.kill();
        codesign.waitForFinished();
        return QStringLiteral("codesign did not finish");
    }
    if (codesign.exitStatus() == QProcess::NormalExit && codesign.exitCode() == 0) return QString();
    return QStringLiteral("Invalid code signature: ") + QString::fromLocal8Bit(codesign.readAll()).trimmed();
}

}  // namespace

QString verify_code_signature(const QString &path, TargetPlatform platform) {
    if (!QFileInfo::exists(path)) return QStringLiteral("Nothing to verify at ") + path;
    if (platform == TargetPlatform::Windows && is_platform_windows()) {
#ifdef Q_OS_WIN
        return verify_authenticode(path);
#endif
    }
    if (platform == TargetPlatform::Mac && is_platform_mac()) return verify_codesign(path);
    return QStringLiteral("No code-signature verification on this platform");
}

// Windows builds answer at compile time; other builds answer by the platform they run on.
bool can_verify_code_signatures() {
#ifdef Q_OS_WIN
    return true;
#else
    return is_platform_mac();
#endif
}

}  // namespace kiv
