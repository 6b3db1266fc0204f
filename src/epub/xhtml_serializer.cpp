// XHTML serialisation of an HTML tree, written by hand so that the output is
// well-formed XML whatever the lenient parser accepted.
#include "src/epub/xhtml_serializer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/HTMLparser.h>

#include "src/epub/xml_util.h"

namespace kiv {

namespace {

const char *const kXhtmlNs = "http://www.w3.org/1999/xhtml";

std::string_view view(const xmlChar *text) {
    return text ? std::string_view(reinterpret_cast<const char *>(text)) : std::string_view();
}

bool is_void_element(std::string_view name) {
    static constexpr std::string_view names[] = {"area", "base",  "br",   "col",   "embed",  "hr",    "img", "input",
                                                 "keygen", "link", "meta", "param", "source", "track", "wbr"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Namespaces a document may use by prefix without declaring them itself.
const char *known_prefix_uri(std::string_view prefix) {
    if (prefix == "epub") return "http://www.idpf.org/2007/ops";
    if (prefix == "xlink") return "http://www.w3.org/1999/xlink";
    return nullptr;
}

bool is_ncname(std::string_view name) {
    if (name.empty()) return false;
    // The names HTML documents use are ASCII: decided here without a copy.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    bool ascii = letter(name.front());
    for (std::size_t i = 1; ascii && i < name.size(); ++i) {
        const char c = name[i];
        ascii = letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    if (ascii) return true;
    const std::string copy(name);
    return xmlValidateNCName(reinterpret_cast<const xmlChar *>(copy.c_str()), 0) == 0;
}

// Splits "p:local" into prefix and local part (views into `name`); false when
// not a valid QName.
bool split_qname(std::string_view name, std::string_view &prefix, std::string_view &local) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) {
        prefix = {};
        local = name;
        return is_ncname(local);
    }
    prefix = name.substr(0, colon);
    local = name.substr(colon + 1);
    return is_ncname(prefix) && is_ncname(local);
}

// What append_escaped does with each byte: copy it, or look at it.
enum : std::uint8_t { kCopy, kSpecial, kAttributeSpecial };
constexpr std::array<std::uint8_t, 256> escape_classes() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = kSpecial;  // control characters
    for (int c : {int('\t'), int('\n'), int('\r'), int('"')}) table[c] = kAttributeSpecial;
    for (int c : {int('&'), int('<'), int('>'), 0xEF}) table[c] = kSpecial;
    return table;
}
constexpr std::array<std::uint8_t, 256> kEscapeClasses = escape_classes();

// Appends UTF-8 text, escaped, without the characters XML 1.0 forbids. Runs
// of bytes that need nothing are appended whole.
void append_escaped(std::string &out, const xmlChar *text, bool in_attribute) {
    if (!text) return;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *run = p;
    const auto flush = [&] { out.append(reinterpret_cast<const char *>(run), std::size_t(p - run)); };
    for (;; ++p) {
        const unsigned char c = *p;
        const std::uint8_t cls = kEscapeClasses[c];
        if (cls == kCopy || (cls == kAttributeSpecial && !in_attribute)) continue;
        if (c == 0) break;
        const char *replacement = nullptr;
        std::size_t skip = 1;
        switch (c) {
        case '&': replacement = "&amp;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '"': replacement = "&quot;"; break;
        case '\t': replacement = "&#9;"; break;
        case '\n': replacement = "&#10;"; break;
        case '\r': replacement = "&#13;"; break;
        case 0xEF:
            if (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {  // U+FFFE, U+FFFF: dropped
                skip = 3;
                break;
            }
            continue;  // any other character starting with this byte is copied
        default:
            break;  // other control characters are not allowed in XML: dropped
        }
        flush();
        if (replacement) out += replacement;
        p += skip - 1;
        run = p + 1;
    }
    flush();
}

// Appends an attribute's value, escaped. A value that is one text node (the
// usual case) is read in place; others are put together by libxml2 first.
void append_attribute_value(std::string &out, xmlNode *element, xmlAttr *attr) {
    const xmlNode *child = attr->children;
    if (!child) return;
    if (child->type == XML_TEXT_NODE && !child->next) {
        append_escaped(out, child->content, true);
        return;
    }
    xmlChar *value = xmlNodeListGetString(element->doc, attr->children, 1);
    append_escaped(out, value, true);
    xmlFree(value);
}

// Prefixes used by element and attribute names in `first` and the nodes after
// it, with everything inside them.
std::set<std::string> used_prefixes(xmlNode *first) {
    std::set<std::string> used;
    std::string_view prefix, local;
    const auto scan = [&](xmlNode *c) {
        if (c->type != XML_ELEMENT_NODE) return;
        if (split_qname(view(c->name), prefix, local) && !prefix.empty()) used.emplace(prefix);
        for (xmlAttr *a = c->properties; a; a = a->next)
            if (split_qname(view(a->name), prefix, local) && !prefix.empty() && prefix != "xmlns")
                used.emplace(prefix);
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

    explicit Writer(std::size_t size_hint) { out.reserve(size_hint); }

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
    // dropped or the element closed itself; a view into the tree's names) and
    // the prefixes it declared.
    struct Open {
        std::string_view end_tag;
        std::vector<std::string> declared;
    };
    std::vector<Open> open_;
    std::map<std::string, int, std::less<>> in_scope_;  // prefix -> open elements declaring it
    // Reused for every start tag: its attributes, and the names written so far.
    std::string attrs_;
    std::vector<std::string_view> written_;

    bool declared(std::string_view prefix) const {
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
        std::string_view name = view(el->name);
        std::string_view prefix, local;
        if (!split_qname(name, prefix, local)) {
            // Not an XML name: keep what is inside, drop the tag.
            open_.push_back(Open{});
            return;
        }

        // Declarations first, so that the element's own prefixes are in scope.
        Open element;
        attrs_.clear();
        written_.clear();
        // Starts an attribute unless one of that name was written; the value follows.
        const auto start_attr = [&](std::string_view attr_name) {
            if (std::find(written_.begin(), written_.end(), attr_name) != written_.end()) return false;
            written_.push_back(attr_name);
            attrs_ += ' ';
            attrs_ += attr_name;
            attrs_ += "=\"";
            return true;
        };
        const auto declare = [&](std::string_view declared_prefix) {
            if (std::find(element.declared.begin(), element.declared.end(), declared_prefix) !=
                element.declared.end())
                return;
            element.declared.emplace_back(declared_prefix);
            ++in_scope_[element.declared.back()];
        };
        for (const auto &[attr_name, value] : extra) {
            if (attr_name.rfind("xmlns:", 0) == 0) declare(std::string_view(attr_name).substr(6));
            if (!start_attr(attr_name)) continue;
            append_escaped(attrs_, reinterpret_cast<const xmlChar *>(value.c_str()), true);
            attrs_ += '"';
        }
        for (xmlAttr *a = el->properties; a; a = a->next) {
            std::string_view aprefix, alocal;
            const std::string_view aname = view(a->name);
            if (!split_qname(aname, aprefix, alocal)) continue;
            if (aprefix == "xmlns") {
                const std::size_t mark = attrs_.size();
                if (!start_attr(aname)) continue;
                const std::size_t value_start = attrs_.size();
                append_attribute_value(attrs_, el, a);
                if (attrs_.size() == value_start) {  // undeclaring a prefix is not allowed in XML 1.0
                    attrs_.resize(mark);
                    written_.pop_back();
                    continue;
                }
                attrs_ += '"';
                declare(alocal);
            } else if (aprefix.empty() && alocal == "xmlns") {
                if (!start_attr(aname)) continue;
                append_attribute_value(attrs_, el, a);
                attrs_ += '"';
            }
        }
        for (xmlAttr *a = el->properties; a; a = a->next) {
            std::string_view aprefix, alocal;
            const std::string_view aname = view(a->name);
            if (!split_qname(aname, aprefix, alocal)) continue;
            if (aprefix == "xmlns" || (aprefix.empty() && alocal == "xmlns")) continue;
            if (!aprefix.empty() && !declared(aprefix)) continue;  // cannot be written namespace-well-formed
            if (!start_attr(aname)) continue;
            append_attribute_value(attrs_, el, a);
            attrs_ += '"';
        }
        if (!prefix.empty() && !declared(prefix)) name = local;

        out += '<';
        out += name;
        out += attrs_;
        if (!el->children && is_void_element(name)) {
            out += "/>";
        } else {
            out += '>';
            element.end_tag = name;
        }
        open_.push_back(std::move(element));
    }
};

}  // namespace

QByteArray serialize_xhtml(xmlDoc *doc, std::size_t size_hint) {
    Writer writer(size_hint);
    writer.document(doc);
    return QByteArray(writer.out.data(), static_cast<qsizetype>(writer.out.size()));
}

}  // namespace kiv
