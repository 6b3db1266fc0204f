/*
 * Formats a rate in decimal megabytes or kilobytes per second, and a duration as whole seconds or
 * as minutes:seconds.
 */
#include "src/base/rate_text.h"

#include <cmath>

namespace kiv {

QString speed_text(double bytes_per_second) {
    if (bytes_per_second >= 1e6) return QStringLiteral("%1 MB/s").arg(bytes_per_second / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 kB/s").arg(bytes_per_second / 1e3, 0, 'f', 0);
}

QString time_left_text(double seconds) {
    const long s = std::lround(seconds);
    if (s < 60) return QStringLiteral("%1 s").arg(s);
    // 130.4 s rounds to 130 and reads "2:10"; the seconds are zero-padded, so 65 gives "1:05".
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace kiv
