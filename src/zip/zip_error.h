// Failures of the zip layer: an archive that cannot be read or written, and
// one refused on purpose because its layout is built to do harm.
#pragma once

#include <stdexcept>

namespace kiv {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text names what was refused (for example two entries sharing their data).
class ZipRefusedError : public ZipError {
public:
    using ZipError::ZipError;
};

}  // namespace kiv
