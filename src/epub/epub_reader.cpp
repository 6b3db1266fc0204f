// EPUB reader on the zip layer's archive reader and libxml2 (container,
// package document, navigation document, NCX).
#include "src/epub/epub_reader.h"

#include <functional>
#include <memory>
#include <string>

#include <QHash>
#include <QSet>

#include "src/epub/epub_paths.h"
#include "src/epub/preparation_notes.h"
#include "src/epub/xml_util.h"
#include "src/logging_config/logging_config.h"
#include "src/zip/zip_archive.h"
#include "src/zip/zip_error.h"

namespace kiv {

namespace {

// Namespace URIs matched against parsed elements and attributes; the package and Dublin Core
// namespaces come from the book model.
const QString kContainerNamespace = QStringLiteral("urn:oasis:names:tc:opendocument:xmlns:container");
const QString kNcxNamespace = QStringLiteral("http://www.daisy.org/z3986/2005/ncx/");
const QString kOpsNamespace = QStringLiteral("http://www.idpf.org/2007/ops");
const QString kXhtmlNamespace = QStringLiteral("http://www.w3.org/1999/xhtml");
const QString kXmlNamespace = QStringLiteral("http://www.w3.org/XML/1998/namespace");

// One logger is created on first use and shared by every later call.
auto log() {
    static auto logger = get_logger("src.epub.epub_reader");
    return logger;
}

// The zip layer's failures as the book's: the kinds a user is told apart.
[[noreturn]] void rethrow_as_epub_error() {
    // Must be called only inside a catch block, since the bare throw rethrows the exception being
    // handled. The derived zip errors are caught before ZipError, so each keeps its own kind; an
    // exception that is no ZipError passes through unchanged.
    try {
        throw;
    } catch (const ZipNotArchiveError &e) {
        throw NotZipArchiveError(e.what());
    } catch (const ZipDamagedError &e) {
        throw DamagedArchiveError(e.what());
    } catch (const ZipRefusedError &e) {
        throw EpubRefusedError(e.what());
    } catch (const ZipError &e) {
        throw EpubError(e.what());
    }
}

// The archive the book was read from, as the source of its items' content;
// read from several threads at once (pictures are converted on all cores).
class ArchiveContent : public ContentSource {
public:
    // A function-try-block, so a failure to open the archive or a breach of the size limits
    // surfaces as an EPUB error rather than a zip error.
    explicit ArchiveContent(const QString &path) try : archive_(path, {kMaxEntryBytes, kMaxBookBytes}) {
    } catch (const ZipError &) {
        rethrow_as_epub_error();
    }

    // Not part of ContentSource; the reader uses it to check an entry exists before reading it.
    bool contains(const QString &entry_name) const { return archive_.contains(entry_name); }

    // Reads the whole entry under the per-entry and per-book limits given to the archive; zip
    // errors are translated on every read, not only when opening.
    QByteArray read(const QString &entry_name) const override {
        try {
            return archive_.read(entry_name);
        } catch (const ZipError &) {
            rethrow_as_epub_error();
        }
    }

    // Hands the entry's content to `use` instead of returning a copy; failures are translated the
    // same way.
    void read_with(const QString &entry_name, const ContentUse &use) const override {
        try {
            archive_.read_with(entry_name, use);
        } catch (const ZipError &) {
            rethrow_as_epub_error();
        }
    }

private:
    // Opened with kMaxEntryBytes and kMaxBookBytes, so every read through this source counts
    // against both limits.
    ZipArchive archive_;
};

// Parses an entry's XML; exploding entities are refused under the entry's name.
xml::DocPtr parse_entry_xml(const QByteArray &bytes, const QString &name) {
    // The message is prefixed with the entry name, such as "OEBPS/nav.xhtml: ...", so the user
    // learns which file was refused.
    try {
        return xml::parse_xml(bytes);
    } catch (const EpubRefusedError &e) {
        throw EpubRefusedError(name.toStdString() + ": " + e.what());
    }
}

// Used for entries the book cannot be read without. A missing entry, a parse returning null or a
// document without a root element all become NotAnEpubError naming `what`.
xml::DocPtr read_xml_entry(const ArchiveContent &zip, const QString &name, const char *what) {
    if (!zip.contains(name)) throw NotAnEpubError(std::string(what) + " " + name.toStdString() + " is missing");
    xml::DocPtr doc = parse_entry_xml(zip.read(name), name);
    if (!doc || !xmlDocGetRootElement(doc.get()))
        throw NotAnEpubError(std::string(what) + " is not well-formed XML");
    return doc;
}

QString rootfile_path(const ArchiveContent &zip) {
    if (!zip.contains(QStringLiteral("META-INF/container.xml")))
        throw NotAnEpubError("no META-INF/container.xml");
    xml::DocPtr doc = read_xml_entry(zip, QStringLiteral("META-INF/container.xml"), "container.xml");
    QString first;
    QString package;
    // Searches the whole tree, not only the rootfiles element. It remembers the first rootfile
    // with a path and the first whose media type marks a package document.
    std::function<void(xmlNode *)> walk = [&](xmlNode *node) {
        xml::for_each_child_element(node, [&](xmlNode *child) {
            if (xml::local_name(child) == QLatin1String("rootfile")) {
                const QString path = xml::attribute(child, "full-path").value_or(QString());
                const QString type = xml::attribute(child, "media-type").value_or(QString());
                if (!path.isEmpty() && first.isEmpty()) first = path;
                if (!path.isEmpty() && package.isEmpty() &&
                    type == QLatin1String("application/oebps-package+xml"))
                    package = path;
            }
            walk(child);
        });
    };
    // Starting at the root element means the root itself is never tested as a rootfile, only its
    // descendants.
    walk(xmlDocGetRootElement(doc.get()));
    // A declared package document wins; otherwise the first rootfile with any path is used. For
    // example, a PDF rootfile listed before the OPF loses to the OPF.
    const QString chosen = package.isEmpty() ? first : package;
    if (chosen.isEmpty()) throw NotAnEpubError("container.xml names no package document");
    // The path is percent-decoded and normalised, so "OEBPS/./content%20a.opf" becomes
    // "OEBPS/content a.opf", the form the archive is looked up under.
    return epub_paths::normalize(epub_paths::percent_decode(chosen));
}

// Attribute name as written in a package document: prefixed for the package
// and XML namespaces, "{uri}name" for any other namespace.
QString attribute_name(const xmlAttr *a) {
    const QString local = xml::to_qstring(a->name);
    if (!a->ns) return local;
    const QString ns = xml::to_qstring(a->ns->href);
    if (ns == kPackageNamespace) return QStringLiteral("opf:") + local;
    if (ns == kXmlNamespace) return QStringLiteral("xml:") + local;
    // The writer's set_attribute reads these three forms back, so the prefixes must stay "opf:",
    // "xml:" and "{".
    return QLatin1Char('{') + ns + QLatin1Char('}') + local;
}

// Attributes keep document order. Entity references are resolved in the value, and an attribute
// whose value libxml2 returns as null is stored as an empty, non-null string.
MetadataAttributes attributes_of(xmlNode *node) {
    MetadataAttributes out;
    for (xmlAttr *a = node->properties; a; a = a->next) {
        xmlChar *value = xmlNodeListGetString(node->doc, a->children, 1);
        out.emplace_back(attribute_name(a), value ? xml::to_qstring(value) : QString(QLatin1String("")));
        xmlFree(value);
    }
    return out;
}

// Recurses for the EPUB 2 wrapper elements, so their children land in the same groups as top-level
// entries.
void read_metadata(xmlNode *metadata, EpubBook &book) {
    xml::for_each_child_element(metadata, [&](xmlNode *el) {
        const QString ns = xml::namespace_of(el);
        const QString name = xml::local_name(el);
        // Old EPUB 2 books nest their entries in dc-metadata / x-metadata.
        if (name == QLatin1String("dc-metadata") || name == QLatin1String("x-metadata")) {
            read_metadata(el, book);
            return;
        }
        // Text and attributes are captured before deciding where the entry goes, so a meta entry
        // keeps its property or name attribute as well.
        MetadataEntry entry{xml::text_content(el), attributes_of(el)};
        // An EPUB 3 meta is keyed by its property and an EPUB 2 meta by its name, both under the
        // package namespace. A meta with neither is dropped, and any other package-namespace
        // element falls through to the generic branch.
        if (ns == kPackageNamespace && name == QLatin1String("meta")) {
            const auto property = xml::attribute(el, "property");
            const auto meta_name = xml::attribute(el, "name");
            if (property && !property->isEmpty())
                book.add_metadata(kPackageNamespace, *property, std::move(entry));
            else if (meta_name && !meta_name->isEmpty())
                book.add_metadata(kPackageNamespace, *meta_name, std::move(entry));
            return;
        }
        if (ns.isEmpty()) return;  // no namespace: nothing a writer could place again
        book.add_metadata(ns, name, std::move(entry));
    });
}

// Turns an href found in a file at `base_file` into a package-relative target
// (with its fragment, if any).
QString resolve_target(const QString &base_file, const QString &href) {
    // Only the first "#" splits, and the fragment keeps its "#" and is not decoded. For example,
    // base "text/nav.xhtml" with "ch1.xhtml#s2" gives "text/ch1.xhtml#s2", "#s2" gives
    // "text/nav.xhtml#s2", and an empty href gives a null string.
    const qsizetype hash = href.indexOf(QLatin1Char('#'));
    const QString path = hash < 0 ? href : href.left(hash);
    const QString fragment = hash < 0 ? QString() : href.mid(hash);
    if (path.isEmpty()) return fragment.isEmpty() ? QString() : base_file + fragment;
    if (path.contains(QLatin1String("://"))) return href;  // external link, kept as is
    // safe_file_name is applied here as it is to manifest names, so a target still matches the
    // item name it points to.
    return epub_paths::safe_file_name(epub_paths::normalize(
               epub_paths::join(epub_paths::folder_of(base_file), epub_paths::percent_decode(path)))) +
           fragment;
}

// ---- EPUB 3 navigation document -------------------------------------------

xmlNode *first_descendant(xmlNode *node, const char *local) {
    // Searches depth-first in document order and skips the node itself; a null node yields null.
    for (xmlNode *c = node ? node->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (xml::local_name(c) == QLatin1String(local)) return c;
        if (xmlNode *found = first_descendant(c, local)) return found;
    }
    return nullptr;
}

// Each li becomes one node. An li with neither an a nor a span child is dropped together with any
// sublist it holds.
std::vector<TocNode> read_nav_list(xmlNode *ol, const QString &nav_file) {
    std::vector<TocNode> nodes;
    xml::for_each_child_element(ol, [&](xmlNode *li) {
        if (xml::local_name(li) != QLatin1String("li")) return;
        xmlNode *head = nullptr;
        xmlNode *sublist = nullptr;
        xml::for_each_child_element(li, [&](xmlNode *c) {
            const QString n = xml::local_name(c);
            // Only direct children are considered, and the first a or span is the heading
            // whichever comes first.
            if (!head && (n == QLatin1String("a") || n == QLatin1String("span"))) head = c;
            if (!sublist && n == QLatin1String("ol")) sublist = c;
        });
        if (!head) return;
        QString href = xml::attribute(head, "href").value_or(QString());
        if (href.isEmpty() && sublist) {
            // A heading without a link of its own stands for its first link.
            if (xmlNode *a = first_descendant(sublist, "a")) href = xml::attribute(a, "href").value_or(QString());
        }
        // The title is the heading's whole text content, including text inside nested markup.
        const QString title = xml::text_content(head);
        const QString target = resolve_target(nav_file, href);
        std::vector<TocNode> children = sublist ? read_nav_list(sublist, nav_file) : std::vector<TocNode>{};
        // Having a sublist makes a section even when that sublist yields no entries.
        if (sublist)
            nodes.push_back(TocNode::section(title, target, std::move(children)));
        else
            nodes.push_back(TocNode::link(title, target));
    });
    return nodes;
}

// A parse that throws EpubRefusedError still propagates; only a parse that returns null falls back
// to the HTML parser. A document that fails both yields an empty table.
std::vector<TocNode> read_nav_toc(const QByteArray &bytes, const QString &nav_file) {
    xml::DocPtr doc = parse_entry_xml(bytes, nav_file);
    if (!doc) doc = xml::parse_html(bytes);  // be lenient with sloppy navigation documents
    if (!doc) return {};
    xmlNode *toc_nav = nullptr;
    xmlNode *any_nav = nullptr;
    std::function<void(xmlNode *)> walk = [&](xmlNode *node) {
        xml::for_each_child_element(node, [&](xmlNode *c) {
            // Once a toc nav is found, every remaining sibling and subtree is skipped.
            if (toc_nav) return;
            if (xml::local_name(c) == QLatin1String("nav")) {
                if (!any_nav) any_nav = c;
                // With the XML parse the epub:type attribute is namespaced; the HTML parser keeps
                // "epub:type" as a plain attribute name, hence the second lookup.
                auto type = xml::attribute_ns(c, "type", kOpsNamespace);
                if (!type) type = xml::attribute(c, "epub:type");  // HTML-parsed tree
                // The type is a space-separated list, so "toc landmarks" matches while "tocx" does
                // not.
                if (type && type->split(QLatin1Char(' ')).contains(QStringLiteral("toc"))) toc_nav = c;
            }
            walk(c);
        });
    };
    // Walking from the document node instead of the root element lets a root nav element be found
    // too.
    walk(reinterpret_cast<xmlNode *>(doc.get()));
    // Without a toc nav, the first nav of any type is used.
    xmlNode *nav = toc_nav ? toc_nav : any_nav;
    if (!nav) return {};
    // Only the first ol under the nav is read; a heading or other lists before it are ignored.
    xmlNode *ol = first_descendant(nav, "ol");
    return ol ? read_nav_list(ol, nav_file) : std::vector<TocNode>{};
}

// ---- EPUB 2 NCX ---------------------------------------------------------------

std::vector<TocNode> read_nav_points(xmlNode *parent, const QString &ncx_file) {
    // Unlike the navigation document, an NCX entry's children are navPoints directly inside it, so
    // the recursion passes the point itself.
    std::vector<TocNode> nodes;
    xml::for_each_child_element(parent, [&](xmlNode *point) {
        if (xml::local_name(point) != QLatin1String("navPoint")) return;
        QString title;
        QString src;
        xml::for_each_child_element(point, [&](xmlNode *c) {
            const QString n = xml::local_name(c);
            // Each navLabel overwrites the title, so the last one wins, while src keeps the first
            // content element.
            if (n == QLatin1String("navLabel")) {
                if (xmlNode *text = first_descendant(c, "text")) title = xml::text_content(text);
            } else if (n == QLatin1String("content") && src.isEmpty()) {
                src = xml::attribute(c, "src").value_or(QString());
            }
        });
        std::vector<TocNode> children = read_nav_points(point, ncx_file);
        const QString target = resolve_target(ncx_file, src);
        // A navPoint becomes a section only when at least one child navPoint survives.
        if (children.empty())
            nodes.push_back(TocNode::link(title, target));
        else
            nodes.push_back(TocNode::section(title, target, std::move(children)));
    });
    return nodes;
}

std::vector<TocNode> read_ncx_toc(const QByteArray &bytes, const QString &ncx_file) {
    // There is no HTML fallback here, so an NCX that is not well-formed XML gives an empty table.
    xml::DocPtr doc = parse_entry_xml(bytes, ncx_file);
    if (!doc) return {};
    xmlNode *nav_map = first_descendant(reinterpret_cast<xmlNode *>(doc.get()), "navMap");
    return nav_map ? read_nav_points(nav_map, ncx_file) : std::vector<TocNode>{};
}

}  // namespace

// The media type is trimmed and lowercased first, so " Image/JPEG " counts as an image. The nav
// property only matters on XHTML, and cover-image only on non-SVG images.
ItemKind classify_item(const QString &media_type, const QStringList &properties) {
    const QString type = media_type.trimmed().toLower();
    if (type == QLatin1String("application/xhtml+xml"))
        return properties.contains(QStringLiteral("nav")) ? ItemKind::Navigation : ItemKind::Document;
    if (type == QLatin1String("application/x-dtbncx+xml")) return ItemKind::Navigation;
    if (type == QLatin1String("image/svg+xml")) return ItemKind::VectorImage;
    if (type.startsWith(QLatin1String("image/")))
        return properties.contains(QStringLiteral("cover-image")) ? ItemKind::CoverImage : ItemKind::Image;
    if (type == QLatin1String("text/css")) return ItemKind::StyleSheet;
    if (type.contains(QLatin1String("javascript")) || type == QLatin1String("text/ecmascript"))
        return ItemKind::Script;
    if (type.startsWith(QLatin1String("font/")) || type.startsWith(QLatin1String("application/font")) ||
        type.startsWith(QLatin1String("application/x-font")) ||
        type == QLatin1String("application/vnd.ms-opentype"))
        return ItemKind::Font;
    if (type.startsWith(QLatin1String("video/"))) return ItemKind::Video;
    if (type.startsWith(QLatin1String("audio/"))) return ItemKind::Audio;
    return ItemKind::Unknown;
}

EpubBook read_epub(const QString &path) {
    // Shared with every item through set_lazy_content, so the archive stays open as long as any
    // item may still read from it.
    auto zip = std::make_shared<ArchiveContent>(path);
    const QString opf_path = rootfile_path(*zip);
    const QString opf_folder = epub_paths::folder_of(opf_path);
    xml::DocPtr opf = read_xml_entry(*zip, opf_path, "package document");
    xmlNode *package = xmlDocGetRootElement(opf.get());
    // The root must be a package element in the package namespace; a right local name in another
    // namespace is refused.
    if (!xml::is_element(package, "package", kPackageNamespace))
        throw NotAnEpubError("the package document has no package element");

    EpubBook book;
    book.version = xml::attribute(package, "version").value_or(QString());
    book.unique_identifier = xml::attribute(package, "unique-identifier").value_or(QString());
    book.prefix = xml::attribute(package, "prefix").value_or(QString());
    // Only an xml:lang attribute is read; a plain lang attribute on package is ignored.
    book.package_language = xml::attribute_ns(package, "lang", kXmlNamespace).value_or(QString());

    xmlNode *metadata = nullptr;
    xmlNode *manifest = nullptr;
    xmlNode *spine = nullptr;
    // The first of each element is used and later duplicates are ignored. Only the manifest is
    // required; a book without metadata or spine is still read.
    xml::for_each_child_element(package, [&](xmlNode *c) {
        const QString n = xml::local_name(c);
        if (n == QLatin1String("metadata") && !metadata) metadata = c;
        if (n == QLatin1String("manifest") && !manifest) manifest = c;
        if (n == QLatin1String("spine") && !spine) spine = c;
    });
    if (!manifest) throw NotAnEpubError("the package document has no manifest");
    if (metadata) read_metadata(metadata, book);
    // The book's title is the value of the first dc:title, or stays as it was when there is none.
    const auto titles = book.metadata(kDublinCoreNamespace, QStringLiteral("title"));
    if (!titles.empty()) book.title = titles.front().value;

    // Names in the manifest are claims too: a name that leaves the book is
    // refused, one with a backslash or control character gets a safe name
    // (the table of contents and the documents' references are looked up
    // under the same safe form).
    qsizetype listed = 0;
    // This counts every element named item before any check, so skipped items still count toward
    // the limit, and the refusal comes before any item is built.
    xml::for_each_child_element(manifest, [&](xmlNode *el) { listed += xmlStrcmp(el->name, xml::x("item")) == 0; });
    if (listed > kMaxManifestItems)
        throw EpubRefusedError("the manifest lists " + std::to_string(listed) + " items, more than " +
                               std::to_string(kMaxManifestItems));
    book.items().reserve(std::size_t(listed));
    QSet<QString> ids;
    QHash<QString, QString> entry_of_file;  // item file name -> archive entry
    QHash<QString, QString> id_of_file;     // item file name -> the id of the item that took it
    QHash<QString, QString> alias_of;       // id of a second item for a file -> the id of the first
    QSet<QString> taken_with_fragment;      // files first listed by an href that points into them
    ids.reserve(listed);
    entry_of_file.reserve(listed);
    id_of_file.reserve(listed);
    xml::for_each_child_element(manifest, [&](xmlNode *el) {
        if (xml::local_name(el) != QLatin1String("item")) return;
        const QString id = xml::attribute(el, "id").value_or(QString());
        const QString href = xml::attribute(el, "href").value_or(QString());
        if (id.isEmpty() || href.isEmpty()) {
            warn_or_note(PreparationNotes::Kind::ManifestItemWithoutHref,
                         QStringLiteral("Manifest item without id or href skipped"), log());
            return;
        }
        if (ids.contains(id)) {
            warn_or_note(PreparationNotes::Kind::DuplicateManifestId,
                         QStringLiteral("Duplicate manifest id %1 skipped").arg(id), log());
            return;
        }
        // An href may point into its file ("chapter.xhtml#part-2"): the item is
        // that file. A "#" that belongs to a file name is written "%23".
        const qsizetype hash = href.indexOf(QLatin1Char('#'));
        const bool fragment = hash >= 0;
        // raw_name is relative to the package folder and becomes the item's file name; the
        // fragment is removed before decoding, so "%23" stays part of the name.
        const QString raw_name = epub_paths::normalize(epub_paths::percent_decode(fragment ? href.left(hash) : href));
        // entry is the archive path. For example, package "OEBPS/content.opf" with href "../x.jpg"
        // gives "x.jpg", and "../../x.jpg" gives "../x.jpg".
        const QString entry = epub_paths::normalize(epub_paths::join(opf_folder, raw_name));
        // The existence check runs first, so a name leaving the book is refused below only when
        // the archive holds an entry under it; otherwise it is skipped like any absent file.
        if (raw_name.isEmpty() || !zip->contains(entry)) {
            warn_or_note(PreparationNotes::Kind::ManifestItemNotInArchive,
                         QStringLiteral("Manifest item %1 (%2) is not in the archive; skipped").arg(id, href), log());
            return;
        }
        if (entry.startsWith(QLatin1String("..")))
            throw EpubRefusedError("manifest item " + id.toStdString() + " names " + entry.toStdString() +
                                   ", outside the book");
        const QString file_name = epub_paths::safe_file_name(raw_name);
        // Distinct archive entries can reach one file name through safe_file_name, such as "a\\b"
        // and "a_b".
        if (const auto taken = entry_of_file.constFind(file_name); taken != entry_of_file.cend()) {
            // Different entries under one written name are refused outright. A repeated listing of
            // the same entry becomes an alias of the first item.
            if (*taken != entry)
                throw EpubRefusedError("archive entries " + taken->toStdString() + " and " + entry.toStdString() +
                                       " would both be written as " + file_name.toStdString());
            // The reading order may name either item: both stand for the first.
            ids.insert(id);
            // The id is recorded as taken, so a later item repeating it is reported as a duplicate
            // id, and the spine and toc attribute resolve it to the first item.
            alias_of.insert(id, id_of_file.value(file_name));
            // An href with a fragment, or a file first listed with one, is an expected way to list
            // a file twice and is only logged at debug level; any other repeat is reported.
            if (fragment || taken_with_fragment.contains(file_name))
                log()->debug("Manifest item {} ({}) stands for {}, listed before", id.toStdString(),
                             href.toStdString(), file_name.toStdString());
            else
                warn_or_note(PreparationNotes::Kind::SecondManifestItem,
                             QStringLiteral("Second manifest item for %1 skipped").arg(file_name), log());
            return;
        }
        if (file_name != raw_name)
            log()->warn("Manifest item {} ({}) is written as {}", id.toStdString(), href.toStdString(),
                        file_name.toStdString());
        ids.insert(id);
        entry_of_file.insert(file_name, entry);
        id_of_file.insert(file_name, id);
        // Remembers that the first listing pointed into the file, so later plain listings of it
        // are treated as expected.
        if (fragment) taken_with_fragment.insert(file_name);
        const QString media_type = xml::attribute(el, "media-type").value_or(QString());
        const QStringList properties = xml::attribute(el, "properties")
                                           .value_or(QString())
                                           .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The item starts with no content of its own, and the manifest properties are kept both on
        // the item and in its kind.
        EpubItem item(id, file_name, media_type, classify_item(media_type, properties), {}, properties);
        // Content is read from the archive entry only when asked for, which keeps the reader from
        // inflating every entry up front.
        item.set_lazy_content(zip, entry);
        book.add_item(std::move(item));
    });

    QString ncx_id;
    if (spine) {
        ncx_id = xml::attribute(spine, "toc").value_or(QString());
        // If the toc attribute names a second item for a file, it is replaced by the first item's
        // id, which is the one kept in the manifest.
        ncx_id = alias_of.value(ncx_id, ncx_id);
        QSet<QString> in_spine;
        xml::for_each_child_element(spine, [&](xmlNode *el) {
            if (xml::local_name(el) != QLatin1String("itemref")) return;
            QString idref = xml::attribute(el, "idref").value_or(QString());
            if (idref.isEmpty()) return;
            // A second item for a file reads as the first, once.
            if (const auto first = alias_of.constFind(idref); first != alias_of.cend()) {
                idref = *first;
                if (in_spine.contains(idref)) return;
            }
            in_spine.insert(idref);
            // A missing linear attribute compares unequal to "no", so the entry is linear; only an
            // exact "no" marks it non-linear.
            book.spine.push_back(SpineEntry{idref, xml::attribute(el, "linear") != QStringLiteral("no")});
        });
    }

    // The table of contents: the EPUB 3 navigation document when there is
    // one, else the NCX. A broken navigation file gives an empty table.
    const EpubItem *nav = nullptr;
    const EpubItem *ncx = nullptr;
    // nav is the first Navigation item with the nav property. ncx starts as the first NCX and is
    // replaced by a later one only when that one's id matches the spine's toc attribute.
    for (const auto &item : book.items()) {
        if (item.kind != ItemKind::Navigation) continue;
        if (!nav && item.properties.contains(QStringLiteral("nav"))) nav = &item;
        if (item.media_type == QLatin1String("application/x-dtbncx+xml") && (!ncx || item.id == ncx_id))
            ncx = &item;
    }
    if (nav) book.toc = read_nav_toc(nav->content(), nav->file_name);
    // The NCX is also tried when a navigation document exists but yields no entries.
    if (book.toc.empty() && ncx) book.toc = read_ncx_toc(ncx->content(), ncx->file_name);
    return book;
}

}  // namespace kiv
