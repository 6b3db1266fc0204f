// Small helpers around libxml2 trees shared by the EPUB reader, writer,
// document cleaning and navigation document: owning pointers, safe parsing
// (no network, no DTD or external entity read, entity references bounded, no
// error output), attribute access and a tree walk without recursion.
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

// Most text the entity references of one XML document may stand for, nested
// references counted in full. Internal entities stay references in the tree
// and are expanded when text is read, so without a bound a few kilobytes of
// references can stand for gigabytes.
inline constexpr qint64 kMaxEntityText = 1024 * 1024;

// Parses XML bytes strictly; null when they are not well-formed. Throws
// EpubRefusedError when its entity references stand for more than
// kMaxEntityText.
DocPtr parse_xml(const QByteArray &bytes, bool drop_blank_text = false);
// Parses bytes leniently as HTML in UTF-8; null when there is nothing to
// parse or the parser gave up before the end (nesting deeper than libxml2's
// limit, memory), since the tree would lack the rest.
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

// Walks the nodes below `root` (elements, text, comments, ...) in document
// order without recursion, so any depth is safe: enter(node) before a node's
// children, which are visited only when it returns true; leave(node) after
// them. Entity references are not entered. The callbacks must not unlink the
// node they are given.
template <typename Enter, typename Leave>
void walk_descendants(xmlNode *root, Enter &&enter, Leave &&leave) {
    xmlNode *n = root ? root->children : nullptr;
    while (n) {
        if (enter(n) && n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            continue;
        }
        // `n` is done: leave it, and every ancestor whose last child it ends.
        for (;;) {
            leave(n);
            if (n->next) {
                n = n->next;
                break;
            }
            n = n->parent;
            if (!n || n == root) return;
        }
    }
}

// Calls f(node) for every node below `root`, in document order (as above).
template <typename F>
void for_each_descendant(xmlNode *root, F &&f) {
    walk_descendants(
        root,
        [&f](xmlNode *n) {
            f(n);
            return true;
        },
        [](xmlNode *) {});
}

// Serialises a whole document as UTF-8 XML with declaration and indentation.
QByteArray serialize(xmlDoc *doc);

}  // namespace kiv::xml
