// Sizes the device announces are claims, checked before anything is read:
// these caps refuse the ones that no screen or file of the reader can have.
#pragma once

#include <QtGlobal>

namespace kiv {

// A screen picture (a mirror frame or a screenshot). The reader's screen is
// 256 by 256 pixels at one bit each, 8192 bytes; 1 MiB would hold a screen of
// 1024 by 1024 pixels at one byte each, so a larger count is a fault, and a
// picture of this size may be held whole.
inline constexpr qint64 kMaxScreenBytes = qint64(1) << 20;

// A file the device serves with FILE GET: 1 GiB. The files on the reader are
// books and their records that this application put there; an upload never
// sends more than the free space it counts a device as having at most (1e9
// bytes when the device gives no number), and the simulator takes no file
// over 1 GiB either. Downloads are streamed to their destination, so this cap
// bounds the time a lying device can hold a download, not the memory.
inline constexpr qint64 kMaxDeviceFileBytes = qint64(1) << 30;

}  // namespace kiv
