// libxml2 helpers: parsing with safe options, attribute access, serialising.
#include "src/epub/xml_util.h"

#include <climits>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>

namespace kiv::xml {

namespace {
int checked_size(const QByteArray &bytes) {
    // libxml2 takes an int length; larger inputs are refused as unparsable.
    return bytes.size() > INT_MAX ? -1 : static_cast<int>(bytes.size());
}
}  // namespace

DocPtr parse_xml(const QByteArray &bytes, bool drop_blank_text) {
    const int size = checked_size(bytes);
    if (size <= 0) return nullptr;
    // No XML_PARSE_NOENT (no entity expansion), no DTD loading, no network.
    return DocPtr(xmlReadMemory(bytes.constData(), size, nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                                    (drop_blank_text ? XML_PARSE_NOBLANKS : 0)));
}

DocPtr parse_html(const QByteArray &bytes) {
    const int size = checked_size(bytes);
    if (size <= 0) return nullptr;
    return DocPtr(htmlReadMemory(bytes.constData(), size, nullptr, "UTF-8",
                                 HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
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
        if (a->ns == nullptr && xmlStrcmp(a->name, x(name)) == 0) {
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
    xmlChar *text = xmlNodeGetContent(node);
    QString result = to_qstring(text);
    xmlFree(text);
    return result;
}

QByteArray serialize(xmlDoc *doc) {
    xmlChar *buffer = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "utf-8", 1);
    QByteArray result(reinterpret_cast<const char *>(buffer), size);
    xmlFree(buffer);
    return result;
}

}  // namespace kiv::xml
