// libxml2 helpers: parsing with safe options, attribute access, serialising.
#include "src/epub/xml_util.h"

#include <climits>
#include <unordered_map>

#include <libxml/HTMLparser.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include "src/epub/book.h"

namespace kiv::xml {

namespace {
int checked_size(const QByteArray &bytes) {
    // libxml2 takes an int length; larger inputs are refused as unparsable.
    return bytes.size() > INT_MAX ? -1 : static_cast<int>(bytes.size());
}

// Adds up the text that entity references stand for, each entity measured
// once; stops counting past the limit.
class EntityText {
public:
    // `limit` is also the cap of every count: sums are held at limit + 1, so any result above
    // `limit` means "too much" and further additions cannot overflow qint64.
    EntityText(xmlDoc *doc, qint64 limit) : doc_(doc), limit_(limit) {}

    // Text of the references in the document, its attribute values included.
    qint64 of_document() {
        // Each reference adds its entity's full size, though that size is worked out once: 1,000
        // references to an entity of 2 KiB add up to about 2,000 KiB and exceed the 1 MiB limit.
        qint64 total = 0;
        const auto add_references = [&](xmlNode *n) {
            if (n->type == XML_ENTITY_REF_NODE) total = capped(total + of_entity(n->name));
        };
        // Attributes are not among a node's children, so the walk never reaches them; their text
        // and reference nodes are scanned by the inner loops instead.
        for_each_descendant(reinterpret_cast<xmlNode *>(doc_), [&](xmlNode *n) {
            add_references(n);
            if (n->type == XML_ELEMENT_NODE)
                for (xmlAttr *a = n->properties; a; a = a->next)
                    for (xmlNode *c = a->children; c; c = c->next) add_references(c);
        });
        return total;
    }

private:
    // For example, with limit 1,048,576, a total of 1,048,000 plus 5,000 gives 1,048,577, and
    // stays there whatever is added later.
    qint64 capped(qint64 n) const { return n > limit_ ? limit_ + 1 : n; }

    qint64 of_entity(const xmlChar *name) {
        xmlEntity *entity = xmlGetDocEntity(doc_, name);
        // An undeclared name counts as no text; a predefined entity (such as &amp;) stands for one
        // character.
        if (!entity || entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) return entity ? 1 : 0;
        // Sizes are kept per entity, so an entity referenced many times, or reached through
        // several others, is measured only once.
        const auto known = sizes_.find(entity);
        if (known != sizes_.end()) return known->second;
        // The placeholder also covers longer cycles: when A refers to B and B back to A, the inner
        // look-up of A finds limit + 1.
        sizes_[entity] = limit_ + 1;  // a reference to itself counts as too much
        qint64 total = 0;
        // An entity whose content was never parsed into nodes is counted by the length of its raw
        // content; otherwise its text nodes and nested references are summed, recursing into each
        // nested entity.
        if (!entity->children) {
            total = entity->content ? xmlStrlen(entity->content) : 0;
        } else {
            for_each_descendant(reinterpret_cast<xmlNode *>(entity), [&](xmlNode *n) {
                if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE)
                    total = capped(total + xmlStrlen(n->content));
                else if (n->type == XML_ENTITY_REF_NODE)
                    total = capped(total + of_entity(n->name));
            });
        }
        // The real size replaces the placeholder, so later references reuse it.
        sizes_[entity] = total;
        return total;
    }

    xmlDoc *doc_;
    qint64 limit_;
    std::unordered_map<const xmlEntity *, qint64> sizes_;
};

// Only documents with an internal subset that declares entities are walked; all others skip the
// count.
bool declares_entities(const xmlDoc *doc) {
    return doc->intSubset && doc->intSubset->entities;
}

}  // namespace

DocPtr parse_xml(const QByteArray &bytes, bool drop_blank_text) {
    // A zero size (empty input) and -1 (input over INT_MAX bytes) both give null here, before
    // libxml2 sees the bytes.
    const int size = checked_size(bytes);
    if (size <= 0) return nullptr;
    // No XML_PARSE_NOENT (entity references stay references), no DTD
    // loading, no network: neither external entities nor DTDs are read.
    DocPtr doc(xmlReadMemory(bytes.constData(), size, nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                                 (drop_blank_text ? XML_PARSE_NOBLANKS : 0)));
    // Too much entity text throws rather than returning null, so that a refused document stays
    // distinct from one that is not well-formed.
    if (doc && declares_entities(doc.get()) && EntityText(doc.get(), kMaxEntityText).of_document() > kMaxEntityText)
        throw EpubRefusedError("entity references stand for more than " + std::to_string(kMaxEntityText / 1024) +
                               " KiB of text");
    return doc;
}

DocPtr parse_html(const QByteArray &bytes) {
    const int size = checked_size(bytes);
    if (size <= 0) return nullptr;
    // A context of our own is needed to read `disableSAX` after parsing; the unique_ptr frees it
    // on every return path.
    std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> ctxt(htmlNewParserCtxt(), htmlFreeParserCtxt);
    if (!ctxt) return nullptr;
    DocPtr doc(htmlCtxtReadMemory(ctxt.get(), bytes.constData(), size, nullptr, "UTF-8",
                                  HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
    // Returning null here lets DocPtr free the partial tree.
    if (ctxt->disableSAX) return nullptr;  // gave up before the end
    return doc;
}

QString to_qstring(const xmlChar *text) {
    return text ? QString::fromUtf8(reinterpret_cast<const char *>(text)) : QString();
}

QString local_name(const xmlNode *node) {
    return node && node->type == XML_ELEMENT_NODE ? to_qstring(node->name) : QString();
}

QString namespace_of(const xmlNode *node) {
    return node && node->ns ? to_qstring(node->ns->href) : QString();
}

bool is_element(const xmlNode *node, const char *local, const QString &ns) {
    if (!node || node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, x(local)) != 0) return false;
    return ns.isNull() || namespace_of(node) == ns;
}

std::optional<QString> attribute(const xmlNode *node, const char *name) {
    if (!node || node->type != XML_ELEMENT_NODE) return std::nullopt;
    for (xmlAttr *a = node->properties; a; a = a->next) {
        // Only attributes without a namespace match, so `attribute(node, "id")` never returns an
        // attribute such as xml:id.
        if (a->ns == nullptr && xmlStrcmp(a->name, x(name)) == 0) {
            // With inLine set to 1, text and entity-reference children are joined into one string.
            // When the attribute has no children the value is null and becomes an empty string, so
            // a present but empty attribute differs from an absent one (nullopt).
            xmlChar *value = xmlNodeListGetString(node->doc, a->children, 1);
            QString result = value ? to_qstring(value) : QString(QLatin1String(""));
            xmlFree(value);
            return result;
        }
    }
    return std::nullopt;
}

std::optional<QString> attribute_ns(const xmlNode *node, const char *name, const QString &ns) {
    if (!node || node->type != XML_ELEMENT_NODE) return std::nullopt;
    // Converted once, before the loop, rather than for each attribute.
    const QByteArray ns_utf8 = ns.toUtf8();
    for (xmlAttr *a = node->properties; a; a = a->next) {
        if (a->ns && xmlStrcmp(a->name, x(name)) == 0 &&
            xmlStrcmp(a->ns->href, x(ns_utf8.constData())) == 0) {
            xmlChar *value = xmlNodeListGetString(node->doc, a->children, 1);
            QString result = value ? to_qstring(value) : QString(QLatin1String(""));
            xmlFree(value);
            return result;
        }
    }
    return std::nullopt;
}

QString text_content(const xmlNode *node) {
    if (!node) return {};
    // The copy returned by libxml2 is owned here and freed once it has been turned into a QString.
    xmlChar *text = xmlNodeGetContent(node);
    QString result = to_qstring(text);
    xmlFree(text);
    return result;
}

QByteArray serialize(xmlDoc *doc) {
    xmlChar *buffer = nullptr;
    int size = 0;
    // The 1 asks for indented output; the buffer is copied into the QByteArray and then freed.
    xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "utf-8", 1);
    QByteArray result(reinterpret_cast<const char *>(buffer), size);
    xmlFree(buffer);
    return result;
}

}  // namespace kiv::xml
