// Strict UTF-8 validation of received bytes, with a readable message naming the
// first offending byte, and a printable rendering of raw bytes for log lines.
#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

struct Utf8Check {
    bool ok = true;
    QString message;  // e.g. "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"
};

Utf8Check check_utf8(const QByteArray &bytes);

// b'...' with printable ASCII as is and every other byte escaped (\n, \xff, ...).
QString bytes_repr(const QByteArray &bytes);

// How many raw bytes a log line shows at most.
inline constexpr int kLoggedBytesPrefix = 64;

// bytes_repr of at most the first `prefix` bytes, followed by " ... (N bytes)"
// when there were more: raw data in a log line stays one short line.
QString bytes_preview(const QByteArray &bytes, int prefix = kLoggedBytesPrefix);

}  // namespace kiv
