// Book-level picture conversion: every PNG and JPEG picture of a book becomes
// two BMP items (greyscale and dithered) no larger than the device's screen,
// with the rename map that tells the document rewriting where they went.
#pragma once

#include <map>
#include <vector>

#include <QString>

#include "src/epub/book.h"
#include "src/epub/image_ops.h"

namespace kiv {

// Where one converted picture went: the two BMP file names (same folder as
// the picture) and their common size.
struct ImageRename {
    QString greyscale;
    QString dithered;
    int width = 0;
    int height = 0;
};

// Keyed by the converted picture item's file name, exactly as in the book.
using ImageRenames = std::map<QString, ImageRename>;

struct ProcessedImages {
    // Two items per converted picture, in picture order, greyscale first.
    std::vector<EpubItem> items;
    ImageRenames image_renames;
};

// True for the items the conversion takes: pictures (plain or cover) whose
// media type is exactly "image/png" or "image/jpeg".
bool is_convertible_picture(const EpubItem &item);

// The folder part of a file name (before the last "/", empty at the top) and
// the stem (last component without its last extension).
QString file_folder(const QString &file_name);
QString file_stem(const QString &file_name);

// Converts the book's pictures; the book itself is not changed. Pictures are
// decoded by content on all cores, one picture's pixels per worker at a time
// and all workers' within the options' pixel budget (a picture larger than it
// alone); the new items hold their BMPs packed as the EPUB writer stores them.
// Throws ImageConversionError (naming the item) for a picture that cannot be
// decoded or is enormous, and EpubError when an item's content cannot be read.
ProcessedImages process_epub_images(const EpubBook &book, const PictureOptions &options = {});

}  // namespace kiv
