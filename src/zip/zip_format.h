// Record signatures of the zip format, shared by the archive writer and the
// central directory check.
#pragma once

#include <QtGlobal>

namespace kiv::zip_format {

inline constexpr quint32 kLocalHeader = 0x04034b50;
inline constexpr quint32 kCentralHeader = 0x02014b50;
inline constexpr quint32 kEndOfCentralDirectory = 0x06054b50;
inline constexpr quint32 kZip64EndOfCentralDirectory = 0x06064b50;
inline constexpr quint32 kZip64Locator = 0x07064b50;

}  // namespace kiv::zip_format
