// TEMPORARY until the picture conversion lands: the interface the document
// step expects from it (new BMP items and the rename map). Replaced by
// src/epub/images.h.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include <QString>

#include "src/epub/book.h"

namespace kiv {

struct ImageRename {
    QString greyscale;
    QString dithered;
    int width = 0;
    int height = 0;
};
using ImageRenames = std::map<QString, ImageRename>;

struct ProcessedImages {
    std::vector<EpubItem> items;
    ImageRenames image_renames;
};

namespace temporary_stub {
// Converts nothing: no new items, an empty map.
inline ProcessedImages process_epub_images(const EpubBook &) { return {}; }
}  // namespace temporary_stub

}  // namespace kiv
