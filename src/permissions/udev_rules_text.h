// The text of the udev rule for the reader's serial ports, embedded at build
// time from packaging/linux/70-kiv-reader.rules (the file packages install).
#pragma once

namespace kiv {

extern const char kUdevRulesText[];

}  // namespace kiv
