// Ligature spelling (see ligatures.h).
#include "src/epub/ligatures.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kiv {

namespace {

struct Ligature {
    char16_t code_point;
    std::string_view utf8;
    std::string_view letters;
};
constexpr Ligature kLigatures[] = {
    {0xFB01, "\xEF\xAC\x81", "fi"}, {0xFB02, "\xEF\xAC\x82", "fl"}, {0x0133, "\xC4\xB3", "ij"},
    {0x0153, "\xC5\x93", "oe"},     {0xFB00, "\xEF\xAC\x80", "ff"}, {0xFB03, "\xEF\xAC\x83", "ffi"},
    {0xFB04, "\xEF\xAC\x84", "ffl"},
};
constexpr int kCount = int(std::size(kLigatures));

// One scan gives what replacing the ligatures one after another gives: no
// two occurrences can overlap (no ligature's bytes begin with the end of
// another's, or with another whole), and the letters are ASCII, which no
// ligature contains, so a replacement never makes or breaks another occurrence.
constexpr bool one_scan_is_exact() {
    for (const Ligature &a : kLigatures) {
        for (char c : a.utf8)
            if (static_cast<unsigned char>(c) < 0x80) return false;
        for (char c : a.letters)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        for (const Ligature &b : kLigatures) {
            for (std::size_t k = (&a == &b) ? 1 : 0; k < a.utf8.size(); ++k) {
                const std::string_view tail = a.utf8.substr(k);
                const std::size_t n = std::min(tail.size(), b.utf8.size());
                if (tail.substr(0, n) == b.utf8.substr(0, n)) return false;
            }
        }
    }
    return true;
}
static_assert(one_scan_is_exact());

// For each byte, the ligatures whose UTF-8 form starts with it (one bit each).
constexpr std::array<std::uint8_t, 256> first_bytes() {
    static_assert(kCount <= 8);
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < kCount; ++i) table[static_cast<unsigned char>(kLigatures[i].utf8[0])] |= std::uint8_t(1u << i);
    return table;
}
constexpr std::array<std::uint8_t, 256> kFirstBytes = first_bytes();

// Every ligature is outside ASCII, so a run of ASCII bytes can be skipped
// eight at a time.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

}  // namespace

QString replace_ligatures(const QString &text) {
    QString out = text;
    for (const auto &lig : kLigatures)
        out.replace(QChar(lig.code_point), QLatin1String(lig.letters.data(), qsizetype(lig.letters.size())));
    return out;
}

QByteArray replace_ligatures(QByteArray utf8) {
    const char *const begin = utf8.constData();
    const char *const end = begin + utf8.size();
    const char *p = begin;
    const char *copied = begin;  // bytes before this are already in `out`
    QByteArray out;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & kHighBits) == 0) {
                p += 8;
                continue;
            }
        }
        const std::uint8_t candidates = kFirstBytes[static_cast<unsigned char>(*p)];
        if (!candidates) {
            ++p;
            continue;
        }
        const Ligature *found = nullptr;
        for (int i = 0; i < kCount && !found; ++i) {
            if (!(candidates & (1u << i))) continue;
            const std::string_view form = kLigatures[i].utf8;
            if (std::size_t(end - p) >= form.size() && std::memcmp(p, form.data(), form.size()) == 0)
                found = &kLigatures[i];
        }
        if (!found) {
            ++p;
            continue;
        }
        if (out.isNull()) out.reserve(utf8.size());
        out.append(copied, p - copied);
        out.append(found->letters.data(), qsizetype(found->letters.size()));
        p += found->utf8.size();
        copied = p;
    }
    if (out.isNull()) return utf8;
    out.append(copied, end - copied);
    return out;
}

}  // namespace kiv
