// Failures of the zip layer: an archive that cannot be read or written, one
// that is no archive or is damaged, an entry it lacks, and one refused on
// purpose because its layout or its sizes are built to do harm.
#pragma once

#include <stdexcept>

namespace kiv {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text names what was refused (for example two entries sharing their data,
// or an entry that inflates past a cap).
class ZipRefusedError : public ZipError {
public:
    using ZipError::ZipError;
};

// The file is no zip archive at all. The text says why when more is known
// ("the file is empty"), and is empty otherwise.
class ZipNotArchiveError : public ZipError {
public:
    using ZipError::ZipError;
};

// A zip archive that is damaged: cut short, or an entry whose data does not
// match its own checks. The text says what is wrong.
class ZipDamagedError : public ZipError {
public:
    using ZipError::ZipError;
};

// The archive has no entry of the name asked for.
class ZipMissingEntryError : public ZipError {
public:
    using ZipError::ZipError;
};

}  // namespace kiv
