// Book-level picture conversion (see images.h).
#include "src/epub/images.h"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "src/base/parallel.h"
#include "src/epub/epub_writer.h"
#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

const QString kBmpMediaType = QStringLiteral("image/bmp");

QString joined(const QString &folder, const QString &name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// Names and ids already in use. Names compare case-insensitively: the device
// stores files on a file system that may not tell "A.bmp" from "a.bmp".
class TakenNames {
public:
    void add_name(const QString &name) { names_.insert(name.toCaseFolded()); }
    bool has_name(const QString &name) const { return names_.count(name.toCaseFolded()) > 0; }
    void add_id(const QString &id) { ids_.insert(id); }
    bool has_id(const QString &id) const { return ids_.count(id) > 0; }

    // `wanted`, or `wanted` with "-2", "-3", ... when it is taken; reserved.
    QString unique_id(const QString &wanted) {
        QString id = wanted;
        for (int n = 2; has_id(id); ++n) id = wanted + QLatin1Char('-') + QString::number(n);
        add_id(id);
        return id;
    }

private:
    std::set<QString> names_;
    std::set<QString> ids_;
};

struct PlannedNames {
    QString greyscale_id, dithered_id;
    QString greyscale_name, dithered_name;
};

// Chooses the BMP names and ids of one picture. The plain "<stem>-greyscale.bmp"
// when free; else the picture's extension joins the stem (a.jpg next to a.png
// gives a-jpg-greyscale.bmp), then a counter.
PlannedNames plan_names(const EpubItem &item, TakenNames &taken) {
    const QString folder = file_folder(item.file_name);
    const QString stem = file_stem(item.file_name);
    const QString last = item.file_name.mid(item.file_name.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot >= 0 ? last.mid(dot + 1) : QString();

    QString base = stem;
    const auto free = [&](const QString &b) {
        return !taken.has_name(joined(folder, b + QStringLiteral("-greyscale.bmp"))) &&
               !taken.has_name(joined(folder, b + QStringLiteral("-dithered.bmp")));
    };
    if (!free(base) && !extension.isEmpty()) base = stem + QLatin1Char('-') + extension;
    const QString qualified = base;
    for (int n = 2; !free(base); ++n) base = qualified + QLatin1Char('-') + QString::number(n);

    PlannedNames names;
    names.greyscale_name = joined(folder, base + QStringLiteral("-greyscale.bmp"));
    names.dithered_name = joined(folder, base + QStringLiteral("-dithered.bmp"));
    taken.add_name(names.greyscale_name);
    taken.add_name(names.dithered_name);
    names.greyscale_id = taken.unique_id(item.kind == ItemKind::CoverImage ? QStringLiteral("cover-image")
                                                                          : item.id + QStringLiteral("-greyscale"));
    names.dithered_id = taken.unique_id(item.id + QStringLiteral("-dithered"));
    return names;
}

// A converted picture with its BMPs packed for the archive: the worker packs
// them while the other workers still decode, and only the packed bytes are
// held until the book is written.
struct PackedPicture {
    std::shared_ptr<const PackedContent> greyscale;
    std::shared_ptr<const PackedContent> dithered;
    int width = 0;
    int height = 0;
};

// A worker's result: the converted picture or the failure, re-thrown in book
// order on the calling thread.
using Outcome = std::variant<PackedPicture, std::exception_ptr>;

EpubItem bmp_item(const QString &id, const QString &name, std::shared_ptr<const PackedContent> packed) {
    EpubItem item(id, name, kBmpMediaType, ItemKind::Image);
    item.set_packed_content(std::move(packed));
    return item;
}

}  // namespace

bool is_convertible_picture(const EpubItem &item) {
    return (item.kind == ItemKind::Image || item.kind == ItemKind::CoverImage) &&
           (item.media_type == QLatin1String("image/png") || item.media_type == QLatin1String("image/jpeg"));
}

QString file_folder(const QString &file_name) {
    const int slash = file_name.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : file_name.left(slash);
}

QString file_stem(const QString &file_name) {
    const QString last = file_name.mid(file_name.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? last : last.left(dot);
}

ProcessedImages process_epub_images(const EpubBook &book, const PictureOptions &options) {
    auto log = get_logger("src.epub.images");

    std::vector<const EpubItem *> pictures;
    std::set<QString> picture_names;
    TakenNames taken;
    for (const EpubItem &item : book.items()) {
        if (is_convertible_picture(item)) {
            // A file listed twice in the manifest is converted once.
            if (picture_names.insert(item.file_name).second) pictures.push_back(&item);
        } else {
            // Whatever else stays in the book keeps its name and id.
            taken.add_name(item.file_name);
            taken.add_id(item.id);
        }
    }
    for (const EpubItem *picture : pictures) taken.add_id(picture->id);

    ProcessedImages result;
    if (pictures.empty()) return result;

    // Each worker reads one picture's bytes from the archive, converts it
    // within the pixel budget and keeps only the two small BMPs, so memory
    // stays bounded whatever the number of workers.
    const std::function<Outcome(const EpubItem *)> convert = [&options](const EpubItem *item) -> Outcome {
        try {
            // Decoded where the archive's bytes lie, read once.
            ConvertedPicture converted;
            item->with_content([&](const std::uint8_t *data, std::size_t size) {
                converted = convert_picture(data, size, options);
            });
            return PackedPicture{std::make_shared<const PackedContent>(pack_content(converted.greyscale_bmp)),
                                 std::make_shared<const PackedContent>(pack_content(converted.dithered_bmp)),
                                 converted.width, converted.height};
        } catch (...) {
            return std::current_exception();
        }
    };
    std::vector<Outcome> outcomes(pictures.size());
    parallel_for(pictures.size(), options.threads, [&](std::size_t i) { outcomes[i] = convert(pictures[i]); });

    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const EpubItem &item = *pictures[i];
        const Outcome &outcome = outcomes[i];
        if (const auto *failure = std::get_if<std::exception_ptr>(&outcome)) {
            try {
                std::rethrow_exception(*failure);
            } catch (const ImageConversionError &e) {
                throw ImageConversionError("Picture " + item.file_name.toStdString() + ": " + e.what());
            }
        }
        const PackedPicture &converted = std::get<PackedPicture>(outcome);
        const PlannedNames names = plan_names(item, taken);
        result.image_renames[item.file_name] =
            ImageRename{names.greyscale_name, names.dithered_name, converted.width, converted.height};
        result.items.push_back(bmp_item(names.greyscale_id, names.greyscale_name, converted.greyscale));
        result.items.push_back(bmp_item(names.dithered_id, names.dithered_name, converted.dithered));
        log->debug("Converted picture {} to {}x{}", item.file_name.toStdString(), converted.width,
                   converted.height);
    }
    return result;
}

}  // namespace kiv
