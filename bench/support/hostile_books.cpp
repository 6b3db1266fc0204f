/*
 * Builds EPUB archives that the book preparation should refuse or survive, and checks what a
 * preparation wrote. hostile_cases() returns named cases, each with an expected outcome, an
 * optional text the message should mention, and a write function. That function turns BookParts
 * into an archive through write_book() and RawZip; some cases wrap it to rewrite the archive's end
 * records, or to put files in `scratch` first. prepared_book_faults() opens the input and the
 * output with libzip and reads each package document with libxml2. It reports unclean entry names,
 * manifest items without entries, leaked marker text and spine documents whose body text changed.
 */
#include "bench/support/hostile_books.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QFile>
#include <QUrl>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include "bench/support/bench_books.h"
#include "src/epub/epub_reader.h"
#include "src/epub/sanitize.h"
#include "src/epub/xml_util.h"

namespace kiv::bench {

namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray number(qint64 n) { return QByteArray::number(n); }

// A Run pairs bytes with a repeat count, and this one appears once; Run{"<i></i>", n} stands for n
// copies of a seven-byte element.
Run once(const QByteArray &bytes) { return Run{bytes, 1}; }

// Prose for text fixtures: words and spaces, no markup, no ligatures.
const QByteArray kProse = "The quick brown owl jumps over the lazy dog near the river bank. ";

// The entry is left empty, so write_book() stores the chapter under OEBPS/ plus its href; the last
// field puts the chapter in the table of contents.
Chapter chapter(int index, std::vector<Run> body) {
    return Chapter{"c" + number(index) + ".xhtml", chapter_runs(body), {}, true};
}

// `count` small chapters, each with a text of its own.
std::vector<Chapter> plain_chapters(int count) {
    std::vector<Chapter> out;
    out.reserve(size_t(count));
    for (int i = 1; i <= count; ++i) out.push_back(chapter(i, {once("<p>Text of chapter " + number(i) + ".</p>")}));
    return out;
}

// Gives the replacement text of the entity declarations below; 100000 yields a 100 KB entity of x
// characters.
QByteArray entity_of(qint64 bytes) { return QByteArray(qsizetype(bytes), 'x'); }

// A chapter nested `depth` elements deep with a text at every level and a
// paragraph after the deep part.
std::vector<Run> nested_body(qint64 depth) {
    // The opening and the closing divs each repeat `depth` times, so the innermost text sits
    // `depth` levels down and the elements still balance.
    return {once("<p>before the deep part</p>"), Run{"<div>level ", depth}, once("innermost text"),
            Run{"</div>", depth}, once("<p>after the deep part</p>")};
}

// The parts function is captured inside the write lambda, so a case's book is generated only when
// it is written, and generated anew at each write.
HostileCase book_case(QString name, Outcome outcome, QString mentions, std::function<BookParts()> parts) {
    HostileCase c;
    c.name = std::move(name);
    c.outcome = outcome;
    c.message_mentions = std::move(mentions);
    c.write = [parts = std::move(parts)](const QString &path) { return write_book(path, parts()); };
    return c;
}

// ---- archives with a second directory ------------------------------------------

quint64 le_at(const QByteArray &b, qsizetype at, int bytes) {
    // Reads `bytes` bytes starting at `at` as a little-endian number, the byte order of zip
    // records; the four bytes 50 4b 05 06 give 0x06054b50.
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | quint8(b[at + i]);
    return v;
}

void put_le(QByteArray &b, qsizetype at, quint64 v, int bytes) {
    // Overwrites `bytes` bytes in place, lowest byte first; bits of `v` above that width are
    // dropped.
    for (int i = 0; i < bytes; ++i) b[at + i] = char((v >> (8 * i)) & 0xff);
}

// Gives the archive at `path` (written without a comment) a second central
// directory after its end record: the records that `keep` lets through, in
// order, under an end record of its own whose comment length runs past the end
// of the file. The zip library takes such an end record for damaged and reads
// the first directory; a reader that takes the last end record reads the
// second. `patch_first` may then change the first directory's records (its
// argument: the offset of each record in the file).
bool add_second_directory(const QString &path, const std::function<bool(int, const QByteArray &)> &keep,
                          const std::function<void(QByteArray &, const std::vector<qsizetype> &)> &patch_first = {}) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) return false;
    QByteArray bytes = file.readAll();
    // With no archive comment, the end-of-central-directory record is exactly the last 22 bytes.
    const qsizetype end = bytes.size() - 22;
    // Returns false for a file shorter than an end record, or one whose last 22 bytes do not begin
    // with the end signature, as happens when the archive has a comment.
    if (end < 0 || le_at(bytes, end, 4) != 0x06054b50) return false;
    // Offset 10 of the end record holds the total count of directory records, and offset 16 holds
    // the directory's start in the file.
    const quint64 count = le_at(bytes, end + 10, 2);
    qsizetype at = qsizetype(le_at(bytes, end + 16, 4));
    std::vector<qsizetype> records;
    QByteArray second;
    quint64 kept = 0;
    for (quint64 i = 0; i < count; ++i) {
        // A central record is 46 fixed bytes plus its name, extra field and comment, whose lengths
        // sit at offsets 28, 30 and 32; a 20-byte name with no extra field or comment gives 66.
        const qsizetype length = 46 + qsizetype(le_at(bytes, at + 28, 2) + le_at(bytes, at + 30, 2) + le_at(bytes, at + 32, 2));
        const QByteArray record = bytes.mid(at, length);
        records.push_back(at);
        if (keep(int(i), record)) {
            second += record;
            ++kept;
        }
        at += length;
    }
    // Patching happens after every offset is gathered, and `second` already holds copies taken
    // before it, so the second directory keeps the unpatched records.
    if (patch_first) patch_first(bytes, records);
    QByteArray end_record = bytes.mid(end, 22);
    // Both the count on this disk and the total count become the kept count; offset 12 gets the
    // size of the copied records.
    put_le(end_record, 8, kept, 2);
    put_le(end_record, 10, kept, 2);
    put_le(end_record, 12, quint64(second.size()), 4);
    // The second directory begins where the old file ended, since it is appended right there.
    put_le(end_record, 16, quint64(bytes.size()), 4);
    // A comment length of 0xffff runs past the end of the file, because nothing follows this
    // record.
    put_le(end_record, 20, 0xffff, 2);
    bytes += second + end_record;
    // The file only grows, so writing everything from the start replaces the old contents without
    // truncating.
    return file.seek(0) && file.write(bytes) == bytes.size();
}

// ---- reading archives for the checks ----------------------------------------

struct ZipCloser {
    // zip_discard closes the archive without writing any changes, which is all a read-only check
    // needs.
    void operator()(zip_t *zip) const { zip_discard(zip); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr open_zip(const QString &path) {
    int error = 0;
    // The error code is dropped; callers only see a null pointer when opening fails.
    return ZipPtr(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error));
}

// The entry's bytes; empty optional when it is missing or unreadable.
std::optional<QByteArray> entry_bytes(zip_t *zip, const QByteArray &name) {
    if (name.contains('\0')) return std::nullopt;  // no entry can be looked up by such a name
    zip_stat_t st;
    if (zip_stat(zip, name.constData(), 0, &st) != 0) return std::nullopt;
    zip_file_t *file = zip_fopen_index(zip, st.index, 0);
    if (!file) return std::nullopt;
    // The buffer is sized by the stated uncompressed size; a short read, such as data that
    // inflates to less than stated, gives no bytes at all.
    QByteArray data(qsizetype(st.size), Qt::Uninitialized);
    const zip_int64_t n = zip_fread(file, data.data(), st.size);
    zip_fclose(file);
    if (n != zip_int64_t(st.size)) return std::nullopt;
    return data;
}

// Empty and "." segments are dropped, and ".." cancels the previous real segment. A ".." with
// nothing to cancel stays, so a path that leaves the archive keeps its leading "..". For example,
// a/./b/../c gives a/c, and a/../../x gives ../x.
QByteArray normalized(const QByteArray &path) {
    QList<QByteArray> out;
    for (const QByteArray &segment : path.split('/')) {
        if (segment.isEmpty() || segment == ".") continue;
        if (segment == ".." && !out.isEmpty() && out.last() != "..") {
            out.removeLast();
            continue;
        }
        out.append(segment);
    }
    return out.join('/');
}

QByteArray folder_of(const QByteArray &path) {
    const qsizetype slash = path.lastIndexOf('/');
    // A name with no slash lies at the archive's top, whose folder is empty.
    return slash < 0 ? QByteArray() : path.left(slash);
}

QByteArray resolved(const QByteArray &folder, const QByteArray &href) {
    // Percent escapes are decoded before joining. c2.xhtml%00.png therefore becomes a name with a
    // NUL byte, which entry_bytes() refuses to look up.
    const QByteArray decoded = QByteArray::fromPercentEncoding(href);
    return normalized(folder.isEmpty() ? decoded : folder + '/' + decoded);
}

using XmlDoc = std::unique_ptr<xmlDoc, xml::DocDeleter>;

XmlDoc parse_strict(const QByteArray &bytes) {
    // Network access is off, very large texts and deep trees are accepted, and errors and warnings
    // are not printed; a null result means the bytes are not well-formed.
    return XmlDoc(xmlReadMemory(bytes.constData(), int(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

xmlNode *first_element(xmlNode *node, const char *name) {
    // Walks depth-first in document order, entering only element children; when a branch ends it
    // climbs to the nearest ancestor that has a next sibling, and it stops at the tree's top.
    for (xmlNode *n = node; n;) {
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, xml::x(name)) == 0) return n;
        if (n->children && n->type == XML_ELEMENT_NODE) {
            n = n->children;
            continue;
        }
        while (n && !n->next) n = n->parent;
        if (n) n = n->next;
    }
    return nullptr;
}

QByteArray attr(xmlNode *node, const char *name) {
    xmlChar *value = xmlGetProp(node, xml::x(name));
    // A missing attribute gives a null value, which becomes an empty byte array.
    QByteArray out(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return out;
}

// The package document of an archive: its folder, manifest (id to href) and
// spine ids.
struct Package {
    // The folder of the package document, against which manifest hrefs are resolved.
    QByteArray folder;
    // Maps item id to href; when an id repeats, its last href wins.
    std::map<QByteArray, QByteArray> manifest;
    // The idref of each element child of the spine, in order, whatever that element is named.
    QList<QByteArray> spine;
    // Set only once the container and the package document were both found and parsed.
    bool ok = false;
};

Package read_package(zip_t *zip) {
    Package p;
    const auto container = entry_bytes(zip, "META-INF/container.xml");
    if (!container) return p;
    XmlDoc c = parse_strict(*container);
    // Only the first rootfile in the container is followed.
    xmlNode *rootfile = c ? first_element(xmlDocGetRootElement(c.get()), "rootfile") : nullptr;
    if (!rootfile) return p;
    const QByteArray opf_path = attr(rootfile, "full-path");
    const auto opf = entry_bytes(zip, opf_path);
    if (!opf) return p;
    XmlDoc doc = parse_strict(*opf);
    if (!doc) return p;
    p.folder = folder_of(opf_path);
    xmlNode *root = xmlDocGetRootElement(doc.get());
    // The outer loop runs at most once: it steps into the first manifest's children, and the break
    // ends it. A manifest with no children skips the body.
    for (xmlNode *n = first_element(root, "manifest"); n && (n = n->children);) {
        for (; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, xml::x("item")) == 0)
                p.manifest[attr(n, "id")] = attr(n, "href");
        break;
    }
    // A book without a spine leaves the list empty and still counts as read.
    if (xmlNode *spine = first_element(root, "spine"))
        for (xmlNode *n = spine->children; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE) p.spine.append(attr(n, "idref"));
    p.ok = true;
    return p;
}

// The text of a document's body, white space runs as one space.
std::optional<QByteArray> body_text(const QByteArray &document) {
    XmlDoc doc = parse_strict(document);
    if (!doc) return std::nullopt;
    xmlNode *body = first_element(xmlDocGetRootElement(doc.get()), "body");
    // A document without a body counts as empty text, unlike a document that fails to parse, which
    // gives no value.
    if (!body) return QByteArray();
    xmlChar *text = xmlNodeGetContent(body);
    const QByteArray raw(reinterpret_cast<const char *>(text));
    xmlFree(text);
    // simplified() trims both ends and turns every inner run of white space into one space, so
    // markup that was only reformatted compares equal.
    return raw.simplified();
}

// Returns the first reason that applies, checked in this order: backslash, control byte, leading
// slash, dot segment. It returns empty when none applies, so ..\c2.xhtml is reported for its
// backslash.
QString bad_entry_name(const QByteArray &name) {
    if (name.contains('\\')) return QStringLiteral("a backslash");
    for (char c : name)
        if (quint8(c) < 0x20) return QStringLiteral("a control character");
    if (name.startsWith('/')) return QStringLiteral("a leading /");
    for (const QByteArray &segment : name.split('/'))
        if (segment == "." || segment == "..") return QStringLiteral("a . or .. step");
    return {};
}

}  // namespace

// Wraps the body runs in a fixed XHTML header run and footer run, so runs_size() of a frame with
// an empty paragraph measures the bytes around the paragraph text.
std::vector<Run> chapter_runs(const std::vector<Run> &body) {
    std::vector<Run> runs{once("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/"
                               "xhtml\"><head><title>Chapter</title></head><body>")};
    runs.insert(runs.end(), body.begin(), body.end());
    runs.push_back(once("</body></html>\n"));
    return runs;
}

bool write_book(const QString &path, const BookParts &parts) {
    RawZip zip;
    // The mimetype entry goes first and uncompressed, ahead of every other entry.
    zip.add_stored("mimetype", "application/epub+zip");
    zip.add_deflated("META-INF/container.xml",
                     {once("<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:"
                           "opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
                           "media-type=\"application/oebps-package+xml\"/></rootfiles></container>")});
    QByteArray manifest, spine, links;
    int toc_index = 0;
    // Chapter ids are c1, c2 and so on by position, whatever the href. Only chapters with in_toc
    // get a link, and links are numbered by their own count, so link_text sees 0, 1, 2 even when
    // chapters are skipped.
    for (size_t i = 0; i < parts.chapters.size(); ++i) {
        const Chapter &c = parts.chapters[i];
        const QByteArray id = "c" + number(qint64(i) + 1);
        manifest += "<item id=\"" + id + "\" href=\"" + c.href + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        if (c.in_toc) {
            // Without link_text the links read Chapter 1, Chapter 2 and so on.
            const QByteArray text = parts.link_text ? parts.link_text(toc_index) : "Chapter " + number(toc_index + 1);
            links += "<li><a href=\"" + c.href + "\">" + text + "</a></li>";
            ++toc_index;
        }
    }
    // The nav item comes before the chapters, so N chapters make N + 1 manifest items before
    // extra_manifest; the identifier and the modified value are fixed text.
    zip.add_deflated("OEBPS/content.opf",
                     {once("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + parts.package_doctype +
                           "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
                           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">"
                           "urn:uuid:3b0c5c43-7d0e-4a40-9d61-8f3ad7e2b1a5</dc:identifier><dc:title>" +
                           parts.title + "</dc:title>" +
                           (parts.creator.isEmpty() ? QByteArray() : "<dc:creator>" + parts.creator + "</dc:creator>") +
                           "<dc:language>en</dc:language><meta property=\"dcterms:modified\">"
                           "2000-01-01T00:00:00Z</meta></metadata><manifest><item id=\"nav\" href=\"nav.xhtml\" "
                           "media-type=\"application/xhtml+xml\" properties=\"nav\"/>" +
                           manifest + parts.extra_manifest + "</manifest><spine>" + spine + "</spine></package>")});
    zip.add_deflated("OEBPS/nav.xhtml",
                     {once("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + parts.nav_doctype +
                           "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">"
                           "<head><title>Contents</title></head><body><nav epub:type=\"toc\"><ol>" +
                           links + "</ol></nav></body></html>")});
    // An entry of "-" writes no archive entry for the chapter, leaving room for aliases or for
    // nothing. An empty entry stores the chapter under OEBPS/ plus its href, and any other entry
    // under exactly that name.
    for (const Chapter &c : parts.chapters)
        if (c.entry != "-") zip.add_deflated(c.entry.isEmpty() ? "OEBPS/" + c.href : c.entry, c.body);
    // extra runs after every chapter entry, so inside it entry_count() - 1 is the last chapter's
    // entry.
    if (parts.extra) parts.extra(zip);
    return zip.write(path);
}

std::vector<HostileCase> hostile_cases(bool full_size, const QString &scratch) {
    std::vector<HostileCase> cases;
    const qint64 entry_cap = kMaxEntryBytes;
    const qint64 book_cap = kMaxBookBytes;

    // ---- decompression bombs and archive tricks -------------------------------
    {
        // The small size passes the entry cap by one MiB, and the full size asks for 250 MiB; each
        // <i></i> is seven bytes, so bytes / 7 copies inflate to about `bytes`.
        const qint64 bytes = full_size ? 250 * MiB : entry_cap + MiB;
        cases.push_back(book_case(QStringLiteral("chapter of tiny elements inflating to %1 MB").arg(bytes / MiB),
                                  Outcome::Refused, QStringLiteral("OEBPS/c1.xhtml"), [bytes] {
                                      BookParts p;
                                      p.chapters = {chapter(1, {Run{"<i></i>", bytes / 7}})};
                                      return p;
                                  }));
    }
    if (full_size) {
        cases.push_back(book_case(QStringLiteral("20 chapters of 100 MB text"), Outcome::Refused,
                                  QStringLiteral("OEBPS/c"), [] {
                                      BookParts p;
                                      for (int i = 1; i <= 20; ++i)
                                          p.chapters.push_back(chapter(i, {Run{"<p>" + kProse + "</p>", 100 * MiB / 72}}));
                                      return p;
                                  }));
        // Dense chapters just under the entry cap, up to and past the documents cap.
        const int fitting = int(kMaxBookDocumentBytes / (entry_cap - MiB));
        for (int count : {fitting, fitting + 1})
            cases.push_back(book_case(
                QStringLiteral("%1 chapters just under the entry cap").arg(count),
                count > fitting ? Outcome::Refused : Outcome::Prepared,
                count > fitting ? QStringLiteral("(at document c") : QString(), [entry_cap, count] {
                    BookParts p;
                    for (int i = 1; i <= count; ++i)
                        p.chapters.push_back(chapter(i, {Run{"<p>" + kProse + "</p>", (entry_cap - MiB) / 72}}));
                    return p;
                }));
    }
    cases.push_back(book_case(QStringLiteral("fonts just under the entry cap, past the book cap"), Outcome::Refused,
                              QStringLiteral("OEBPS/fonts/f"), [entry_cap, book_cap] {
                                  BookParts p;
                                  p.chapters = plain_chapters(1);
                                  // One font more than the book cap holds at the entry cap minus
                                  // one MiB each, so each font alone passes the entry check and
                                  // only their sum passes the book cap.
                                  const int count = int(book_cap / (entry_cap - MiB)) + 1;
                                  for (int i = 1; i <= count; ++i)
                                      p.extra_manifest += "<item id=\"f" + number(i) + "\" href=\"fonts/f" + number(i) +
                                                          ".ibmf\" media-type=\"application/octet-stream\"/>";
                                  p.extra = [count, entry_cap](RawZip &zip) {
                                      for (int i = 1; i <= count; ++i)
                                          zip.add_deflated("OEBPS/fonts/f" + number(i) + ".ibmf",
                                                           {Run{QByteArray(1, char(i)), entry_cap - MiB}});
                                  };
                                  return p;
                              }));
    cases.push_back(book_case(QStringLiteral("chapter declaring 1000 bytes, inflating to 2 MB"), Outcome::Refused,
                              QStringLiteral("OEBPS/c2.xhtml"), [] {
                                  BookParts p;
                                  p.chapters = plain_chapters(1);
                                  p.chapters.push_back(chapter(2, {Run{"<p>" + kProse + "</p>", 2 * MiB / 72}}));
                                  // Sets the size the last entry, chapter 2, declares to 1000
                                  // bytes, while its data inflates to about 2 MiB.
                                  p.extra = [](RawZip &zip) { zip.declare_size(zip.entry_count() - 1, 1000); };
                                  return p;
                              }));
    {
        // One chapter a byte over the entry cap; the book, its documents and
        // its elements stay far below their own caps.
        const std::vector<Run> frame = chapter_runs({once("<p>"), once("</p>")});
        // The text is sized so that the whole entry, frame included, comes to entry_cap + 1 bytes.
        // It is split into whole 65-byte prose runs plus a tail of a characters for the remainder.
        const qint64 text = entry_cap + 1 - runs_size(frame);
        cases.push_back(book_case(QStringLiteral("chapter one byte over the entry cap"), Outcome::Refused,
                                  QStringLiteral("OEBPS/c2.xhtml inflates to more than 32 MiB"), [text] {
                                      BookParts p;
                                      p.chapters = plain_chapters(1);
                                      p.chapters.push_back(chapter(2, {once("<p>"), Run{kProse, text / kProse.size()},
                                                                       once(QByteArray(text % kProse.size(), 'a')),
                                                                       once("</p>")}));
                                      return p;
                                  }));
    }
    cases.push_back(book_case(QStringLiteral("2000 entries sharing one 10 MB deflate stream"), Outcome::Refused,
                              QStringLiteral("OEBPS/c"), [] {
                                  BookParts p;
                                  // Only chapter 1 has data of its own, about 10 MiB of
                                  // paragraphs.
                                  p.chapters = {chapter(1, {Run{"<p>" + kProse + "</p>", 10 * MiB / 72}})};
                                  for (int i = 2; i <= 2000; ++i)
                                      p.chapters.push_back(Chapter{"c" + number(i) + ".xhtml", {}, "-", true});
                                  // The chapters' own entries are skipped ("-"); the aliases stand in.
                                  p.extra = [](RawZip &zip) {
                                      // No chapter after the first wrote an entry, so the last
                                      // entry here is chapter 1's; every alias points at its one
                                      // deflate stream.
                                      const int first = zip.entry_count() - 1;
                                      for (int i = 2; i <= 2000; ++i)
                                          zip.add_alias("OEBPS/c" + number(i) + ".xhtml", first);
                                  };
                                  return p;
                              }));
    // Two directories: the zip library reads the first, whose entries share
    // their data or point at another entry's; the last one, which a simple
    // backward scan finds, lists clean entries.
    {
        HostileCase c = book_case(QStringLiteral("second directory hiding entries that share data"), Outcome::Refused,
                                  QStringLiteral("archive directory read two ways"), [] {
                                      BookParts p;
                                      p.chapters = plain_chapters(1);
                                      for (int i = 2; i <= 6; ++i)
                                          p.chapters.push_back(Chapter{"c" + number(i) + ".xhtml", {}, "-", true});
                                      p.extra = [](RawZip &zip) {
                                          const int first = zip.entry_count() - 1;
                                          for (int i = 2; i <= 6; ++i)
                                              zip.add_alias("OEBPS/c" + number(i) + ".xhtml", first);
                                      };
                                      return p;
                                  });
        // Keeps the plain writer and wraps it, so the second directory is added once the archive
        // exists on disk.
        const auto write = c.write;
        c.write = [write](const QString &path) {
            std::set<quint64> seen;  // local header offsets: each piece of data once
            return write(path) && add_second_directory(path, [&seen](int, const QByteArray &record) {
                       // Offset 42 of a central record holds its local header offset; only the
                       // first record for each offset passes, so the aliases drop out of the
                       // second directory.
                       return seen.insert(le_at(record, 42, 4)).second;
                   });
        };
        cases.push_back(std::move(c));
    }
    {
        HostileCase c = book_case(QStringLiteral("second directory with an entry's data elsewhere"), Outcome::Refused,
                                  QStringLiteral("archive directory read two ways"), [] {
                                      BookParts p;
                                      p.chapters = {chapter(1, {once("<p>Same text.</p>")}),
                                                    chapter(2, {once("<p>Same text.</p>")})};
                                      return p;
                                  });
        const auto write = c.write;
        c.write = [write](const QString &path) {
            // The first directory's last record (chapter 2) points at the
            // local header of the one before it (chapter 1, same size).
            return write(path) && add_second_directory(
                                      path, [](int, const QByteArray &) { return true; },
                                      [](QByteArray &bytes, const std::vector<qsizetype> &records) {
                                          const qsizetype last = records.back();
                                          const qsizetype before = records[records.size() - 2];
                                          put_le(bytes, last + 42, le_at(bytes, before + 42, 4), 4);
                                      });
        };
        cases.push_back(std::move(c));
    }
    cases.push_back(book_case(QStringLiteral("entry names with backslashes"), Outcome::Prepared, {}, [] {
        BookParts p;
        p.chapters = plain_chapters(2);
        // Backslash names are expected to be prepared, and prepared_book_faults() checks that no
        // output entry keeps a backslash.
        p.chapters[0].href = "Text\\c1.xhtml";
        p.chapters[1].href = "..\\c2.xhtml";
        return p;
    }));
    cases.push_back(book_case(QStringLiteral("entry names with NUL bytes"), Outcome::Prepared, {}, [] {
        BookParts p;
        p.chapters = plain_chapters(3);
        // A manifest name with an escaped NUL, pointing before it at a real entry.
        p.chapters[1].href = "c2.xhtml%00.png";
        p.chapters[1].entry = "OEBPS/c2.xhtml";
        // An archive name with a NUL byte in it.
        p.chapters[2].entry = QByteArray("OEBPS/c3.xhtml\0/../../evil", 26);
        return p;
    }));
    cases.push_back(book_case(QStringLiteral("entry names with .. steps inside the book"), Outcome::Prepared, {}, [] {
        BookParts p;
        p.chapters = plain_chapters(2);
        // sub/../c1.xhtml resolves to OEBPS/c1.xhtml, and ../top/c2.xhtml resolves to
        // top/c2.xhtml; both stay inside the archive.
        p.chapters[0].href = "sub/../c1.xhtml";
        p.chapters[0].entry = "OEBPS/c1.xhtml";
        p.chapters[1].href = "../top/c2.xhtml";
        p.chapters[1].entry = "top/c2.xhtml";
        return p;
    }));
    cases.push_back(book_case(QStringLiteral("entry names with .. steps out of the book"), Outcome::Refused,
                              QStringLiteral("../evil.xhtml"), [] {
                                  BookParts p;
                                  p.chapters = plain_chapters(2);
                                  // Seen from OEBPS, ../../evil.xhtml resolves to ../evil.xhtml,
                                  // the very name it is stored under, above the archive's root.
                                  p.chapters[1].href = "../../evil.xhtml";
                                  p.chapters[1].entry = "../evil.xhtml";
                                  return p;
                              }));

    // ---- XML that explodes ----------------------------------------------------
    cases.push_back(book_case(QStringLiteral("100 KB entity 10000 times in the title"), Outcome::Refused,
                              QStringLiteral("OEBPS/content.opf"), [] {
                                  BookParts p;
                                  // A 100000-byte internal entity referenced 10000 times would
                                  // expand the title to about 10^9 bytes.
                                  p.package_doctype = "<!DOCTYPE package [<!ENTITY big \"" + entity_of(100000) + "\">]>";
                                  p.title = QByteArray("&big;").repeated(10000);
                                  p.chapters = plain_chapters(1);
                                  return p;
                              }));
    cases.push_back(book_case(QStringLiteral("100 KB entity 10000 times in the link texts"), Outcome::Refused,
                              QStringLiteral("nav.xhtml"), [] {
                                  BookParts p;
                                  p.nav_doctype = "<!DOCTYPE html [<!ENTITY big \"" + entity_of(100000) + "\">]>";
                                  p.chapters = plain_chapters(10);
                                  // Ten links with 1000 references each make 10000 references to
                                  // the 100 KB entity in all.
                                  p.link_text = [](int) { return QByteArray("&big;").repeated(1000); };
                                  return p;
                              }));
    cases.push_back(book_case(QStringLiteral("nested entities in the title"), Outcome::Refused, {}, [] {
        BookParts p;
        QByteArray decls = "<!ENTITY e0 \"lol\">";
        // Each level holds ten references to the level below, so e9 would expand to 10^9 copies of
        // lol.
        for (int i = 1; i <= 9; ++i)
            decls += "<!ENTITY e" + number(i) + " \"" + ("&e" + number(i - 1) + ";").repeated(10) + "\">";
        p.package_doctype = "<!DOCTYPE package [" + decls + "]>";
        p.title = "&e9;";
        p.chapters = plain_chapters(1);
        return p;
    }));
    {
        HostileCase c = book_case(QStringLiteral("external entities and DTD"), Outcome::Prepared, {}, [scratch] {
            // Both files sit in `scratch` and are named by absolute file URLs: one as an external
            // DTD, the other as an external entity used in the title and the link texts.
            const QByteArray secret = QFile::encodeName(scratch + QStringLiteral("/secret.txt"));
            const QByteArray dtd = QFile::encodeName(scratch + QStringLiteral("/secret.dtd"));
            BookParts p;
            p.package_doctype = "<!DOCTYPE package SYSTEM \"file://" + dtd + "\" [<!ENTITY ext SYSTEM \"file://" +
                                secret + "\">]>";
            p.title = "Title &ext;";
            p.nav_doctype = p.package_doctype;
            p.link_text = [](int) { return QByteArray("Link &ext;"); };
            p.chapters = plain_chapters(1);
            return p;
        });
        const auto write = c.write;
        // Both files are written before the book, each holding a marker that begins with SECRET-;
        // prepared_book_faults() reports any output entry, or the record, that holds
        // must_not_leak.
        c.write = [write, scratch](const QString &path) {
            QFile secret(scratch + QStringLiteral("/secret.txt"));
            QFile dtd(scratch + QStringLiteral("/secret.dtd"));
            return secret.open(QIODevice::WriteOnly) && secret.write("SECRET-FILE-CONTENT") > 0 &&
                   dtd.open(QIODevice::WriteOnly) &&
                   dtd.write("<!ENTITY title \"SECRET-DTD-CONTENT\">") > 0 && write(path);
        };
        c.must_not_leak = "SECRET-";
        cases.push_back(std::move(c));
    }

    // ---- deep, long and dense documents -----------------------------------------
    for (qint64 depth : {qint64(300), qint64(10000), qint64(100000)})
        cases.push_back(book_case(QStringLiteral("chapter nested %1 deep").arg(depth), Outcome::Prepared, {},
                                  [depth] {
                                      BookParts p;
                                      p.chapters = {chapter(1, nested_body(depth))};
                                      return p;
                                  }));
    // The sizes are 5 MiB and 64 KiB under the entry cap; 1024 bytes are held back for the frame
    // and the closing text, so the entry stays below `bytes`.
    for (qint64 bytes : {qint64(5 * MiB), entry_cap - 64 * 1024})
        cases.push_back(book_case(QStringLiteral("text node of %1 bytes").arg(bytes), Outcome::Prepared, {}, [bytes] {
            BookParts p;
            p.chapters = {chapter(1, {once("<p>"), Run{kProse, (bytes - 1024) / kProse.size()},
                                      once("the very end</p><p>after the long text</p>")})};
            return p;
        }));

    cases.push_back(book_case(QStringLiteral("chapter of %1 tiny elements").arg(kMaxDocumentNodes + 1),
                              Outcome::Refused, QStringLiteral("c1.xhtml"), [] {
                                  BookParts p;
                                  // One element more than kMaxDocumentNodes, each an empty
                                  // <i></i>.
                                  p.chapters = {chapter(1, {Run{"<i></i>", kMaxDocumentNodes + 1}})};
                                  return p;
                              }));

    // ---- many chapters, many entries ------------------------------------------
    // With the navigation document, one item more than a manifest may list
    // (and fewer entries than an archive may).
    cases.push_back(book_case(QStringLiteral("%1 chapters, the manifest one past its cap").arg(kMaxManifestItems),
                              Outcome::Refused, QStringLiteral("the manifest lists"), [] {
                                  BookParts p;
                                  p.chapters = plain_chapters(int(kMaxManifestItems));
                                  return p;
                              }));
    {
        // As many chapters as a manifest may list; at full size they also
        // come to as many document bytes as a book may hold.
        const int count = int(full_size ? kMaxManifestItems - 1 : 10000);
        // At full size each chapter gets (kMaxBookDocumentBytes - 16 MiB) / count / 72 paragraphs
        // of 72 bytes; otherwise 10000 chapters get one paragraph each.
        const qint64 paragraphs = full_size ? (kMaxBookDocumentBytes - 16 * MiB) / count / 72 : 1;
        cases.push_back(book_case(QStringLiteral("%1 chapters of %2 bytes").arg(count).arg(paragraphs * 72),
                                  Outcome::Prepared, {}, [count, paragraphs] {
                                      BookParts p;
                                      p.chapters = plain_chapters(count);
                                      for (Chapter &c : p.chapters)
                                          c.body.insert(c.body.end() - 1, Run{"<p>" + kProse + "</p>", paragraphs});
                                      return p;
                                  }));
    }
    {
        // More entries than an archive may list: refused from its end
        // records, before any reader allocates for them.
        const int count = full_size ? 2000000 : 70000;
        cases.push_back(book_case(QStringLiteral("%1 entries beside a small book").arg(count), Outcome::Refused,
                                  // with the book's own seven
                                  QStringLiteral("the archive lists %1 entries, more than 65535").arg(count + 7),
                                  [count] {
                                      BookParts p;
                                      p.chapters = plain_chapters(3);
                                      p.extra = [count](RawZip &zip) {
                                          for (int i = 0; i < count; ++i)
                                              zip.add_stored("junk/" + number(i) + ".txt", "x");
                                      };
                                      return p;
                                  }));
    }

    // ---- large pictures ---------------------------------------------------------
    {
        // Six colour PNGs, each decoding to 7000 x 7000 x 4 bytes at full size.
        const int side = full_size ? 7000 : 1200;
        cases.push_back(book_case(QStringLiteral("6 PNG pictures of %1x%1").arg(side), Outcome::Prepared, {}, [side] {
            BookParts p;
            p.chapters = plain_chapters(6);
            for (int i = 1; i <= 6; ++i) {
                // Each picture goes into its own chapter, just before that chapter's closing run.
                p.chapters[std::size_t(i - 1)].body.insert(p.chapters[std::size_t(i - 1)].body.end() - 1,
                                                           once("<p><img src=\"p" + number(i) + ".png\" alt=\"\"/></p>"));
                p.extra_manifest +=
                    "<item id=\"p" + number(i) + "\" href=\"p" + number(i) + ".png\" media-type=\"image/png\"/>";
            }
            p.extra = [side](RawZip &zip) {
                // The PNGs are stored rather than deflated, each made from its own seed.
                for (int i = 1; i <= 6; ++i) zip.add_stored("OEBPS/p" + number(i) + ".png", make_png(side, side, quint32(i)));
            };
            return p;
        }));
    }
    return cases;
}

QStringList prepared_book_faults(const QString &input, const QString &output, const QString &record,
                                 const QByteArray &must_not_leak) {
    QStringList faults;
    ZipPtr in = open_zip(input);
    ZipPtr out = open_zip(output);
    // If either archive fails to open, the check ends with that single finding.
    if (!in || !out) return {QStringLiteral("cannot open the input or the output archive")};
    const Package in_package = read_package(in.get());
    const Package out_package = read_package(out.get());
    if (!in_package.ok || !out_package.ok) return {QStringLiteral("cannot read a package document")};

    // Names: clean, and every manifest item has its entry.
    const zip_int64_t count = zip_get_num_entries(out.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // Names are taken raw, with no encoding conversion, so control bytes and backslashes are
        // checked as stored.
        const char *name = zip_get_name(out.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
        const QString bad = bad_entry_name(name ? QByteArray(name) : QByteArray());
        if (!bad.isEmpty()) faults << QStringLiteral("output entry %1 has %2").arg(QString::fromUtf8(name), bad);
        if (!must_not_leak.isEmpty()) {
            // An entry is read whole only when a marker was given to search for.
            const auto data = entry_bytes(out.get(), name);
            if (data && data->contains(must_not_leak))
                faults << QStringLiteral("output entry %1 holds %2").arg(QString::fromUtf8(name),
                                                                         QString::fromUtf8(must_not_leak));
        }
    }
    // Each output manifest href is resolved against the output package's folder and must name a
    // readable entry.
    for (const auto &[id, href] : out_package.manifest)
        if (!entry_bytes(out.get(), resolved(out_package.folder, href)))
            faults << QStringLiteral("output manifest item %1 (%2) has no entry")
                          .arg(QString::fromUtf8(id), QString::fromUtf8(href));
    if (!must_not_leak.isEmpty()) {
        QFile json(record);
        // A record that is missing or cannot be opened adds nothing to the list.
        if (json.open(QIODevice::ReadOnly) && json.readAll().contains(must_not_leak))
            faults << QStringLiteral("the record holds %1").arg(QString::fromUtf8(must_not_leak));
    }

    // Every spine document's text.
    for (const QByteArray &id : in_package.spine) {
        // Spine ids without a manifest item, names that resolve above the archive's root, and
        // entries the input cannot read are skipped, so the output is only asked for text the
        // input had.
        const auto href = in_package.manifest.find(id);
        if (href == in_package.manifest.end()) continue;
        const QByteArray in_name = resolved(in_package.folder, href->second);
        if (in_name.startsWith("..")) continue;
        const auto in_bytes = entry_bytes(in.get(), in_name);
        if (!in_bytes) continue;  // nothing in the book to carry over
        const auto out_href = out_package.manifest.find(id);
        // The output item is found by the same id, so its href may differ from the input's.
        const auto out_bytes = out_href == out_package.manifest.end()
                                   ? std::nullopt
                                   : entry_bytes(out.get(), resolved(out_package.folder, out_href->second));
        const QString what = QStringLiteral("spine document %1 (%2)").arg(QString::fromUtf8(id), QString::fromUtf8(in_name));
        if (!out_bytes) {
            faults << what + QStringLiteral(" is missing");
            continue;
        }
        const auto expected = body_text(*in_bytes);
        const auto actual = body_text(*out_bytes);
        // An output body that fails to parse is reported, but an input body that fails to parse is
        // not compared at all.
        if (!actual) {
            faults << what + QStringLiteral(" is not well-formed XML in the output");
        } else if (expected && *expected != *actual) {
            qsizetype at = 0;
            while (at < expected->size() && at < actual->size() && expected->at(at) == actual->at(at)) ++at;
            faults << what + QStringLiteral(" lost text: %1 characters expected, %2 found, first difference at %3")
                                 .arg(expected->size())
                                 .arg(actual->size())
                                 .arg(at);
        }
    }
    return faults;
}

}  // namespace kiv::bench
