// Small helpers around libxml2 trees shared by the EPUB reader, writer,
// document cleaning and navigation document: owning pointers, safe parsing
// (no network, no entity expansion, no error output) and attribute access.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <libxml/tree.h>

namespace kiv::xml {

struct DocDeleter {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// Parses XML bytes strictly; null when they are not well-formed.
DocPtr parse_xml(const QByteArray &bytes, bool drop_blank_text = false);
// Parses bytes leniently as HTML in UTF-8 (never null for non-empty input
// unless libxml2 runs out of memory).
DocPtr parse_html(const QByteArray &bytes);

QString to_qstring(const xmlChar *text);
inline const xmlChar *x(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

// Local name of an element; empty for non-elements.
QString local_name(const xmlNode *node);
// Namespace URI of an element or attribute; empty when it has none.
QString namespace_of(const xmlNode *node);
bool is_element(const xmlNode *node, const char *local, const QString &ns = {});

// The attribute without a namespace (or, for HTML trees, with exactly this
// name, colons included); nothing when absent.
std::optional<QString> attribute(const xmlNode *node, const char *name);
// The attribute in the namespace `ns`; nothing when absent.
std::optional<QString> attribute_ns(const xmlNode *node, const char *name, const QString &ns);

// All text inside a node, in document order.
QString text_content(const xmlNode *node);

// Element children, in order.
template <typename F>
void for_each_child_element(xmlNode *node, F &&f) {
    for (xmlNode *c = node ? node->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) f(c);
}

// Serialises a whole document as UTF-8 XML with declaration and indentation.
QByteArray serialize(xmlDoc *doc);

}  // namespace kiv::xml
