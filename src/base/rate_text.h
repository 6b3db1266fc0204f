// How fast and how long, in the words that the window's status line and the
// command line's progress line both show.
#pragma once

#include <QString>

namespace kiv {

// "1.3 MB/s", "25 kB/s"
QString speed_text(double bytes_per_second);
// "7 s", "2:10"
QString time_left_text(double seconds);

}  // namespace kiv
