// EPUB writer on libxml2 and libdeflate.
#include "src/epub/epub_writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <vector>

#include <QDateTime>
#include <QFile>
#include <QUuid>
#include <libdeflate.h>

#include "src/base/parallel.h"
#include "src/epub/epub3_metadata.h"
#include "src/epub/epub_paths.h"
#include "src/epub/xml_util.h"
#include "src/zip/zip_error.h"
#include "src/zip/zip_writer.h"

namespace kiv {

namespace {

using xml::x;

// The rootfile path is fixed and must name the package entry write_epub writes under
// kWrittenPackageFolder.
const char *const kContainerXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"EPUB/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

const char *const kXhtmlNs = "http://www.w3.org/1999/xhtml";
const char *const kOpsNs = "http://www.idpf.org/2007/ops";

// The metadata groups as written: as held in EPUB 3 form, plus what an EPUB 3
// package cannot do without when the book lacks it (an identifier the package
// names, a modification date).
struct WrittenMetadata {
    // The metadata in EPUB 3 form, with an identifier and a modification date added when the book
    // had none.
    std::vector<MetadataGroup> groups;
    // The id of the dc:identifier the package element's unique-identifier attribute names.
    QString unique_identifier;
};

// Returns the first group matching both namespace and name, or null; the pointer is valid only
// until `groups` is resized.
MetadataGroup *find_group(std::vector<MetadataGroup> &groups, const QString &ns, const QString &name) {
    for (auto &g : groups)
        if (g.ns == ns && g.name == name) return &g;
    return nullptr;
}

// Item ids are passed along so ids given to Dublin Core entries for their refinements cannot clash
// with manifest ids.
WrittenMetadata written_metadata(const EpubBook &book) {
    QSet<QString> item_ids;
    for (const auto &item : book.items()) item_ids.insert(item.id);
    WrittenMetadata out{epub3_metadata(book.metadata_groups(), item_ids), book.unique_identifier};
    MetadataGroup *ids = find_group(out.groups, kDublinCoreNamespace, QStringLiteral("identifier"));
    // The book's own unique_identifier is kept when some identifier entry carries it as its id.
    // Otherwise the first identifier entry is chosen, using its id or getting "pub-id". With no
    // identifier at all, a new urn:uuid one with id "pub-id" is added.
    bool named = false;
    if (ids) {
        for (const auto &e : ids->entries)
            if (!out.unique_identifier.isEmpty() && e.attribute(QStringLiteral("id")) == out.unique_identifier)
                named = true;
        if (!named && !ids->entries.empty()) {
            auto &first = ids->entries.front();
            if (auto id = first.attribute(QStringLiteral("id")); id && !id->isEmpty()) {
                out.unique_identifier = *id;
            } else {
                out.unique_identifier = QStringLiteral("pub-id");
                first.attributes.emplace_back(QStringLiteral("id"), out.unique_identifier);
            }
            named = true;
        }
    }
    if (!named) {
        out.unique_identifier = QStringLiteral("pub-id");
        out.groups.push_back(MetadataGroup{
            kDublinCoreNamespace, QStringLiteral("identifier"),
            {MetadataEntry{QStringLiteral("urn:uuid:") + QUuid::createUuid().toString(QUuid::WithoutBraces),
                           {{QStringLiteral("id"), out.unique_identifier}}}}});
    }
    // EPUB 3 requires a dcterms:modified meta. When missing, one is added with the current UTC
    // time to the second, formatted by the pattern below.
    if (!find_group(out.groups, kPackageNamespace, QStringLiteral("dcterms:modified"))) {
        const QString now = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
        out.groups.push_back(MetadataGroup{kPackageNamespace, QStringLiteral("dcterms:modified"),
                                           {MetadataEntry{now, {{QStringLiteral("property"),
                                                                 QStringLiteral("dcterms:modified")}}}}});
    }
    return out;
}

// Reads the name forms the reader's attribute_name produces. Any other prefixed name, such as
// "epub:type", is silently dropped, and a "{" name without a closing "}" is dropped too.
void set_attribute(xmlNode *el, const QString &name, const QString &value, xmlNs *opf_ns) {
    const QByteArray v = value.toUtf8();
    if (name.startsWith(QLatin1String("opf:"))) {
        xmlNewNsProp(el, opf_ns, x(name.mid(4).toUtf8().constData()), x(v.constData()));
    } else if (name.startsWith(QLatin1String("xml:"))) {
        // The "xml" prefix is predeclared in every libxml2 document, so the search finds it
        // without a declaration being added.
        xmlNs *xml_ns = xmlSearchNs(el->doc, el, x("xml"));
        xmlNewNsProp(el, xml_ns, x(name.mid(4).toUtf8().constData()), x(v.constData()));
    } else if (name.startsWith(QLatin1Char('{'))) {
        const qsizetype close = name.indexOf(QLatin1Char('}'));
        if (close < 0) return;
        const QByteArray uri = name.mid(1, close - 1).toUtf8();
        xmlNs *ns = xmlSearchNsByHref(el->doc, el, x(uri.constData()));
        // A namespace not yet in scope is declared on this element with the prefix "ns0".
        if (!ns) ns = xmlNewNs(el, x(uri.constData()), x("ns0"));
        xmlNewNsProp(el, ns, x(name.mid(close + 1).toUtf8().constData()), x(v.constData()));
    } else if (!name.contains(QLatin1Char(':'))) {
        xmlNewProp(el, x(name.toUtf8().constData()), x(v.constData()));
    }
}

xmlNode *add_text_child(xmlNode *parent, xmlNs *ns, const char *name, const QString &text) {
    // The text is added afterwards with xmlNodeAddContent, which takes it as literal characters,
    // because xmlNewChild would read "&" in its content argument as an entity reference.
    xmlNode *el = xmlNewChild(parent, ns, x(name), nullptr);
    if (!text.isEmpty()) xmlNodeAddContent(el, x(text.toUtf8().constData()));
    return el;
}

// Moves every element without a namespace into the XHTML namespace.
void adopt_into_xhtml(xmlNode *node, xmlNs *xhtml) {
    // Walks `node` and all its following siblings. An element that already has a namespace keeps
    // it, but its children are still visited.
    for (xmlNode *c = node; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (!c->ns) xmlSetNs(c, xhtml);
        adopt_into_xhtml(c->children, xhtml);
    }
}

}  // namespace

QByteArray complete_xhtml_document(const QByteArray &content, const QString &title, const QString &language) {
    // Content whose root is already html is returned byte for byte, so `title` and `language` have
    // no effect on it.
    xml::DocPtr fragment = xml::parse_xml(content, true);
    xmlNode *root = fragment ? xmlDocGetRootElement(fragment.get()) : nullptr;
    if (!root) throw EpubError("generated document is not well-formed XML");
    if (xml::local_name(root) == QLatin1String("html")) return content;

    // Anything else is wrapped as the body of a new XHTML page, with the title in its head and the
    // language as both lang and xml:lang.
    xml::DocPtr doc(xmlNewDoc(x("1.0")));
    xmlNode *html = xmlNewDocNode(doc.get(), nullptr, x("html"), nullptr);
    xmlDocSetRootElement(doc.get(), html);
    xmlNs *xhtml = xmlNewNs(html, x(kXhtmlNs), nullptr);
    xmlSetNs(html, xhtml);
    xmlNewNs(html, x(kOpsNs), x("epub"));
    if (!language.isEmpty()) {
        const QByteArray lang = language.toUtf8();
        xmlNewProp(html, x("lang"), x(lang.constData()));
        xmlNs *xml_ns = xmlSearchNs(doc.get(), html, x("xml"));
        xmlNewNsProp(html, xml_ns, x("lang"), x(lang.constData()));
    }
    xmlNode *head = xmlNewChild(html, xhtml, x("head"), nullptr);
    xmlNode *title_el = xmlNewChild(head, xhtml, x("title"), nullptr);
    if (!title.isEmpty()) xmlNodeAddContent(title_el, x(title.toUtf8().constData()));
    xmlNode *body = xmlNewChild(html, xhtml, x("body"), nullptr);
    // A deep copy into the new document, because the fragment's document is freed when this
    // function returns.
    xmlNode *copy = xmlDocCopyNode(root, doc.get(), 1);
    if (!copy) throw EpubError("out of memory while building a document");
    xmlAddChild(body, copy);
    adopt_into_xhtml(copy, xhtml);
    // Namespace references the copied nodes still hold from the fragment's document are redeclared
    // within the new tree.
    xmlReconciliateNs(doc.get(), html);
    return xml::serialize(doc.get());
}

QByteArray build_package_document(const EpubBook &book) {
    const WrittenMetadata meta = written_metadata(book);
    xml::DocPtr doc(xmlNewDoc(x("1.0")));
    xmlNode *package = xmlNewDocNode(doc.get(), nullptr, x("package"), nullptr);
    xmlDocSetRootElement(doc.get(), package);
    // Attributes take no default namespace, so the package namespace is declared twice: as default
    // for elements and with the "opf" prefix for "opf:" attributes.
    xmlNs *opf = xmlNewNs(package, x(kPackageNamespace.toUtf8().constData()), nullptr);
    xmlSetNs(package, opf);
    xmlNs *opf_prefixed = xmlNewNs(package, x(kPackageNamespace.toUtf8().constData()), x("opf"));
    xmlNewProp(package, x("version"), x("3.0"));
    xmlNewProp(package, x("unique-identifier"), x(meta.unique_identifier.toUtf8().constData()));
    if (!book.prefix.isEmpty()) xmlNewProp(package, x("prefix"), x(book.prefix.toUtf8().constData()));
    if (!book.package_language.isEmpty())
        set_attribute(package, QStringLiteral("xml:lang"), book.package_language, opf_prefixed);

    xmlNode *metadata = xmlNewChild(package, opf, x("metadata"), nullptr);
    xmlNs *dc = xmlNewNs(metadata, x(kDublinCoreNamespace.toUtf8().constData()), x("dc"));
    // Each foreign-namespace element declares its own namespace with a fresh prefix, ns1, ns2 and
    // so on, even when it repeats an earlier one.
    int other_ns = 0;
    for (const auto &group : meta.groups) {
        for (const auto &entry : group.entries) {
            xmlNode *el = nullptr;
            if (group.ns == kDublinCoreNamespace) {
                el = add_text_child(metadata, dc, group.name.toUtf8().constData(), entry.value);
            } else if (group.ns == kPackageNamespace) {
                el = add_text_child(metadata, opf, "meta", entry.value);
            } else {
                const QByteArray uri = group.ns.toUtf8();
                el = add_text_child(metadata, nullptr, group.name.toUtf8().constData(), entry.value);
                xmlNs *ns = xmlNewNs(el, x(uri.constData()),
                                     x(QStringLiteral("ns%1").arg(++other_ns).toUtf8().constData()));
                xmlSetNs(el, ns);
            }
            for (const auto &[name, value] : entry.attributes) set_attribute(el, name, value, opf_prefixed);
        }
    }

    xmlNode *manifest = xmlNewChild(package, opf, x("manifest"), nullptr);
    // The manifest ids, used to drop spine entries whose items are not in the book.
    std::set<QString> ids;
    QString ncx_id;
    for (const auto &item : book.items()) {
        xmlNode *el = xmlNewChild(manifest, opf, x("item"), nullptr);
        xmlNewProp(el, x("id"), x(item.id.toUtf8().constData()));
        xmlNewProp(el, x("href"), x(epub_paths::percent_encode(item.file_name).toUtf8().constData()));
        xmlNewProp(el, x("media-type"), x(item.media_type.toUtf8().constData()));
        if (!item.properties.isEmpty())
            xmlNewProp(el, x("properties"), x(item.properties.join(QLatin1Char(' ')).toUtf8().constData()));
        ids.insert(item.id);
        // The first NCX item is named in the spine's toc attribute, for EPUB 2 reading systems.
        if (item.media_type == QLatin1String("application/x-dtbncx+xml") && ncx_id.isEmpty()) ncx_id = item.id;
    }

    xmlNode *spine = xmlNewChild(package, opf, x("spine"), nullptr);
    if (!ncx_id.isEmpty()) xmlNewProp(spine, x("toc"), x(ncx_id.toUtf8().constData()));
    for (const auto &entry : book.spine) {
        if (!ids.count(entry.idref)) continue;  // the item was dropped
        xmlNode *el = xmlNewChild(spine, opf, x("itemref"), nullptr);
        xmlNewProp(el, x("idref"), x(entry.idref.toUtf8().constData()));
        if (!entry.linear) xmlNewProp(el, x("linear"), x("no"));
    }
    return xml::serialize(doc.get());
}

namespace {

// libdeflate at level 6 gives smaller entries than zlib at its best level on
// the converted pictures, in about a third of the time.
constexpr int kDeflateLevel = 6;

PackedZipEntry pack(QString name, const QByteArray &content, bool store) {
    return PackedZipEntry{std::move(name), pack_content(content, store)};
}

}  // namespace

// The CRC and size are always of the uncompressed bytes, as a zip entry records them. Stored
// entries and empty content skip compression.
PackedContent pack_content(const QByteArray &content, bool store) {
    PackedContent e;
    e.size = quint64(content.size());
    e.crc = quint32(libdeflate_crc32(0, content.constData(), size_t(content.size())));
    if (!store && !content.isEmpty()) {
        // One compressor per thread: setting one up costs more than packing a
        // small document.
        thread_local const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
            libdeflate_alloc_compressor(kDeflateLevel), libdeflate_free_compressor);
        if (!compressor) throw std::bad_alloc();
        // The buffer is sized to the compressor's worst-case bound, so compression cannot run out
        // of room.
        QByteArray packed(qsizetype(libdeflate_deflate_compress_bound(compressor.get(), size_t(content.size()))),
                          Qt::Uninitialized);
        const size_t n = libdeflate_deflate_compress(compressor.get(), content.constData(), size_t(content.size()),
                                                     packed.data(), size_t(packed.size()));
        // Data that does not shrink is stored, as zip tools do.
        if (n > 0 && n < size_t(content.size())) {
            packed.truncate(qsizetype(n));
            packed.squeeze();  // held until the archive is written: keep only the packed bytes
            e.data = std::move(packed);
            e.deflated = true;
            return e;
        }
    }
    e.data = content;
    return e;
}

QString write_epub(const EpubBook &book, const QString &path, int threads) {
    // Every item name is checked before any work starts, so a bad name fails the write before
    // anything is compressed or the file is written.
    const QString folder = QString::fromLatin1(kWrittenPackageFolder);
    for (const auto &item : book.items()) {
        const QString entry = epub_paths::normalize(epub_paths::join(folder, item.file_name));
        if (entry.isEmpty() || entry.startsWith(QLatin1String("..")))
            throw EpubError("item file name outside the archive: " + item.file_name.toStdString());
        // No backslash or control character reaches an archive we write.
        if (!epub_paths::is_safe_entry_name(entry))
            throw EpubError("item file name unfit for an archive: " + item.file_name.toStdString());
    }

    // Entries are read, completed and compressed on all cores (pictures and
    // documents make up most of the time), then written in book order.
    std::vector<PackedZipEntry> entries;
    // Three fixed entries come before the items. The mimetype entry is written first and stored
    // uncompressed, as the EPUB container format requires.
    entries.reserve(book.items().size() + 3);
    entries.push_back(pack(QStringLiteral("mimetype"), QByteArrayLiteral("application/epub+zip"), true));
    entries.push_back(pack(QStringLiteral("META-INF/container.xml"), QByteArray(kContainerXml), false));
    entries.push_back(pack(folder + QStringLiteral("/content.opf"), build_package_document(book), false));
    const std::size_t first_item = entries.size();
    // Each item gets a preassigned slot, so threads write different elements and the archive keeps
    // book order whatever order the threads finish in.
    entries.resize(first_item + book.items().size());
    // Each thread records its exception in its own slot. After all items are done, the first
    // failure in item order is rethrown.
    std::vector<std::exception_ptr> failures(book.items().size());
    parallel_for(book.items().size(), threads, [&](std::size_t i) {
        try {
            const EpubItem &item = book.items()[i];
            const QString name = epub_paths::normalize(epub_paths::join(folder, item.file_name));
            // A title or language that is empty but not null still wraps the item, so only a null
            // field leaves the content as it is.
            const bool wrapped = !item.title.isNull() || !item.language.isNull();
            // Bytes already packed are reused without recompression, unless the item must first be
            // wrapped as a page.
            if (item.packed_content() && !wrapped) {  // packed already (the converted pictures)
                entries[first_item + i] = PackedZipEntry{name, *item.packed_content()};
                return;
            }
            QByteArray content = item.content();
            if (wrapped) content = complete_xhtml_document(content, item.title, item.language);
            entries[first_item + i] = pack(name, content, false);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (const auto &failure : failures)
        if (failure) std::rethrow_exception(failure);

    // A fixed entry time makes the same book give the same bytes on every
    // run, so a prepared book can be compared with the one sent.
    try {
        // Zip failures while writing are reported as EPUB errors, like those from reading.
        return write_packed_zip(path, entries);
    } catch (const ZipError &e) {
        throw EpubError(e.what());
    }
}

}  // namespace kiv
