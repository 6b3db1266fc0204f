/*
 * Finds git_release.txt by walking upward from the resources folder, turns its text into a
 * version, and orders dotted version texts. read_release_text throws on a missing or unreadable
 * file; git_release catches that and answers "0.0.0", as it does for text without a "v".
 * compare_versions walks the parts pairwise, by value where both are digit runs.
 */
#include "src/version/version.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "src/assets/assets.h"
#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

const QString kReleaseFileName = QStringLiteral("git_release.txt");

// True for any kind of file-system entry, broken symbolic links included.
bool entry_exists(const QString &path) {
    const QFileInfo info(path);
    // exists() follows links, so a broken link alone would read as absent; counting it as found
    // makes the later open fail and the version fall back to "0.0.0".
    return info.exists() || info.isSymLink();
}

bool is_digit_run(const QString &part) {
    if (part.isEmpty()) return false;
    for (QChar c : part)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// Three-way comparison of two digit runs by value, without converting them to
// a machine integer: drop leading zeros, then the longer run is the larger and
// runs of equal length compare digit by digit.
int compare_digit_runs(const QString &a, const QString &b) {
    auto strip = [](const QString &s) {
        qsizetype i = 0;
        while (i < s.size() - 1 && s[i] == QLatin1Char('0')) ++i;
        return s.mid(i);
    };
    const QString x = strip(a), y = strip(b);
    // After stripping, "10" against "9" differs in length and gives 1 without looking at the
    // digits.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    const int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Three-way comparison by character code (code points, not UTF-16 units).
int compare_texts(const QString &a, const QString &b) {
    // Going through UCS-4 makes a character outside the basic plane one unit instead of a
    // surrogate pair.
    const QList<uint> x = a.toUcs4(), y = b.toUcs4();
    const qsizetype n = std::min(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

QString read_release_text() {
    const QString base = QFileInfo(resource_path(kReleaseFileName)).absolutePath();
    const QString path = find_git_release_file(base);
    if (path.isEmpty()) throw std::runtime_error("git_release.txt not found in any parent directory");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw std::runtime_error("Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    return QString::fromUtf8(file.readAll()).trimmed();
}

}  // namespace

QString find_git_release_file(const QString &start_path) {
    QString current = QDir::cleanPath(QDir(start_path).absolutePath());
    for (;;) {
        const QString here = current + QLatin1Char('/') + kReleaseFileName;
        if (entry_exists(here)) return QDir::cleanPath(here);
        const QString in_build = current + QStringLiteral("/build/") + kReleaseFileName;
        if (entry_exists(in_build)) return QDir::cleanPath(in_build);
        const QString parent = QFileInfo(current).absolutePath();
        // At the root the parent is the folder itself, which ends the search.
        if (parent == current) return QString();
        current = parent;
    }
}

QString git_release() {
    auto log = get_logger("src.version");
    QString text;
    try {
        text = read_release_text();
    } catch (const std::exception &e) {
        log->error("Error capturing git version: {}", e.what());
        return QStringLiteral("0.0.0");
    }
    log->debug("Git release: {}", text.toStdString());
    // "v1.4.2-7-g0a1b2c" keeps "v1.4.2" before the first dash, which splits into "" and "1.4.2"; a
    // text with more "v"s keeps only what lies between the first two.
    const QString before_dash = text.section(QLatin1Char('-'), 0, 0);
    const QStringList pieces = before_dash.split(QLatin1Char('v'));
    if (pieces.size() < 2) {
        log->error("Error capturing git version: no \"v\" before the version in \"{}\"", text.toStdString());
        return QStringLiteral("0.0.0");
    }
    const QString version = pieces[1];
    log->debug("Version: {}", version.toStdString());
    return version;
}

int compare_versions(const QString &version1, const QString &version2) {
    const QStringList a = version1.split(QLatin1Char('.'));
    const QStringList b = version2.split(QLatin1Char('.'));
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int c = (is_digit_run(a[i]) && is_digit_run(b[i])) ? compare_digit_runs(a[i], b[i])
                                                                   : compare_texts(a[i], b[i]);
        // The sign is turned around: version1 smaller gives 1, meaning older.
        if (c != 0) return c < 0 ? 1 : -1;
    }
    if (a.size() == b.size()) return 0;
    // With all shared parts equal the shorter text is older, so "1.4" against "1.4.0" gives 1.
    return a.size() < b.size() ? 1 : -1;
}

}  // namespace kiv
