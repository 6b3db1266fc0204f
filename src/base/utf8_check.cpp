/*
 * check_utf8 walks the bytes once. From each lead byte it decides the sequence length and the
 * range allowed for the first continuation byte, and it stops at the first fault, naming the lead
 * byte and its offset even when a continuation byte is at fault. bytes_repr escapes everything but
 * printable ASCII, and bytes_preview renders only a prefix of long input.
 */
#include "src/base/utf8_check.h"

namespace kiv {

namespace {

Utf8Check failure(unsigned char byte, qsizetype pos, const char *reason) {
    return {false, QStringLiteral("'utf-8' codec can't decode byte 0x%1 in position %2: %3")
                       .arg(byte, 2, 16, QLatin1Char('0'))
                       .arg(pos)
                       .arg(QLatin1String(reason))};
}

}  // namespace

Utf8Check check_utf8(const QByteArray &bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;        // no overlong forms
            else if (c == 0xED) hi = 0x9F;   // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // F0 followed by 80–8F would encode a value below U+10000, so the second byte must be
            // at least 0x90.
            if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
        } else {
            // Bare continuation bytes 0x80–0xBF and the leads 0xF5–0xFF end up here.
            return failure(c, i, "invalid start byte");
        }
        for (int k = 1; k < len; ++k) {
            // A sequence cut off by the end is reported at its lead byte, so C3 as the last byte
            // at position 5 gives position 5.
            if (i + k >= n) return failure(c, i, "unexpected end of data");
            const unsigned char b = p[i + k];
            // Only the second byte has a narrowed range and later ones need just 0x80–0xBF; for
            // example, ED A0 80 fails because A0 is above ED's limit of 0x9F.
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) return failure(c, i, "invalid continuation byte");
        }
        i += len;
    }
    return {};
}

QString bytes_repr(const QByteArray &bytes) {
    QString out = QStringLiteral("b'");
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\'': out += QStringLiteral("\\'"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c >= 0x20 && c < 0x7F) out += QLatin1Char(static_cast<char>(c));
            else out += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        }
    }
    out += QLatin1Char('\'');
    return out;
}

QString bytes_preview(const QByteArray &bytes, int prefix) {
    if (bytes.size() <= prefix) return bytes_repr(bytes);
    return bytes_repr(bytes.left(prefix)) + QStringLiteral(" ... (%1 bytes)").arg(bytes.size());
}

}  // namespace kiv
