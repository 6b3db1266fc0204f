// The in-memory book: item content access and metadata bookkeeping.
#include "src/epub/book.h"

#include <libdeflate.h>

namespace kiv {

// Maps each kind to the word used in messages. `Unknown` breaks out of the switch instead of
// returning, so it and any value outside the enum share the final "unknown".
const char *item_kind_name(ItemKind kind) {
    switch (kind) {
    case ItemKind::Document: return "document";
    case ItemKind::Navigation: return "navigation";
    case ItemKind::Image: return "image";
    case ItemKind::CoverImage: return "cover image";
    case ItemKind::StyleSheet: return "style sheet";
    case ItemKind::Script: return "script";
    case ItemKind::VectorImage: return "vector image";
    case ItemKind::Font: return "font";
    case ItemKind::Video: return "video";
    case ItemKind::Audio: return "audio";
    case ItemKind::Unknown: break;
    }
    return "unknown";
}

EpubItem::EpubItem(QString id_, QString file_name_, QString media_type_, ItemKind kind_,
                   QByteArray content, QStringList properties_)
    : id(std::move(id_)),
      file_name(std::move(file_name_)),
      media_type(std::move(media_type_)),
      kind(kind_),
      properties(std::move(properties_)),
      content_(std::move(content)) {}

namespace {

// Stored entries come back as they are. Deflated ones are unpacked into a buffer of exactly
// `packed.size` bytes. Because no actual-size pointer is passed, libdeflate reports failure unless
// the stream fills that buffer exactly. A size that disagrees with the data therefore throws
// EpubError, the same as corrupt data.
QByteArray unpack(const PackedContent &packed) {
    if (!packed.deflated) return packed.data;
    QByteArray bytes(qsizetype(packed.size), Qt::Uninitialized);
    // The unique_ptr frees the decompressor on every exit, including the throw.
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!decompressor) throw std::bad_alloc();
    if (libdeflate_deflate_decompress(decompressor.get(), packed.data.constData(), size_t(packed.data.size()),
                                      bytes.data(), size_t(bytes.size()), nullptr) != LIBDEFLATE_SUCCESS)
        throw EpubError("packed content does not unpack");
    return bytes;
}

}  // namespace

// Checks the holders in a fixed order: in memory, then packed (unpacked again on each call), then
// the source (read again on each call). An item with no content set yields an empty array.
QByteArray EpubItem::content() const {
    if (content_) return *content_;
    if (packed_) return unpack(*packed_);
    if (source_) return source_->read(entry_name_);
    return {};
}

void ContentSource::read_with(const QString &entry_name, const ContentUse &use) const {
    const QByteArray bytes = read(entry_name);
    use(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
}

// Only content that lives solely in the source goes through `read_with`, so the source can hand
// over its own bytes without a copy. Every other case makes a QByteArray that lives just for the
// call to `use`.
void EpubItem::with_content(const ContentSource::ContentUse &use) const {
    if (source_ && !content_ && !packed_) return source_->read_with(entry_name_, use);
    const QByteArray bytes = content();
    use(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
}

// Each of the three setters clears the other holders, so at most one kind of content is set at a
// time.
void EpubItem::set_content(QByteArray bytes) {
    content_ = std::move(bytes);
    packed_.reset();
    source_.reset();
    entry_name_.clear();
}

void EpubItem::set_packed_content(std::shared_ptr<const PackedContent> packed) {
    content_.reset();
    packed_ = std::move(packed);
    source_.reset();
    entry_name_.clear();
}

// The source is shared, so many items can read from one archive; `entry_name` is its name inside
// that archive.
void EpubItem::set_lazy_content(std::shared_ptr<const ContentSource> source, QString entry_name) {
    content_.reset();
    packed_.reset();
    source_ = std::move(source);
    entry_name_ = std::move(entry_name);
}

// The first attribute with the name wins; later duplicates are never seen.
std::optional<QString> MetadataEntry::attribute(const QString &name) const {
    for (const auto &[key, value] : attributes)
        if (key == name) return value;
    return std::nullopt;
}

// Linear search; the first item with that exact file name wins. The pointer goes stale once
// `add_item` or `set_items` changes the vector.
const EpubItem *EpubBook::find_item_by_file_name(const QString &file_name) const {
    for (const auto &item : items_)
        if (item.file_name == file_name) return &item;
    return nullptr;
}

EpubItem *EpubBook::find_item_by_file_name(const QString &file_name) {
    for (auto &item : items_)
        if (item.file_name == file_name) return &item;
    return nullptr;
}

const EpubItem *EpubBook::find_item_by_id(const QString &id) const {
    for (const auto &item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

// Returns a copy of the group's entries.
std::vector<MetadataEntry> EpubBook::metadata(const QString &ns, const QString &name) const {
    for (const auto &group : metadata_)
        if (group.ns == ns && group.name == name) return group.entries;
    return {};
}

// Groups keep the order in which each (namespace, name) pair first appeared. Entries within a
// group keep the order they were added.
void EpubBook::add_metadata(const QString &ns, const QString &name, MetadataEntry entry) {
    for (auto &group : metadata_) {
        if (group.ns == ns && group.name == name) {
            group.entries.push_back(std::move(entry));
            return;
        }
    }
    metadata_.push_back(MetadataGroup{ns, name, {std::move(entry)}});
}

// Unlike `add_metadata`, drops the group's earlier entries. The group keeps its place in the
// order.
void EpubBook::set_unique_metadata(const QString &ns, const QString &name, MetadataEntry entry) {
    for (auto &group : metadata_) {
        if (group.ns == ns && group.name == name) {
            group.entries.clear();
            group.entries.push_back(std::move(entry));
            return;
        }
    }
    metadata_.push_back(MetadataGroup{ns, name, {std::move(entry)}});
}

}  // namespace kiv
