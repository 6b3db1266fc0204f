// The package metadata as an EPUB 3 package document holds it. A book read
// as EPUB 2 is written as EPUB 3: its role, file-as and scheme attributes
// become refining `meta` elements, its dates one `dc:date`, its languages
// language tags, and what EPUB 3 has no place for (other attributes,
// elements of other vocabularies) goes.
#pragma once

#include <vector>

#include <QSet>
#include <QString>

#include "src/epub/book.h"

namespace kiv {

// `groups` in EPUB 3 form. Ids added to Dublin Core elements for their
// refinements are new among `ids_in_use` (the manifest's) and the metadata's
// own. Values, and the order of the entries of each element, stay as they are.
std::vector<MetadataGroup> epub3_metadata(const std::vector<MetadataGroup> &groups, const QSet<QString> &ids_in_use);

}  // namespace kiv
