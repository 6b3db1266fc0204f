// EPUB reader on libzip (archive) and libxml2 (container, package document,
// navigation document, NCX).
#include "src/epub/epub_reader.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <QFile>
#include <QHash>
#include <QSet>
#include <libdeflate.h>
#include <zip.h>

#include "src/epub/epub_paths.h"
#include "src/epub/preparation_notes.h"
#include "src/epub/xml_util.h"
#include "src/logging_config/logging_config.h"
#include "src/zip/zip_directory.h"
#include "src/zip/zip_error.h"
#include "src/zip/zip_layout.h"

namespace kiv {

namespace {

const QString kContainerNamespace = QStringLiteral("urn:oasis:names:tc:opendocument:xmlns:container");
const QString kNcxNamespace = QStringLiteral("http://www.daisy.org/z3986/2005/ncx/");
const QString kOpsNamespace = QStringLiteral("http://www.idpf.org/2007/ops");
const QString kXhtmlNamespace = QStringLiteral("http://www.w3.org/1999/xhtml");
const QString kXmlNamespace = QStringLiteral("http://www.w3.org/XML/1998/namespace");

auto log() {
    static auto logger = get_logger("src.epub.epub_reader");
    return logger;
}

QString mib(qint64 bytes) { return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024)); }

// The archive the book was read from. Entries are read on demand. One libzip
// handle must not be used by two threads at once, so every concurrent reader
// borrows a handle of its own from a small pool (pictures are read on all
// cores while they are converted).
//
// Sizes in the archive are claims: an entry is inflated into a buffer of its
// declared size, which is at most kMaxEntryBytes, and data that does not fill
// it exactly is refused, so nothing inflates past what was declared. The
// declared sizes of all entries read count against kMaxBookBytes.
//
// Stored and deflated entries whose central directory record, local header
// and the zip library's view agree are read straight from the mapped file,
// by any thread, without the library: its per-entry work converts times with
// mktime, which is not for many threads at once, and copies the data once
// more. The library's view is taken once, on the thread that opens the book.
class ZipArchive : public ContentSource {
public:
    explicit ZipArchive(const QString &path) : native_path_(QFile::encodeName(path)) {
        // The destructor does not run when the constructor throws: the first
        // handle (and the descriptor it holds) is owned here until the
        // archive has passed its check.
        std::unique_ptr<zip_t, void (*)(zip_t *)> first(open_handle(), zip_discard);
        try {
            check_entries_apart(path);
        } catch (const ZipRefusedError &e) {
            throw EpubRefusedError(e.what());
        } catch (const ZipError &e) {
            throw DamagedArchiveError(e.what());
        }
        place_entries(first.get());
        idle_.push_back(first.get());
        first.release();
    }
    ~ZipArchive() override {
        for (zip_t *zip : idle_) zip_discard(zip);
    }
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    // A name with a NUL byte names no entry (libzip's names end at the first).
    bool contains(const QString &entry_name) const {
        const QByteArray name = entry_name.toUtf8();
        if (name.contains('\0')) return false;
        Handle handle(*this);
        return zip_name_locate(handle.zip, name.constData(), 0) >= 0;
    }

    QByteArray read(const QString &entry_name) const override {
        const QByteArray name = entry_name.toUtf8();
        if (name.contains('\0')) throw EpubError("missing archive entry " + entry_name.toStdString());
        if (const Placed *placed = find_placed(name)) {
            QByteArray data(static_cast<qsizetype>(placed->size), Qt::Uninitialized);
            read_placed(*placed, name, reinterpret_cast<std::uint8_t *>(data.data()));
            release(*placed);
            return data;
        }
        Handle handle(*this);
        zip_t *zip = handle.zip;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat(zip, name.constData(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            throw EpubError("missing archive entry " + name.toStdString());
        if (st.size > static_cast<zip_uint64_t>(kMaxEntryBytes))
            throw EpubRefusedError("archive entry " + name.toStdString() + " inflates to more than " +
                                   mib(kMaxEntryBytes).toStdString());
        const qint64 before = inflated_.fetch_add(qint64(st.size));
        if (before + qint64(st.size) > kMaxBookBytes)
            throw EpubRefusedError("the book inflates to more than " + mib(kMaxBookBytes).toStdString() +
                                   " (at archive entry " + name.toStdString() + ")");
        const zip_uint64_t wanted = ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
        if ((st.valid & wanted) == wanted && st.comp_method == ZIP_CM_DEFLATE && st.encryption_method == ZIP_EM_NONE)
            return inflate_entry(zip, st, name);
        // A short read or a CRC mismatch shows up as a read error here.
        return read_entry_bytes(zip, st.index, 0, st.size, name);
    }

    void read_with(const QString &entry_name, const ContentUse &use) const override {
        const QByteArray name = entry_name.toUtf8();
        const Placed *placed = name.contains('\0') ? nullptr : find_placed(name);
        if (!placed) return ContentSource::read_with(entry_name, use);
        const std::uint8_t *stored = map_ + placed->data;
        if (!placed->deflated) {
            account(*placed, name);
            if (libdeflate_crc32(0, stored, placed->size) != placed->crc)
                throw EpubRefusedError("corrupt archive entry " + name.toStdString());
            use(stored, placed->size);
        } else {
            // One buffer per thread, grown to the largest entry it read.
            thread_local std::unique_ptr<std::uint8_t[]> buffer;
            thread_local std::size_t capacity = 0;
            if (capacity < placed->size) {
                buffer.reset();
                buffer.reset(new std::uint8_t[placed->size]);
                capacity = placed->size;
            }
            read_placed(*placed, name, buffer.get());
            use(buffer.get(), placed->size);
        }
        release(*placed);
    }

private:
    struct Placed {
        quint64 data = 0;    // offset in the mapped file
        quint64 packed = 0;  // bytes stored there
        quint64 size = 0;    // bytes of the entry
        quint32 crc = 0;
        bool deflated = false;
    };

    // Maps the file and keeps where each entry's data lies, for the entries
    // the directory, the local headers and the zip library agree on.
    void place_entries(zip_t *zip) {
        mapped_.setFileName(QFile::decodeName(native_path_));
        if (!mapped_.open(QIODevice::ReadOnly) || mapped_.size() <= 0) return;
        map_size_ = quint64(mapped_.size());
        map_ = mapped_.map(0, mapped_.size());
        if (!map_) return;
        std::vector<ZipDirectoryEntry> directory;
        try {
            directory = read_zip_directory(map_, map_size_);
        } catch (const ZipError &) {
            return;  // read through the library
        }
        const zip_int64_t count = zip_get_num_entries(zip, 0);
        if (count < 0 || std::size_t(count) != directory.size()) return;
        const zip_uint64_t wanted = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                    ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        placed_.reserve(qsizetype(count));
        for (zip_int64_t i = 0; i < count; ++i) {
            const ZipDirectoryEntry &e = directory[std::size_t(i)];
            zip_stat_t st;
            zip_stat_init(&st);
            const char *raw = zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_RAW);
            if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0 || (st.valid & wanted) != wanted || !raw ||
                e.name != raw || !e.in_place || (e.flags & 1) || st.encryption_method != ZIP_EM_NONE ||
                st.size != e.size || st.comp_size != e.packed_size || st.crc != e.crc ||
                !(st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE) ||
                (st.comp_method == ZIP_CM_STORE && e.size != e.packed_size))
                continue;
            const QByteArray name(st.name);
            if (!placed_.contains(name))
                placed_.insert(name, Placed{e.data, e.packed_size, e.size, e.crc, st.comp_method == ZIP_CM_DEFLATE});
        }
    }

    const Placed *find_placed(const QByteArray &name) const {
        const auto found = placed_.constFind(name);
        return found == placed_.cend() ? nullptr : &found.value();
    }

    // The entry's size against the limits, as every read counts it.
    void account(const Placed &placed, const QByteArray &name) const {
        if (placed.size > static_cast<quint64>(kMaxEntryBytes))
            throw EpubRefusedError("archive entry " + name.toStdString() + " inflates to more than " +
                                   mib(kMaxEntryBytes).toStdString());
        const qint64 before = inflated_.fetch_add(qint64(placed.size));
        if (before + qint64(placed.size) > kMaxBookBytes)
            throw EpubRefusedError("the book inflates to more than " + mib(kMaxBookBytes).toStdString() +
                                   " (at archive entry " + name.toStdString() + ")");
    }

    // The entry's bytes into `out` (placed.size bytes), checked against its CRC.
    void read_placed(const Placed &placed, const QByteArray &name, std::uint8_t *out) const {
        account(placed, name);
        const auto corrupt = [&name] { return DamagedArchiveError("entry " + name.toStdString() + " is corrupt"); };
        const std::uint8_t *stored = map_ + placed.data;
        if (!placed.deflated) {
            std::memcpy(out, stored, placed.size);
        } else {
            // Deflate never grows data by more than a few bytes per 16 KiB block.
            if (placed.packed > placed.size + placed.size / 1000 + 1024) throw corrupt();
            thread_local const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
                libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
            if (!inflater) throw std::bad_alloc();
            size_t produced = 0;
            const libdeflate_result result = libdeflate_deflate_decompress(inflater.get(), stored, placed.packed, out,
                                                                           placed.size, &produced);
            if (result != LIBDEFLATE_SUCCESS || produced != placed.size) throw corrupt();
        }
        if (libdeflate_crc32(0, out, placed.size) != placed.crc) throw corrupt();
    }

    // The mapped pages of a large entry read (a picture) are given back, so
    // that the process holds only the pictures being read, whatever the
    // book's size. Small entries stay: giving pages back costs every thread
    // a flush of its address cache.
    void release(const Placed &placed) const {
        constexpr quint64 kReleasedFrom = 256 * 1024;
        if (placed.packed < kReleasedFrom) return;
        static const quint64 page = quint64(sysconf(_SC_PAGESIZE));
        const quint64 start = placed.data / page * page;
        madvise(const_cast<uchar *>(map_) + start, placed.data + placed.packed - start, MADV_DONTNEED);
    }

    // Exactly `size` bytes of an entry (flags 0: as stored after inflating;
    // ZIP_FL_COMPRESSED: the raw stored data); a short read, data beyond
    // `size` or a failed close make the entry corrupt.
    static QByteArray read_entry_bytes(zip_t *zip, zip_uint64_t index, zip_flags_t flags, zip_uint64_t size,
                                       const QByteArray &name) {
        zip_file_t *file = zip_fopen_index(zip, index, flags);
        if (!file) throw DamagedArchiveError("entry " + name.toStdString() + " cannot be opened");
        QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
        zip_int64_t total = 0;
        while (total < static_cast<zip_int64_t>(size)) {
            const zip_int64_t n = zip_fread(file, data.data() + total, size - total);
            if (n <= 0) break;
            total += n;
        }
        char beyond = 0;
        const bool failed = total != static_cast<zip_int64_t>(size) ||
                            (flags == 0 && zip_fread(file, &beyond, 1) != 0) || zip_fclose(file) != 0;
        if (failed) throw DamagedArchiveError("entry " + name.toStdString() + " is corrupt");
        return data;
    }

    // Deflated entries (nearly all of an EPUB, pictures included) are read raw
    // and inflated in one call by libdeflate, which is about twice as fast as
    // zlib's streaming inflate and stops at the end of the buffer; the CRC is
    // checked as libzip would.
    static QByteArray inflate_entry(zip_t *zip, const zip_stat_t &st, const QByteArray &name) {
        const auto corrupt = [&name] { return DamagedArchiveError("entry " + name.toStdString() + " is corrupt"); };
        // Deflate never grows data by more than a few bytes per 16 KiB block.
        if (st.comp_size > st.size + st.size / 1000 + 1024) throw corrupt();
        const QByteArray packed = read_entry_bytes(zip, st.index, ZIP_FL_COMPRESSED, st.comp_size, name);

        QByteArray data(static_cast<qsizetype>(st.size), Qt::Uninitialized);
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!inflater) throw std::bad_alloc();
        size_t produced = 0;
        const libdeflate_result result = libdeflate_deflate_decompress(
            inflater.get(), packed.constData(), size_t(packed.size()), data.data(), size_t(data.size()), &produced);
        if (result != LIBDEFLATE_SUCCESS || produced != st.size) throw corrupt();
        if (libdeflate_crc32(0, data.constData(), size_t(data.size())) != st.crc) throw corrupt();
        return data;
    }

    zip_t *open_handle() const {
        int error = 0;
        zip_t *zip = zip_open(native_path_.constData(), ZIP_RDONLY, &error);
        if (!zip) throw_open_failure(error);
        return zip;
    }

    // Why libzip could not open the file, as the error a reader of the
    // message understands: a file that begins as a ZIP archive but whose
    // directory at the end is missing was cut short, not "no archive".
    [[noreturn]] void throw_open_failure(int error) const {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        switch (error) {
        case ZIP_ER_MEMORY: throw std::bad_alloc();
        case ZIP_ER_NOZIP: {
            QFile file(QFile::decodeName(native_path_));
            const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(4) : QByteArray();
            if (head == QByteArrayLiteral("PK\x03\x04") || head == QByteArrayLiteral("PK\x05\x06"))
                throw DamagedArchiveError("the file is incomplete or its end is damaged");
            if (file.isOpen() && file.size() == 0) throw NotZipArchiveError("the file is empty");
            throw NotZipArchiveError("");
        }
        case ZIP_ER_INCONS:
        case ZIP_ER_CRC:
        case ZIP_ER_EOF:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
            throw DamagedArchiveError(text);
        default: throw EpubError("cannot open the archive: " + text);
        }
    }

    // A handle borrowed for one operation and given back afterwards.
    struct Handle {
        explicit Handle(const ZipArchive &archive) : owner(archive) {
            {
                std::lock_guard lock(owner.mutex_);
                if (!owner.idle_.empty()) {
                    zip = owner.idle_.back();
                    owner.idle_.pop_back();
                    return;
                }
            }
            zip = owner.open_handle();
        }
        ~Handle() {
            std::lock_guard lock(owner.mutex_);
            owner.idle_.push_back(zip);
        }
        Handle(const Handle &) = delete;
        Handle &operator=(const Handle &) = delete;
        const ZipArchive &owner;
        zip_t *zip = nullptr;
    };

    QByteArray native_path_;
    QFile mapped_;
    const uchar *map_ = nullptr;
    quint64 map_size_ = 0;
    QHash<QByteArray, Placed> placed_;  // written by the constructor only
    mutable std::mutex mutex_;
    mutable std::vector<zip_t *> idle_;
    mutable std::atomic<qint64> inflated_{0};  // declared sizes of the entries read so far
};

// Parses an entry's XML; exploding entities are refused under the entry's name.
xml::DocPtr parse_entry_xml(const QByteArray &bytes, const QString &name) {
    try {
        return xml::parse_xml(bytes);
    } catch (const EpubRefusedError &e) {
        throw EpubRefusedError(name.toStdString() + ": " + e.what());
    }
}

xml::DocPtr read_xml_entry(const ZipArchive &zip, const QString &name, const char *what) {
    if (!zip.contains(name)) throw NotAnEpubError(std::string(what) + " " + name.toStdString() + " is missing");
    xml::DocPtr doc = parse_entry_xml(zip.read(name), name);
    if (!doc || !xmlDocGetRootElement(doc.get()))
        throw NotAnEpubError(std::string(what) + " is not well-formed XML");
    return doc;
}

QString rootfile_path(const ZipArchive &zip) {
    if (!zip.contains(QStringLiteral("META-INF/container.xml")))
        throw NotAnEpubError("no META-INF/container.xml");
    xml::DocPtr doc = read_xml_entry(zip, QStringLiteral("META-INF/container.xml"), "container.xml");
    QString first;
    QString package;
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
    walk(xmlDocGetRootElement(doc.get()));
    const QString chosen = package.isEmpty() ? first : package;
    if (chosen.isEmpty()) throw NotAnEpubError("container.xml names no package document");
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
    return QLatin1Char('{') + ns + QLatin1Char('}') + local;
}

MetadataAttributes attributes_of(xmlNode *node) {
    MetadataAttributes out;
    for (xmlAttr *a = node->properties; a; a = a->next) {
        xmlChar *value = xmlNodeListGetString(node->doc, a->children, 1);
        out.emplace_back(attribute_name(a), value ? xml::to_qstring(value) : QString(QLatin1String("")));
        xmlFree(value);
    }
    return out;
}

void read_metadata(xmlNode *metadata, EpubBook &book) {
    xml::for_each_child_element(metadata, [&](xmlNode *el) {
        const QString ns = xml::namespace_of(el);
        const QString name = xml::local_name(el);
        // Old EPUB 2 books nest their entries in dc-metadata / x-metadata.
        if (name == QLatin1String("dc-metadata") || name == QLatin1String("x-metadata")) {
            read_metadata(el, book);
            return;
        }
        MetadataEntry entry{xml::text_content(el), attributes_of(el)};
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
    const qsizetype hash = href.indexOf(QLatin1Char('#'));
    const QString path = hash < 0 ? href : href.left(hash);
    const QString fragment = hash < 0 ? QString() : href.mid(hash);
    if (path.isEmpty()) return fragment.isEmpty() ? QString() : base_file + fragment;
    if (path.contains(QLatin1String("://"))) return href;  // external link, kept as is
    return epub_paths::safe_file_name(epub_paths::normalize(
               epub_paths::join(epub_paths::folder_of(base_file), epub_paths::percent_decode(path)))) +
           fragment;
}

// ---- EPUB 3 navigation document -------------------------------------------

xmlNode *first_descendant(xmlNode *node, const char *local) {
    for (xmlNode *c = node ? node->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (xml::local_name(c) == QLatin1String(local)) return c;
        if (xmlNode *found = first_descendant(c, local)) return found;
    }
    return nullptr;
}

std::vector<TocNode> read_nav_list(xmlNode *ol, const QString &nav_file) {
    std::vector<TocNode> nodes;
    xml::for_each_child_element(ol, [&](xmlNode *li) {
        if (xml::local_name(li) != QLatin1String("li")) return;
        xmlNode *head = nullptr;
        xmlNode *sublist = nullptr;
        xml::for_each_child_element(li, [&](xmlNode *c) {
            const QString n = xml::local_name(c);
            if (!head && (n == QLatin1String("a") || n == QLatin1String("span"))) head = c;
            if (!sublist && n == QLatin1String("ol")) sublist = c;
        });
        if (!head) return;
        QString href = xml::attribute(head, "href").value_or(QString());
        if (href.isEmpty() && sublist) {
            // A heading without a link of its own stands for its first link.
            if (xmlNode *a = first_descendant(sublist, "a")) href = xml::attribute(a, "href").value_or(QString());
        }
        const QString title = xml::text_content(head);
        const QString target = resolve_target(nav_file, href);
        std::vector<TocNode> children = sublist ? read_nav_list(sublist, nav_file) : std::vector<TocNode>{};
        if (sublist)
            nodes.push_back(TocNode::section(title, target, std::move(children)));
        else
            nodes.push_back(TocNode::link(title, target));
    });
    return nodes;
}

std::vector<TocNode> read_nav_toc(const QByteArray &bytes, const QString &nav_file) {
    xml::DocPtr doc = parse_entry_xml(bytes, nav_file);
    if (!doc) doc = xml::parse_html(bytes);  // be lenient with sloppy navigation documents
    if (!doc) return {};
    xmlNode *toc_nav = nullptr;
    xmlNode *any_nav = nullptr;
    std::function<void(xmlNode *)> walk = [&](xmlNode *node) {
        xml::for_each_child_element(node, [&](xmlNode *c) {
            if (toc_nav) return;
            if (xml::local_name(c) == QLatin1String("nav")) {
                if (!any_nav) any_nav = c;
                auto type = xml::attribute_ns(c, "type", kOpsNamespace);
                if (!type) type = xml::attribute(c, "epub:type");  // HTML-parsed tree
                if (type && type->split(QLatin1Char(' ')).contains(QStringLiteral("toc"))) toc_nav = c;
            }
            walk(c);
        });
    };
    walk(reinterpret_cast<xmlNode *>(doc.get()));
    xmlNode *nav = toc_nav ? toc_nav : any_nav;
    if (!nav) return {};
    xmlNode *ol = first_descendant(nav, "ol");
    return ol ? read_nav_list(ol, nav_file) : std::vector<TocNode>{};
}

// ---- EPUB 2 NCX ---------------------------------------------------------------

std::vector<TocNode> read_nav_points(xmlNode *parent, const QString &ncx_file) {
    std::vector<TocNode> nodes;
    xml::for_each_child_element(parent, [&](xmlNode *point) {
        if (xml::local_name(point) != QLatin1String("navPoint")) return;
        QString title;
        QString src;
        xml::for_each_child_element(point, [&](xmlNode *c) {
            const QString n = xml::local_name(c);
            if (n == QLatin1String("navLabel")) {
                if (xmlNode *text = first_descendant(c, "text")) title = xml::text_content(text);
            } else if (n == QLatin1String("content") && src.isEmpty()) {
                src = xml::attribute(c, "src").value_or(QString());
            }
        });
        std::vector<TocNode> children = read_nav_points(point, ncx_file);
        const QString target = resolve_target(ncx_file, src);
        if (children.empty())
            nodes.push_back(TocNode::link(title, target));
        else
            nodes.push_back(TocNode::section(title, target, std::move(children)));
    });
    return nodes;
}

std::vector<TocNode> read_ncx_toc(const QByteArray &bytes, const QString &ncx_file) {
    xml::DocPtr doc = parse_entry_xml(bytes, ncx_file);
    if (!doc) return {};
    xmlNode *nav_map = first_descendant(reinterpret_cast<xmlNode *>(doc.get()), "navMap");
    return nav_map ? read_nav_points(nav_map, ncx_file) : std::vector<TocNode>{};
}

}  // namespace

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
    auto zip = std::make_shared<ZipArchive>(path);
    const QString opf_path = rootfile_path(*zip);
    const QString opf_folder = epub_paths::folder_of(opf_path);
    xml::DocPtr opf = read_xml_entry(*zip, opf_path, "package document");
    xmlNode *package = xmlDocGetRootElement(opf.get());
    if (!xml::is_element(package, "package", kPackageNamespace))
        throw NotAnEpubError("the package document has no package element");

    EpubBook book;
    book.version = xml::attribute(package, "version").value_or(QString());
    book.unique_identifier = xml::attribute(package, "unique-identifier").value_or(QString());
    book.prefix = xml::attribute(package, "prefix").value_or(QString());
    book.package_language = xml::attribute_ns(package, "lang", kXmlNamespace).value_or(QString());

    xmlNode *metadata = nullptr;
    xmlNode *manifest = nullptr;
    xmlNode *spine = nullptr;
    xml::for_each_child_element(package, [&](xmlNode *c) {
        const QString n = xml::local_name(c);
        if (n == QLatin1String("metadata") && !metadata) metadata = c;
        if (n == QLatin1String("manifest") && !manifest) manifest = c;
        if (n == QLatin1String("spine") && !spine) spine = c;
    });
    if (!manifest) throw NotAnEpubError("the package document has no manifest");
    if (metadata) read_metadata(metadata, book);
    const auto titles = book.metadata(kDublinCoreNamespace, QStringLiteral("title"));
    if (!titles.empty()) book.title = titles.front().value;

    // Names in the manifest are claims too: a name that leaves the book is
    // refused, one with a backslash or control character gets a safe name
    // (the table of contents and the documents' references are looked up
    // under the same safe form).
    qsizetype listed = 0;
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
        const QString raw_name = epub_paths::normalize(epub_paths::percent_decode(fragment ? href.left(hash) : href));
        const QString entry = epub_paths::normalize(epub_paths::join(opf_folder, raw_name));
        if (raw_name.isEmpty() || !zip->contains(entry)) {
            warn_or_note(PreparationNotes::Kind::ManifestItemNotInArchive,
                         QStringLiteral("Manifest item %1 (%2) is not in the archive; skipped").arg(id, href), log());
            return;
        }
        if (entry.startsWith(QLatin1String("..")))
            throw EpubRefusedError("manifest item " + id.toStdString() + " names " + entry.toStdString() +
                                   ", outside the book");
        const QString file_name = epub_paths::safe_file_name(raw_name);
        if (const auto taken = entry_of_file.constFind(file_name); taken != entry_of_file.cend()) {
            if (*taken != entry)
                throw EpubRefusedError("archive entries " + taken->toStdString() + " and " + entry.toStdString() +
                                       " would both be written as " + file_name.toStdString());
            // The reading order may name either item: both stand for the first.
            ids.insert(id);
            alias_of.insert(id, id_of_file.value(file_name));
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
        if (fragment) taken_with_fragment.insert(file_name);
        const QString media_type = xml::attribute(el, "media-type").value_or(QString());
        const QStringList properties = xml::attribute(el, "properties")
                                           .value_or(QString())
                                           .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        EpubItem item(id, file_name, media_type, classify_item(media_type, properties), {}, properties);
        item.set_lazy_content(zip, entry);
        book.add_item(std::move(item));
    });

    QString ncx_id;
    if (spine) {
        ncx_id = xml::attribute(spine, "toc").value_or(QString());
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
            book.spine.push_back(SpineEntry{idref, xml::attribute(el, "linear") != QStringLiteral("no")});
        });
    }

    // The table of contents: the EPUB 3 navigation document when there is
    // one, else the NCX. A broken navigation file gives an empty table.
    const EpubItem *nav = nullptr;
    const EpubItem *ncx = nullptr;
    for (const auto &item : book.items()) {
        if (item.kind != ItemKind::Navigation) continue;
        if (!nav && item.properties.contains(QStringLiteral("nav"))) nav = &item;
        if (item.media_type == QLatin1String("application/x-dtbncx+xml") && (!ncx || item.id == ncx_id))
            ncx = &item;
    }
    if (nav) book.toc = read_nav_toc(nav->content(), nav->file_name);
    if (book.toc.empty() && ncx) book.toc = read_ncx_toc(ncx->content(), ncx->file_name);
    return book;
}

}  // namespace kiv
