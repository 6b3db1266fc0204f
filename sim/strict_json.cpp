// Order-keeping JSON parse and the device's layout (see strict_json.h).
#include "sim/strict_json.h"

#include <QByteArrayList>

namespace kiv::sim {
namespace {

// A recursive-descent parser over the raw bytes with a single cursor pos_. Each production returns
// false on failure after recording a reason through fail(), and object members are kept as an
// ordered list, so both order and duplicate names survive. It holds a reference to the text, which
// must outlive the Parser.
class Parser {
public:
    explicit Parser(const QByteArray &text) : s_(text) {}

    // The whole input must be one value with only whitespace around it. An error names the reason
    // and the cursor offset where parsing stopped, e.g. "[1,]" gives "value expected at byte 3",
    // because the ']' after the comma falls through to number().
    JsonParse run() {
        JsonParse out;
        skip_space();
        JsonValue v;
        if (value(v, 0)) {
            skip_space();
            if (pos_ == s_.size()) {
                out.value = std::move(v);
                return out;
            }
            fail("text after the value");
        }
        out.error = QStringLiteral("%1 at byte %2").arg(error_).arg(pos_);
        return out;
    }

private:
    static constexpr int kMaxDepth = 64;

    // Only the first reason is kept. It returns false so that callers can write "return
    // fail(...)".
    bool fail(const char *why) {
        if (error_.isEmpty()) error_ = QString::fromLatin1(why);
        return false;
    }
    // Only the four JSON whitespace bytes are skipped.
    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Compares exact bytes, so "tru" fails here. "trueX" passes this check but then fails on the
    // byte after it.
    bool literal(const char *word) {
        const QByteArray w(word);
        if (s_.mid(pos_, w.size()) != w) return fail("unknown literal");
        pos_ += w.size();
        return true;
    }

    // Depth goes up by one per enclosing array or object, and anything past 64 fails, which bounds
    // the recursion. Every byte that starts no other kind goes to number(), which reports "value
    // expected" for a non-digit.
    bool value(JsonValue &v, int depth) {
        if (depth > kMaxDepth) return fail("nested too deeply");
        if (pos_ >= s_.size()) return fail("value expected");
        switch (s_[pos_]) {
        case '{': return object(v, depth);
        case '[': return array(v, depth);
        case '"': v.kind = JsonValue::Kind::String; return string(v.string);
        case 't': v.kind = JsonValue::Kind::Boolean; v.boolean = true; return literal("true");
        case 'f': v.kind = JsonValue::Kind::Boolean; v.boolean = false; return literal("false");
        case 'n': v.kind = JsonValue::Kind::Null; return literal("null");
        default: return number(v);
        }
    }

    // A trailing comma such as {"a":1,} fails with "member name expected", and non-string names
    // fail the same way.
    bool object(JsonValue &v, int depth) {
        v.kind = JsonValue::Kind::Object;
        ++pos_;
        skip_space();
        if (take('}')) return true;
        for (;;) {
            skip_space();
            QString key;
            // The quote is checked here because string() skips the byte at pos_ as the opening
            // quote without looking at it.
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("member name expected");
            if (!string(key)) return false;
            skip_space();
            if (!take(':')) return fail("':' expected");
            skip_space();
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (take('}')) return true;
            if (!take(',')) return fail("',' or '}' expected");
        }
    }

    bool array(JsonValue &v, int depth) {
        v.kind = JsonValue::Kind::Array;
        ++pos_;
        skip_space();
        if (take(']')) return true;
        for (;;) {
            skip_space();
            JsonValue element;
            if (!value(element, depth + 1)) return false;
            v.elements.push_back(std::move(element));
            skip_space();
            if (take(']')) return true;
            if (!take(',')) return fail("',' or ']' expected");
        }
    }

    // Reads exactly four hex digits in either case into one UTF-16 unit; fewer than four bytes
    // left fails before any are read.
    bool hex4(char16_t &unit) {
        if (pos_ + 4 > s_.size()) return fail("short \\u escape");
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return fail("bad \\u escape");
            unit = char16_t(unit * 16 + d);
        }
        return true;
    }

    bool string(QString &out) {
        ++pos_;  // the opening quote
        QByteArray raw;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') {
                out += QString::fromUtf8(raw);
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                raw += c;
                continue;
            }
            // A backslash as the last byte leaves the loop and is reported as an unterminated
            // string.
            if (pos_ >= s_.size()) break;
            const char e = s_[pos_++];
            const char *simple = nullptr;
            switch (e) {
            case '"': simple = "\""; break;
            case '\\': simple = "\\"; break;
            case '/': simple = "/"; break;
            case 'b': simple = "\b"; break;
            case 'f': simple = "\f"; break;
            case 'n': simple = "\n"; break;
            case 'r': simple = "\r"; break;
            case 't': simple = "\t"; break;
            case 'u': {
                char16_t unit = 0;
                if (!hex4(unit)) return false;
                out += QString::fromUtf8(raw);
                raw.clear();
                out += QChar(unit);
                continue;
            }
            default: return fail("unknown escape");
            }
            raw += simple;
        }
        return fail("unterminated string");
    }

    // Follows the JSON number grammar: an optional '-', then either a lone 0 or a run of digits,
    // an optional fraction and an optional exponent, with no leading '+'. In "01" only the "0" is
    // taken, so at top level the "1" becomes "text after the value". The text is stored as it was
    // written, not converted.
    bool number(JsonValue &v) {
        const qsizetype start = pos_;
        take('-');
        if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("value expected");
        if (!take('0'))
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        if (take('.')) {
            if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("digit expected");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("digit expected");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        v.kind = JsonValue::Kind::Number;
        v.number = s_.mid(start, pos_ - start);
        return true;
    }

    const QByteArray &s_;
    qsizetype pos_ = 0;
    QString error_;
};

QByteArray quoted(const QString &text) {
    static const char hex[] = "0123456789abcdef";
    QByteArray out = "\"";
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
            if (c >= 0x20 && c <= 0x7e) {
                out += char(c);
            } else {  // UTF-16 units: a character beyond U+FFFF is its surrogate pair
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
            }
        }
    }
    return out + "\"";
}

// Four spaces per nesting level.
QByteArray indent(int level) { return QByteArray(level * 4, ' '); }

// Appends the value's lines. head prefixes its first line (indentation, plus the quoted name and
// ": " for a member) and tail ends its last line (a comma between siblings). A non-empty container
// opens on the head line, puts each child one level deeper on its own line, and closes at its own
// level, so {"a":[1,2]} gives "{", then "a": [ indented one level, 1, and 2 indented two levels,
// "]" indented one level, and "}".
void lay_out(const JsonValue &v, int level, const QByteArray &head, const QByteArray &tail, QByteArrayList &lines) {
    switch (v.kind) {
    case JsonValue::Kind::Null: lines << head + "null" + tail; return;
    case JsonValue::Kind::Boolean: lines << head + (v.boolean ? "true" : "false") + tail; return;
    case JsonValue::Kind::Number: {
        const auto whole = v.whole_number();
        // Whole numbers are printed again from their value, so "-0" becomes "0". Fractions,
        // exponents and integers too large for qint64 keep their original text.
        lines << head + (whole ? QByteArray::number(*whole) : v.number) + tail;
        return;
    }
    case JsonValue::Kind::String: lines << head + quoted(v.string) + tail; return;
    case JsonValue::Kind::Array:
        if (v.elements.empty()) {
            lines << head + "[]" + tail;
            return;
        }
        lines << head + "[";
        for (std::size_t i = 0; i < v.elements.size(); ++i)
            lay_out(v.elements[i], level + 1, indent(level + 1), i + 1 < v.elements.size() ? "," : "", lines);
        lines << indent(level) + "]" + tail;
        return;
    case JsonValue::Kind::Object:
        if (v.members.empty()) {
            lines << head + "{}" + tail;
            return;
        }
        lines << head + "{";
        for (std::size_t i = 0; i < v.members.size(); ++i)
            lay_out(v.members[i].second, level + 1, indent(level + 1) + quoted(v.members[i].first) + ": ",
                    i + 1 < v.members.size() ? "," : "", lines);
        lines << indent(level) + "}" + tail;
        return;
    }
}

}  // namespace

// Yields a value only for number text with no '.', 'e' or 'E' that fits in qint64: "42" gives 42,
// while "1e3" and "99999999999999999999" give none.
std::optional<qint64> JsonValue::whole_number() const {
    if (kind != Kind::Number || number.contains('.') || number.contains('e') || number.contains('E')) return {};
    bool ok = false;
    const qint64 n = number.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// Linear scan that returns the first member with the name, so later duplicates cannot be reached
// through it; returns null when no member matches, and also for every non-object, since those have
// no members.
const JsonValue *JsonValue::member(const QString &name) const {
    for (const auto &[key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

// The article is included so that messages can read "... is a string".
QString kind_name(JsonValue::Kind kind) {
    switch (kind) {
    case JsonValue::Kind::Null: return QStringLiteral("null");
    case JsonValue::Kind::Boolean: return QStringLiteral("a boolean");
    case JsonValue::Kind::Number: return QStringLiteral("a number");
    case JsonValue::Kind::String: return QStringLiteral("a string");
    case JsonValue::Kind::Array: return QStringLiteral("an array");
    case JsonValue::Kind::Object: return QStringLiteral("an object");
    }
    return {};
}

// The temporary Parser's reference to text stays valid because the Parser lives only for this full
// expression.
JsonParse parse_json(const QByteArray &text) { return Parser(text).run(); }

QByteArray device_layout(const JsonValue &value, const QByteArray &line_end) {
    QByteArrayList lines;
    lay_out(value, 0, QByteArray(), QByteArray(), lines);
    // The caller chooses the line ending, and none follows the last line.
    return lines.join(line_end);
}

}  // namespace kiv::sim
