// Writes a leniently parsed HTML tree back as well-formed XHTML (UTF-8 with an
// XML declaration), so that the device's XML reader accepts every rewritten
// document.
#pragma once

#include <cstddef>

#include <QByteArray>
#include <libxml/tree.h>

namespace kiv {

// Serialises `doc` (a tree from libxml2's HTML parser) as XHTML: the root
// `html` element in the XHTML namespace, empty HTML elements closed as
// `<br/>`, other elements always with an end tag, text and attribute values
// escaped, names and characters that XML cannot hold left out, and
// namespace prefixes (epub:, xlink:) declared where the tree uses them.
// `size_hint`: the expected size of the output (the source's size will do),
// reserved up front.
QByteArray serialize_xhtml(xmlDoc *doc, std::size_t size_hint = 0);

}  // namespace kiv
