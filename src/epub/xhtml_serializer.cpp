// XHTML serialisation of an HTML tree, written by hand so that the output is
// well-formed XML whatever the lenient parser accepted.
#include "src/epub/xhtml_serializer.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <libxml/HTMLparser.h>

namespace kiv {

namespace {

const char *const kXhtmlNs = "http://www.w3.org/1999/xhtml";

const std::set<std::string> &void_elements() {
    static const std::set<std::string> names{"area", "base", "br", "col", "embed", "hr", "img", "input",
                                             "keygen", "link", "meta", "param", "source", "track", "wbr"};
    return names;
}

// Namespaces a document may use by prefix without declaring them itself.
const char *known_prefix_uri(const std::string &prefix) {
    if (prefix == "epub") return "http://www.idpf.org/2007/ops";
    if (prefix == "xlink") return "http://www.w3.org/1999/xlink";
    return nullptr;
}

bool is_ncname(const std::string &name) {
    return !name.empty() && xmlValidateNCName(reinterpret_cast<const xmlChar *>(name.c_str()), 0) == 0;
}

// Splits "p:local" into prefix and local part; false when not a valid QName.
bool split_qname(const std::string &name, std::string &prefix, std::string &local) {
    const auto colon = name.find(':');
    if (colon == std::string::npos) {
        prefix.clear();
        local = name;
        return is_ncname(local);
    }
    prefix = name.substr(0, colon);
    local = name.substr(colon + 1);
    return is_ncname(prefix) && is_ncname(local);
}

// Appends UTF-8 text, escaped, without the characters XML 1.0 forbids.
void append_escaped(std::string &out, const xmlChar *text, bool in_attribute) {
    if (!text) return;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (; *p; ++p) {
        const unsigned char c = *p;
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"':
            if (in_attribute) { out += "&quot;"; continue; }
            break;
        case '\t':
        case '\n':
        case '\r':
            if (in_attribute) {
                out += c == '\t' ? "&#9;" : c == '\n' ? "&#10;" : "&#13;";
                continue;
            }
            break;
        default:
            if (c < 0x20) continue;  // control characters are not allowed in XML
            if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {  // U+FFFE, U+FFFF
                p += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
}

std::string attribute_value(xmlNode *element, xmlAttr *attr) {
    xmlChar *value = xmlNodeListGetString(element->doc, attr->children, 1);
    std::string out;
    append_escaped(out, value, true);
    xmlFree(value);
    return out;
}

void scan_used_prefixes(xmlNode *node, std::set<std::string> &used) {
    for (xmlNode *c = node; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        std::string prefix, local;
        if (split_qname(reinterpret_cast<const char *>(c->name), prefix, local) && !prefix.empty())
            used.insert(prefix);
        for (xmlAttr *a = c->properties; a; a = a->next)
            if (split_qname(reinterpret_cast<const char *>(a->name), prefix, local) && !prefix.empty() &&
                prefix != "xmlns")
                used.insert(prefix);
        scan_used_prefixes(c->children, used);
    }
}

class Writer {
public:
    std::string out;

    void document(xmlDoc *doc) {
        out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
        for (xmlNode *c = doc->children; c; c = c->next) {
            if (c->type == XML_DTD_NODE) {
                out += "<!DOCTYPE html>\n";
            } else if (c->type == XML_ELEMENT_NODE) {
                root(c);
                out += "\n";
            } else if (c->type == XML_COMMENT_NODE) {
                node(c);
                out += "\n";
            }
        }
    }

private:
    std::vector<std::set<std::string>> scopes_;  // prefixes declared on each open element

    bool declared(const std::string &prefix) const {
        if (prefix == "xml") return true;
        for (const auto &scope : scopes_)
            if (scope.count(prefix)) return true;
        return false;
    }

    void root(xmlNode *el) {
        std::set<std::string> used;
        scan_used_prefixes(el, used);
        std::vector<std::pair<std::string, std::string>> extra;
        if (std::strcmp(reinterpret_cast<const char *>(el->name), "html") == 0) {
            extra.emplace_back("xmlns", kXhtmlNs);
        }
        for (const auto &prefix : used) {
            const char *uri = known_prefix_uri(prefix);
            if (uri && !xmlHasProp(el, reinterpret_cast<const xmlChar *>(("xmlns:" + prefix).c_str())))
                extra.emplace_back("xmlns:" + prefix, uri);
        }
        element(el, extra);
    }

    void node(xmlNode *n) {
        switch (n->type) {
        case XML_ELEMENT_NODE:
            element(n, {});
            break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            append_escaped(out, n->content, false);
            break;
        case XML_COMMENT_NODE: {
            std::string text;
            append_escaped(text, n->content, false);
            // "--" may not appear inside a comment, nor "-" at its end.
            for (std::size_t i; (i = text.find("--")) != std::string::npos;) text.replace(i, 2, "- -");
            if (!text.empty() && text.back() == '-') text += ' ';
            out += "<!--" + text + "-->";
            break;
        }
        default:
            break;  // processing instructions, entity nodes: nothing an XHTML reader needs
        }
    }

    void element(xmlNode *el, const std::vector<std::pair<std::string, std::string>> &extra) {
        std::string name = reinterpret_cast<const char *>(el->name);
        std::string prefix, local;
        if (!split_qname(name, prefix, local)) {
            // Not an XML name: keep what is inside, drop the tag.
            for (xmlNode *c = el->children; c; c = c->next) node(c);
            return;
        }

        // Declarations first, so that the element's own prefixes are in scope.
        std::set<std::string> scope;
        std::set<std::string> written;
        std::string attrs;
        auto write_attr = [&](const std::string &attr_name, const std::string &escaped_value) {
            if (!written.insert(attr_name).second) return;
            attrs += ' ';
            attrs += attr_name;
            attrs += "=\"";
            attrs += escaped_value;
            attrs += '"';
        };
        for (const auto &[attr_name, value] : extra) {
            if (attr_name.rfind("xmlns:", 0) == 0) scope.insert(attr_name.substr(6));
            std::string escaped;
            append_escaped(escaped, reinterpret_cast<const xmlChar *>(value.c_str()), true);
            write_attr(attr_name, escaped);
        }
        for (xmlAttr *a = el->properties; a; a = a->next) {
            std::string aprefix, alocal;
            const std::string aname = reinterpret_cast<const char *>(a->name);
            if (!split_qname(aname, aprefix, alocal)) continue;
            if (aprefix == "xmlns") {
                const std::string value = attribute_value(el, a);
                if (value.empty()) continue;  // undeclaring a prefix is not allowed in XML 1.0
                scope.insert(alocal);
                write_attr(aname, value);
            } else if (aprefix.empty() && alocal == "xmlns") {
                write_attr(aname, attribute_value(el, a));
            }
        }
        scopes_.push_back(std::move(scope));
        for (xmlAttr *a = el->properties; a; a = a->next) {
            std::string aprefix, alocal;
            const std::string aname = reinterpret_cast<const char *>(a->name);
            if (!split_qname(aname, aprefix, alocal)) continue;
            if (aprefix == "xmlns" || (aprefix.empty() && alocal == "xmlns")) continue;
            if (!aprefix.empty() && !declared(aprefix)) continue;  // cannot be written namespace-well-formed
            write_attr(aname, attribute_value(el, a));
        }
        if (!prefix.empty() && !declared(prefix)) name = local;

        out += '<';
        out += name;
        out += attrs;
        if (!el->children && void_elements().count(name)) {
            out += "/>";
        } else {
            out += '>';
            for (xmlNode *c = el->children; c; c = c->next) node(c);
            out += "</";
            out += name;
            out += '>';
        }
        scopes_.pop_back();
    }
};

}  // namespace

QByteArray serialize_xhtml(xmlDoc *doc) {
    Writer writer;
    writer.document(doc);
    return QByteArray(writer.out.data(), static_cast<qsizetype>(writer.out.size()));
}

}  // namespace kiv
