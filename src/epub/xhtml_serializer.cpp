// XHTML serialisation of an HTML tree, written by hand so that the output is
// well-formed XML whatever the lenient parser accepted.
#include "src/epub/xhtml_serializer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <libxml/HTMLparser.h>

#include "src/epub/xml_util.h"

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

// Prefixes used by element and attribute names in `first` and the nodes after
// it, with everything inside them.
std::set<std::string> used_prefixes(xmlNode *first) {
    std::set<std::string> used;
    std::string prefix, local;
    const auto scan = [&](xmlNode *c) {
        if (c->type != XML_ELEMENT_NODE) return;
        if (split_qname(reinterpret_cast<const char *>(c->name), prefix, local) && !prefix.empty())
            used.insert(prefix);
        for (xmlAttr *a = c->properties; a; a = a->next)
            if (split_qname(reinterpret_cast<const char *>(a->name), prefix, local) && !prefix.empty() &&
                prefix != "xmlns")
                used.insert(prefix);
    };
    for (xmlNode *n = first; n; n = n->next) {
        scan(n);
        xml::for_each_descendant(n, scan);
    }
    return used;
}

// Writes the tree without recursion (documents may nest elements tens of
// thousands deep): an element's start tag when the walk enters it, its end
// tag when the walk leaves it.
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
                enter(c);
                out += "\n";
            }
        }
    }

private:
    // One open element: the name its end tag needs (none when the tag was
    // dropped or the element closed itself) and the prefixes it declared.
    struct Open {
        std::string end_tag;
        std::vector<std::string> declared;
    };
    std::vector<Open> open_;
    std::map<std::string, int> in_scope_;  // prefix -> open elements declaring it

    bool declared(const std::string &prefix) const {
        if (prefix == "xml") return true;
        const auto found = in_scope_.find(prefix);
        return found != in_scope_.end() && found->second > 0;
    }

    void root(xmlNode *el) {
        std::vector<std::pair<std::string, std::string>> extra;
        if (std::strcmp(reinterpret_cast<const char *>(el->name), "html") == 0) {
            extra.emplace_back("xmlns", kXhtmlNs);
        }
        for (const auto &prefix : used_prefixes(el)) {
            const char *uri = known_prefix_uri(prefix);
            if (uri && !xmlHasProp(el, reinterpret_cast<const xmlChar *>(("xmlns:" + prefix).c_str())))
                extra.emplace_back("xmlns:" + prefix, uri);
        }
        start_element(el, extra);
        xml::walk_descendants(
            el, [this](xmlNode *n) { return enter(n); }, [this](xmlNode *n) { leave(n); });
        leave(el);
    }

    bool enter(xmlNode *n) {
        switch (n->type) {
        case XML_ELEMENT_NODE:
            start_element(n, {});
            return true;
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
        return false;
    }

    void leave(xmlNode *n) {
        if (n->type != XML_ELEMENT_NODE) return;
        Open &element = open_.back();
        if (!element.end_tag.empty()) {
            out += "</";
            out += element.end_tag;
            out += '>';
        }
        for (const auto &prefix : element.declared) --in_scope_[prefix];
        open_.pop_back();
    }

    void start_element(xmlNode *el, const std::vector<std::pair<std::string, std::string>> &extra) {
        std::string name = reinterpret_cast<const char *>(el->name);
        std::string prefix, local;
        if (!split_qname(name, prefix, local)) {
            // Not an XML name: keep what is inside, drop the tag.
            open_.push_back(Open{});
            return;
        }

        // Declarations first, so that the element's own prefixes are in scope.
        Open element;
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
        const auto declare = [&](const std::string &declared_prefix) {
            if (std::find(element.declared.begin(), element.declared.end(), declared_prefix) !=
                element.declared.end())
                return;
            element.declared.push_back(declared_prefix);
            ++in_scope_[declared_prefix];
        };
        for (const auto &[attr_name, value] : extra) {
            if (attr_name.rfind("xmlns:", 0) == 0) declare(attr_name.substr(6));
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
                declare(alocal);
                write_attr(aname, value);
            } else if (aprefix.empty() && alocal == "xmlns") {
                write_attr(aname, attribute_value(el, a));
            }
        }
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
            element.end_tag = std::move(name);
        }
        open_.push_back(std::move(element));
    }
};

}  // namespace

QByteArray serialize_xhtml(xmlDoc *doc) {
    Writer writer;
    writer.document(doc);
    return QByteArray(writer.out.data(), static_cast<qsizetype>(writer.out.size()));
}

}  // namespace kiv
