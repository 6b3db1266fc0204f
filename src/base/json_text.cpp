#include "src/base/json_text.h"

namespace kiv {

QByteArray json_string(const QString &text) {
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        switch (c) {
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\b': out += "\\b"; break;
        case u'\f': out += "\\f"; break;
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        default:
            // UTF-16 units: a character beyond U+FFFF is already its surrogate pair.
            if (c < 0x20 || c > 0x7E) {
                static const char hex[] = "0123456789abcdef";
                const char escape[6] = {'\\', 'u', hex[(c >> 12) & 0xF], hex[(c >> 8) & 0xF], hex[(c >> 4) & 0xF],
                                        hex[c & 0xF]};
                out.append(escape, 6);
            } else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace kiv
