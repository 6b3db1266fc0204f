// The device's checks of a received book (see book_check.h).
#include "sim/book_check.h"

#include <QDate>
#include <QRegularExpression>
#include <QSet>
#include <QTime>

#include <zip.h>

#include "sim/strict_json.h"
#include "src/base/sha256.h"

namespace kiv::sim {
namespace {

using Kind = JsonValue::Kind;

// One expected member of a JSON object: its name and the kind of value it must hold.
struct Member {
    const char *name;
    Kind kind;
};

// The record as the device reads it, member by member, in this order.
const std::vector<Member> kRecordMembers = {
    {"uuid", Kind::String},         {"title", Kind::String},          {"date_created", Kind::String},
    {"date_modified", Kind::String}, {"date_published", Kind::String}, {"readable_type", Kind::String},
    {"authors", Kind::Array},       {"files", Kind::Array},           {"toc", Kind::Array},
    {"processed_by", Kind::String}, {"local", Kind::Boolean},
};
// The single author's members, in the order the device reads them.
const std::vector<Member> kAuthorMembers = {
    {"uuid", Kind::String}, {"name", Kind::String}, {"description", Kind::String},
};
// The single file entry's members, in the order the device reads them.
const std::vector<Member> kFileMembers = {
    {"uuid", Kind::String},     {"name", Kind::String},     {"size", Kind::Number},
    {"filetype", Kind::String}, {"sha_hash", Kind::String}, {"readable_type", Kind::String},
};

const QLatin1String kEpubMediaType("application/epub+zip");

// Only lower-case hex with version digit 4 and a variant digit of 8, 9, a or b passes.
bool is_uuid4(const QString &text) {
    static const QRegularExpression re(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return re.match(text).hasMatch();
}

// A local date and time with no zone; the fraction is optional, but when present it must have
// exactly six digits that are not all zero. QDate and QTime reject impossible values, so
// "2023-02-30T10:00:00" fails while "2024-02-29T10:00:00.500000" passes.
bool is_record_date(const QString &text) {
    static const QRegularExpression re(
        QStringLiteral("^(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)(\\.(\\d{6}))?$"));
    const auto m = re.match(text);
    if (!m.hasMatch() || m.captured(8) == QLatin1String("000000")) return false;
    return QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()).isValid() &&
           QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt()).isValid();
}

// Quotes a text for a message, cutting one longer than 60 characters to 57 plus "...".
QString shown(const QString &text) {
    return QLatin1Char('"') + (text.size() > 60 ? text.left(57) + QStringLiteral("...") : text) + QLatin1Char('"');
}

// Members present, missing, unexpected, repeated, out of order, of the wrong type.
void check_members(const JsonValue &object, const std::vector<Member> &table, const QString &where,
                   QStringList &out) {
    // A repeated member is reported once for each extra occurrence and enters seen only once; a
    // name not in the table is reported as unexpected.
    QStringList expected;
    for (const Member &m : table) expected << QString::fromLatin1(m.name);
    QStringList seen;
    for (const auto &[name, value] : object.members) {
        if (seen.contains(name)) {
            out << where + QStringLiteral("member \"%1\" appears more than once").arg(name);
            continue;
        }
        seen << name;
        if (!expected.contains(name)) out << where + QStringLiteral("unexpected member \"%1\"").arg(name);
    }
    for (const Member &m : table) {
        const QString name = QString::fromLatin1(m.name);
        const JsonValue *value = object.member(name);
        if (!value) {
            out << where + QStringLiteral("member \"%1\" is missing").arg(name);
        } else if (value->kind != m.kind) {
            out << where + QStringLiteral("member \"%1\" is %2, not %3")
                               .arg(name, kind_name(value->kind), kind_name(m.kind));
        }
    }
    // Order: the known members as received against the table's order.
    QStringList got, want;
    // Order is judged only over members that are both expected and present, so missing or extra
    // members cause no order report, and only the first mismatch is reported: received "title"
    // then "uuid" gives got [title, uuid] against want [uuid, title], so the message says "title"
    // stands where "uuid" belongs.
    for (const QString &name : seen)
        if (expected.contains(name)) got << name;
    for (const QString &name : expected)
        if (seen.contains(name)) want << name;
    for (qsizetype i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            out << where + QStringLiteral("member \"%1\" stands where \"%2\" belongs").arg(got[i], want[i]);
            break;
        }
    }
}

// Null when the member is absent or not a string, so the later value checks skip what
// check_members has already reported.
const QString *string_member(const JsonValue &object, const char *name) {
    const JsonValue *v = object.member(QString::fromLatin1(name));
    return v && v->kind == Kind::String ? &v->string : nullptr;
}

void expect_text(const JsonValue &object, const char *name, const QString &wanted, const QString &where,
                 QStringList &out) {
    const QString *text = string_member(object, name);
    if (text && *text != wanted)
        out << where + QStringLiteral("%1 is %2, not %3").arg(QLatin1String(name), shown(*text), shown(wanted));
}

// The one object of an array member, or null after reporting.
const JsonValue *single_object(const JsonValue &record, const char *name, QStringList &out) {
    // A missing or non-array member has already been reported by check_members, so null is
    // returned here without a message.
    const JsonValue *array = record.member(QString::fromLatin1(name));
    if (!array || array->kind != Kind::Array) return nullptr;
    if (array->elements.size() != 1) {
        out << QStringLiteral("%1 holds %2 elements, not one").arg(QLatin1String(name)).arg(array->elements.size());
        return nullptr;
    }
    if (array->elements.front().kind != Kind::Object) {
        out << QStringLiteral("%1[0] is %2, not an object").arg(QLatin1String(name), kind_name(array->elements.front().kind));
        return nullptr;
    }
    return &array->elements.front();
}

void check_layout(const QByteArray &record, const JsonValue &value, QStringList &out) {
    // One line end throughout: a line feed, or a carriage return and a line feed.
    const bool crlf = record.contains("\r\n");
    const QByteArray line_end = crlf ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    if (crlf && record.count('\n') != record.count("\r\n")) out << QStringLiteral("line ends are mixed");
    // Every carriage return must begin a "\r\n"; in line-feed mode any carriage return at all is
    // reported.
    if (record.count('\r') != (crlf ? record.count("\r\n") : 0)) out << QStringLiteral("a carriage return stands alone");
    if (record.endsWith('\n') || record.endsWith('\r')) out << QStringLiteral("the text ends with a line end");

    // device_layout writes the parsed value again with the chosen line end, and the record must
    // match it byte for byte.
    const QByteArray wanted = device_layout(value, line_end);
    if (record == wanted) return;
    // Splitting on '\n' leaves the '\r' at the end of each line on both sides in CRLF mode; only
    // the first differing line is reported, counted from 1, and "(nothing)" stands for a line that
    // one side lacks.
    const QList<QByteArray> got_lines = record.split('\n'), want_lines = wanted.split('\n');
    for (qsizetype i = 0; i < std::max(got_lines.size(), want_lines.size()); ++i) {
        const QByteArray got = i < got_lines.size() ? got_lines[i] : QByteArray("(nothing)");
        const QByteArray want = i < want_lines.size() ? want_lines[i] : QByteArray("(nothing)");
        if (got != want) {
            out << QStringLiteral("layout differs from line %1: got %2, expected %3")
                       .arg(i + 1)
                       .arg(shown(QString::fromLatin1(got)), shown(QString::fromLatin1(want)));
            return;
        }
    }
}

}  // namespace

// Gathers every violation instead of stopping at the first; only a parse failure or a root that is
// not an object ends the checks early, and those returns keep what the byte scan already found.
QStringList check_book_record(const QByteArray &record, const QString &book_id, const QByteArray &epub) {
    QStringList out;
    // Tab and other control bytes besides CR and LF count too, but only the first offending byte
    // is reported.
    for (const char c : record) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x7f || (u < 0x20 && c != '\n' && c != '\r')) {
            out << QStringLiteral("byte 0x%1 is not printable ASCII").arg(u, 2, 16, QLatin1Char('0'));
            break;
        }
    }
    const JsonParse parsed = parse_json(record);
    if (!parsed.value) return out << QStringLiteral("not JSON: ") + parsed.error;
    const JsonValue &root = *parsed.value;
    if (root.kind != Kind::Object) return out << QStringLiteral("the record is %1, not an object").arg(kind_name(root.kind));

    check_members(root, kRecordMembers, QString(), out);
    const QString *uuid = string_member(root, "uuid");
    if (uuid && !is_uuid4(*uuid)) out << QStringLiteral("uuid %1 is not a lower-case version 4 UUID").arg(shown(*uuid));
    // The record's uuid must be the id the transfer used for this book.
    if (uuid && *uuid != book_id) out << QStringLiteral("uuid %1 is not the book id of the transfer").arg(shown(*uuid));
    const QString *created = string_member(root, "date_created");
    if (created && !is_record_date(*created))
        out << QStringLiteral("date_created %1 is not a local date and time").arg(shown(*created));
    const QString *modified = string_member(root, "date_modified");
    // date_modified is compared only when date_created is present, and the two strings must be
    // identical.
    if (created && modified && *modified != *created)
        out << QStringLiteral("date_modified %1 differs from date_created").arg(shown(*modified));
    // The member must be the string "null": a JSON null is reported by check_members as the wrong
    // kind.
    expect_text(root, "date_published", QStringLiteral("null"), QString(), out);
    expect_text(root, "readable_type", QStringLiteral("book"), QString(), out);
    expect_text(root, "processed_by", QStringLiteral("desktop_app v1.0"), QString(), out);
    const JsonValue *local = root.member(QStringLiteral("local"));
    if (local && local->kind == Kind::Boolean && !local->boolean) out << QStringLiteral("local is false");
    const JsonValue *toc = root.member(QStringLiteral("toc"));
    if (toc && toc->kind == Kind::Array && !toc->elements.empty()) out << QStringLiteral("toc is not empty");

    // Holds the record's uuid first, so the author's and the file's uuids are each checked against
    // it, and the file's against the author's as well.
    QSet<QString> uuids;
    if (uuid) uuids.insert(*uuid);
    if (const JsonValue *author = single_object(root, "authors", out)) {
        const QString where = QStringLiteral("authors[0]: ");
        check_members(*author, kAuthorMembers, where, out);
        const QString *id = string_member(*author, "uuid");
        if (id && !is_uuid4(*id)) out << where + QStringLiteral("uuid %1 is not a lower-case version 4 UUID").arg(shown(*id));
        if (id && uuids.contains(*id)) out << where + QStringLiteral("uuid repeats another uuid of the record");
        if (id) uuids.insert(*id);
        expect_text(*author, "description", QStringLiteral("null"), where, out);
    }
    if (const JsonValue *file = single_object(root, "files", out)) {
        const QString where = QStringLiteral("files[0]: ");
        check_members(*file, kFileMembers, where, out);
        const QString *id = string_member(*file, "uuid");
        if (id && !is_uuid4(*id)) out << where + QStringLiteral("uuid %1 is not a lower-case version 4 UUID").arg(shown(*id));
        if (id && uuids.contains(*id)) out << where + QStringLiteral("uuid repeats another uuid of the record");
        // The file's name must be the book's uuid plus ".epub", and it is checked only when the
        // record's uuid is a string.
        if (uuid) expect_text(*file, "name", *uuid + QStringLiteral(".epub"), where, out);
        const JsonValue *size = file->member(QStringLiteral("size"));
        if (size && size->kind == Kind::Number) {
            // whole_number is empty for a value with a fraction; a whole value must equal the
            // number of EPUB bytes received.
            const auto whole = size->whole_number();
            if (!whole) out << where + QStringLiteral("size %1 is not a whole number").arg(QString::fromLatin1(size->number));
            else if (*whole != epub.size())
                out << where + QStringLiteral("size %1 is not the size of the EPUB received (%2)").arg(*whole).arg(epub.size());
        }
        expect_text(*file, "filetype", QStringLiteral("epub"), where, out);
        const QString *hash = string_member(*file, "sha_hash");
        // The digest is worked out even when sha_hash is missing, but it is compared only with a
        // string sha_hash.
        const QString digest = Sha256::hex_digest_of(epub);
        if (hash && *hash != digest)
            out << where + QStringLiteral("sha_hash %1 is not the SHA-256 of the EPUB received (%2)").arg(shown(*hash), digest);
        expect_text(*file, "readable_type", QStringLiteral("book"), where, out);
    }
    // The layout is checked last and even after other violations, because it compares the whole
    // text with the device's own rendering.
    check_layout(record, root, out);
    return out;
}

// Runs two independent checks: it reads the first local entry header straight from the bytes, then
// lets libzip read the archive's central directory, and it reports problems from both.
QStringList check_book_epub(const QByteArray &epub) {
    QStringList out;
    // Little-endian 16- and 32-bit readers at byte offsets, as zip headers store their numbers.
    const auto u16 = [&](int at) { return int(std::uint8_t(epub[at])) | int(std::uint8_t(epub[at + 1])) << 8; };
    const auto u32 = [&](int at) { return qint64(u16(at)) | qint64(u16(at + 2)) << 16; };
    // 30 bytes is the fixed size of a zip local entry header, which begins with the "PK\x03\x04"
    // signature.
    if (epub.size() < 30 || !epub.startsWith("PK\x03\x04")) {
        out << QStringLiteral("not a zip archive: no entry header at its start");
    } else {
        // The first entry's local header: flags 6, method 8, sizes 18 and 22, name and extra lengths 26 and 28.
        const int flags = u16(6), method = u16(8), name_length = u16(26), extra_length = u16(28);
        // QByteArray::mid stops at the data's end, so a name length that runs past the end gives a
        // shorter name.
        const QByteArray name = epub.mid(30, name_length);
        if (name != "mimetype") {
            out << QStringLiteral("the first entry is %1, not \"mimetype\"").arg(shown(QString::fromLatin1(name)));
        } else {
            if (method != 0) out << QStringLiteral("mimetype is compressed (method %1), not stored").arg(method);
            if (flags & 1) out << QStringLiteral("mimetype is encrypted");
            if (extra_length != 0) out << QStringLiteral("mimetype has an extra field");
            // The length comes from the compressed-size field, which for a stored entry equals the
            // content length; the content is compared only when the entry is stored.
            const QByteArray content = epub.mid(30 + name_length + extra_length, int(u32(18)));
            if (method == 0 && content != kEpubMediaType.latin1())
                out << QStringLiteral("mimetype holds %1, not \"%2\"").arg(shown(QString::fromLatin1(content)), kEpubMediaType);
        }
    }
    zip_error_t error;
    zip_error_init(&error);
    // The buffer source reads the EPUB's bytes in place (the 0 says libzip must not free them), so
    // epub must stay alive until the archive is discarded.
    zip_source_t *source = zip_source_buffer_create(epub.constData(), zip_uint64_t(epub.size()), 0, &error);
    // ZIP_CHECKCONS asks libzip for its extra consistency checks while opening, so a damaged
    // archive fails here.
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (!archive) {
        out << QStringLiteral("the archive cannot be read: %1").arg(QString::fromUtf8(zip_error_strerror(&error)));
        // If opening fails, the source is still this code's to free; once opened, the archive owns
        // it and zip_discard frees both.
        if (source) zip_source_free(source);
    } else {
        // Index 0 is the first entry in the central directory, which must also be "mimetype".
        const char *first = zip_get_num_entries(archive, 0) > 0 ? zip_get_name(archive, 0, 0) : nullptr;
        if (!first || QByteArray(first) != "mimetype")
            out << QStringLiteral("the archive's directory does not list \"mimetype\" first");
        zip_discard(archive);
    }
    zip_error_fini(&error);
    return out;
}

// Record violations come before EPUB ones, each tagged with the book id, and a final line sums up:
// 2 record and 1 EPUB violations give "CHECKED id 3 VIOLATIONS", because the count is taken before
// that line is added.
QStringList book_check_report(const QString &book_id, const QByteArray &record, const QByteArray &epub) {
    QStringList lines;
    for (const QString &v : check_book_record(record, book_id, epub))
        lines << QStringLiteral("VIOLATION %1 RECORD %2").arg(book_id, v);
    for (const QString &v : check_book_epub(epub)) lines << QStringLiteral("VIOLATION %1 EPUB %2").arg(book_id, v);
    lines << (lines.isEmpty() ? QStringLiteral("CHECKED %1 OK").arg(book_id)
                              : QStringLiteral("CHECKED %1 %2 VIOLATIONS").arg(book_id).arg(lines.size()));
    return lines;
}

}  // namespace kiv::sim
