/*
 * Makes text safe to show by turning control characters, bidirectional marks and stray bytes into
 * visible escapes, while printable ASCII and other well-formed UTF-8 pass unchanged. The byte
 * overload walks the input, decoding multibyte sequences with decode and asking is_shown_escaped
 * whether to escape each one. The QString overloads go through UTF-8 to it.
 */
#include "src/base/control_escape.h"

#include <QStringList>

namespace kiv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_shown_escaped(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;            // C0, DEL, C1
    if (c == 0x061c || c == 0x200e || c == 0x200f) return true;        // bidirectional marks
    if (c >= 0x2028 && c <= 0x202e) return true;                       // separators, embeddings, overrides
    return c >= 0x2066 && c <= 0x2069;                                 // isolates
}

void append_escape(std::string &out, char32_t c) {
    switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    default: break;
    }
    if (c <= 0xff) {
        out += "\\x";
    } else {
        out += "\\u";
        out += kHex[(c >> 12) & 0xf];
        out += kHex[(c >> 8) & 0xf];
    }
    out += kHex[(c >> 4) & 0xf];
    out += kHex[c & 0xf];
}

// Length of the well-formed UTF-8 sequence at `i` and its code point; 0 when
// the bytes there are not one.
int decode(std::string_view s, size_t i, char32_t &c) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    int n = 0;
    char32_t min = 0;
    // Lead bytes 0xc0, 0xc1 and 0xf5 upward, and lone continuation bytes, are refused here; min
    // then refuses overlong forms. C3 A9 gives 0xE9, which is at least 0x80 and so is accepted.
    if (b0 >= 0xc2 && b0 <= 0xdf) { n = 2; c = b0 & 0x1f; min = 0x80; }
    else if (b0 >= 0xe0 && b0 <= 0xef) { n = 3; c = b0 & 0x0f; min = 0x800; }
    else if (b0 >= 0xf0 && b0 <= 0xf4) { n = 4; c = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + size_t(n) > s.size()) return 0;
    for (int k = 1; k < n; ++k) {
        const unsigned char b = byte(i + size_t(k));
        if ((b & 0xc0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    return n;
}

}  // namespace

std::string escape_control_characters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        if (b >= 0x20 && b < 0x7f) {
            out += char(b);
            ++i;
            continue;
        }
        if (b < 0x80) {
            append_escape(out, b);
            ++i;
            continue;
        }
        char32_t c = 0;
        const int n = decode(utf8, i, c);
        if (n == 0) {
            // The scan resumes at the next byte, so 0xff gives \xff and any valid sequence after
            // it is still decoded.
            append_escape(out, b);  // a stray byte, not a character
            ++i;
        } else {
            if (is_shown_escaped(c)) append_escape(out, c);
            else out.append(utf8.substr(i, size_t(n)));
            i += size_t(n);
        }
    }
    return out;
}

QString escape_control_characters(const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    return QString::fromStdString(escape_control_characters(std::string_view(utf8.constData(), size_t(utf8.size()))));
}

QString escape_control_characters_in_lines(const QString &text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    // Splitting on "\n" keeps the line breaks while each line is escaped; a "\r" before a break
    // still shows as \r.
    for (QString &line : lines) line = escape_control_characters(line);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace kiv
