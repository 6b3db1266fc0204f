// An archive entry's bytes as the archive holds them, packed once and handed
// to the writer as they are.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace kiv {

// Deflated (raw deflate, no header) when that made the bytes smaller, else
// stored as they are.
struct PackedContent {
    QByteArray data;
    bool deflated = false;
    quint64 size = 0;  // of the bytes before packing
    quint32 crc = 0;   // CRC-32 of the bytes before packing
};

}  // namespace kiv
