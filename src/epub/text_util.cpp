// UTF-8 validation, Unicode trimming and code-point cutting.
#include "src/epub/text_util.h"

namespace kiv::text_util {

// Reads the lead byte to learn how many continuation bytes follow and rebuilds the code point from
// them. It then rejects overlong forms by the minimum for that length: C0 80 gives 0, which is
// below 0x80, so the result is false.
bool is_valid_utf8(const QByteArray &bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
        else return false;
        // The sequence needs extra + 1 bytes from p: an E2 with two bytes left gives end - p = 2
        // <= 2, so the result is false.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

namespace {
bool is_white(QChar c) {
    const char16_t u = c.unicode();
    // U+001C to U+001F count as white too.
    return c.isSpace() || (u >= 0x1C && u <= 0x1F);
}
}  // namespace

QString trim(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white(text[begin])) ++begin;
    while (end > begin && is_white(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

QString left_code_points(const QString &text, qsizetype count) {
    qsizetype units = 0;
    for (qsizetype points = 0; points < count && units < text.size(); ++points)
        units += (text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate()) ? 2 : 1;
    return text.left(units);
}

}  // namespace kiv::text_util
