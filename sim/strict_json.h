// The simulator's own reading of a received JSON text: an order-keeping parse
// (member order and duplicate names survive) and the canonical layout the
// device expects, rebuilt from the parsed values to compare byte for byte.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv::sim {

struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    QByteArray number;  // the number's text as received
    QString string;
    std::vector<JsonValue> elements;
    std::vector<std::pair<QString, JsonValue>> members;  // in received order, duplicates kept

    // The number as a whole number, when its text is a plain decimal integer.
    std::optional<qint64> whole_number() const;
    const JsonValue *member(const QString &name) const;  // the first of that name
};

QString kind_name(JsonValue::Kind kind);

struct JsonParse {
    std::optional<JsonValue> value;
    QString error;  // when value is empty: what went wrong, with the byte offset
};

// Parses one JSON value that fills the whole text (white space around it allowed).
JsonParse parse_json(const QByteArray &text);

// The value in the device's layout: 4 spaces per level, one member or element
// per line, containers opening on their key's line, "[]" for an empty array,
// ASCII only with the short escapes of the JSON standard and lower-case \u
// escapes for everything else outside space..'~', "/" unescaped; lines joined
// by `line_end`, no line end after the last.
QByteArray device_layout(const JsonValue &value, const QByteArray &line_end);

}  // namespace kiv::sim
