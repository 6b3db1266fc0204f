// The in-memory book every preparation step works on: the manifest items with
// their kinds and (lazily read) content, the spine, the table of contents, the
// title and the package metadata. The EPUB reader fills it, the writer saves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "src/zip/packed_content.h"

namespace kiv {

// Any failure to read, interpret or write an EPUB file.
class EpubError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The chosen file is no ZIP archive at all (an EPUB is one).
class NotZipArchiveError : public EpubError {
public:
    using EpubError::EpubError;
};

// A ZIP archive that is damaged: cut short, or an entry whose data does not
// match its own checks. The text says what is wrong.
class DamagedArchiveError : public EpubError {
public:
    using EpubError::EpubError;
};

// A readable ZIP archive that is no EPUB: no container, or no usable package
// document. The text says what is missing.
class NotAnEpubError : public EpubError {
public:
    using EpubError::EpubError;
};

// A book refused on purpose: over a size limit, or built to do harm (a
// decompression bomb, archive entries sharing their data, exploding XML, a
// document the parser gave up on). The text names what was refused.
class EpubRefusedError : public EpubError {
public:
    using EpubError::EpubError;
};

inline const QString kDublinCoreNamespace = QStringLiteral("http://purl.org/dc/elements/1.1/");
inline const QString kPackageNamespace = QStringLiteral("http://www.idpf.org/2007/opf");

// How the reader classified a manifest item.
enum class ItemKind {
    Document,     // XHTML content document
    Navigation,   // EPUB 3 navigation document or EPUB 2 NCX
    Image,        // any picture but the marked cover and SVG
    CoverImage,   // the picture whose manifest properties hold "cover-image"
    StyleSheet,
    Script,
    VectorImage,  // SVG
    Font,
    Video,
    Audio,
    Unknown,
};

const char *item_kind_name(ItemKind kind);

// Where the bytes of an item read from a file live until somebody asks for
// them. read() may be called from several threads at once; it throws EpubError.
class ContentSource {
public:
    // An entry's bytes where they lie, for the length of one call.
    using ContentUse = std::function<void(const std::uint8_t *data, std::size_t size)>;

    virtual ~ContentSource() = default;
    virtual QByteArray read(const QString &entry_name) const = 0;
    // Hands the entry's bytes to `use` without keeping them: a source may
    // give them from a buffer it reuses or from where it holds them. By
    // default they are read() first.
    virtual void read_with(const QString &entry_name, const ContentUse &use) const;
};

// One manifest item. Content is held in memory (set_content), held packed for
// the archive (set_packed_content: unpacked on every content() call, handed
// to the writer as it is), or read from the source archive on every content()
// call, so a book with many large pictures never holds them all at once.
class EpubItem {
public:
    EpubItem() = default;
    EpubItem(QString id, QString file_name, QString media_type, ItemKind kind,
             QByteArray content = {}, QStringList properties = {});

    QString id;
    QString file_name;   // path relative to the package document's folder, "/" separated
    QString media_type;
    ItemKind kind = ItemKind::Unknown;
    QStringList properties;  // manifest properties, e.g. "cover-image", "nav"

    // Only for a generated document whose content is a fragment (the
    // navigation document): the writer wraps it in a complete XHTML document
    // with this title and language.
    QString title;
    QString language;

    // The item's bytes; reads them from the archive when not held in memory.
    // Throws EpubError when the archive cannot give them.
    QByteArray content() const;
    // Hands the content to `use` (valid for that call only) without a copy
    // where the source can: a picture is decoded where its bytes lie.
    void with_content(const ContentSource::ContentUse &use) const;
    void set_content(QByteArray bytes);
    void set_packed_content(std::shared_ptr<const PackedContent> packed);
    // The packed bytes when the content is held packed; null otherwise.
    const std::shared_ptr<const PackedContent> &packed_content() const { return packed_; }
    // Reads the content from `source` under `entry_name` from now on.
    void set_lazy_content(std::shared_ptr<const ContentSource> source, QString entry_name);
    bool has_content_in_memory() const { return content_.has_value(); }

private:
    std::optional<QByteArray> content_;
    std::shared_ptr<const PackedContent> packed_;
    std::shared_ptr<const ContentSource> source_;
    QString entry_name_;
};

// One reading-order entry.
struct SpineEntry {
    QString idref;
    bool linear = true;
};

// A table-of-contents node: a link (title and target) or a section (its head's
// title and target plus child nodes). Targets are file names relative to the
// package folder, possibly followed by "#fragment". `Other` stands for any
// node form the collector does not know.
struct TocNode {
    enum class Type { Link, Section, Other };
    Type type = Type::Link;
    QString title;
    QString href;
    std::vector<TocNode> children;

    static TocNode link(QString title, QString href) {
        return TocNode{Type::Link, std::move(title), std::move(href), {}};
    }
    static TocNode section(QString title, QString href, std::vector<TocNode> children) {
        return TocNode{Type::Section, std::move(title), std::move(href), std::move(children)};
    }
};

// An attribute of a metadata entry. Names are written as in the package
// document ("id", "refines", "property", "xml:lang", "opf:scheme", ...).
using MetadataAttributes = std::vector<std::pair<QString, QString>>;

struct MetadataEntry {
    QString value;
    MetadataAttributes attributes;

    // The attribute's value, or nothing when the entry lacks it.
    std::optional<QString> attribute(const QString &name) const;
};

// All entries of one (namespace, name) pair, in document order. For the
// package namespace the name of an EPUB 2 `<meta name=".." content="..">` is
// its `name` attribute, that of an EPUB 3 `<meta property="..">` the property.
struct MetadataGroup {
    QString ns;
    QString name;
    std::vector<MetadataEntry> entries;
};

class EpubBook {
public:
    // Items in manifest order.
    const std::vector<EpubItem> &items() const { return items_; }
    std::vector<EpubItem> &items() { return items_; }
    // The item whose file name is exactly `file_name`, or null.
    const EpubItem *find_item_by_file_name(const QString &file_name) const;
    EpubItem *find_item_by_file_name(const QString &file_name);
    const EpubItem *find_item_by_id(const QString &id) const;
    void add_item(EpubItem item) { items_.push_back(std::move(item)); }
    void set_items(std::vector<EpubItem> items) { items_ = std::move(items); }

    std::vector<SpineEntry> spine;
    std::vector<TocNode> toc;
    QString title;  // first Dublin Core title, empty when there is none

    // The package version as read ("2.0", "3.0", ...), the id the package's
    // unique-identifier attribute names, the EPUB 3 prefix declarations and
    // the package language/direction attributes, for writing back.
    QString version;
    QString unique_identifier;
    QString prefix;
    QString package_language;

    // Entries of one namespace and name; empty when there are none.
    std::vector<MetadataEntry> metadata(const QString &ns, const QString &name) const;
    // Appends an entry (keeps the order of first appearance of each name).
    void add_metadata(const QString &ns, const QString &name, MetadataEntry entry);
    // Makes `entry` the only entry of that namespace and name.
    void set_unique_metadata(const QString &ns, const QString &name, MetadataEntry entry);
    const std::vector<MetadataGroup> &metadata_groups() const { return metadata_; }

private:
    std::vector<EpubItem> items_;
    std::vector<MetadataGroup> metadata_;
};

}  // namespace kiv
