// The rules that bring older (X)HTML markup to HTML5, applied in one walk
// over the tree and a few passes over what the walk collected.
#include "src/epub/html5_markup.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/epub/xml_util.h"

namespace kiv {

namespace {

using xml::x;

constexpr MarkupRule kRules[] = {
    // Elements HTML5 lacks that have an HTML5 twin.
    {"tt", "", MarkupAction::Rename, "code"},
    {"acronym", "", MarkupAction::Rename, "abbr"},
    {"strike", "", MarkupAction::Rename, "s"},
    {"dir", "", MarkupAction::Rename, "ul"},
    // Elements that did nothing but style their content.
    {"basefont big center font nobr", "", MarkupAction::Unwrap, ""},
    // The presentation of tables, their parts and cells (style sheets do this now).
    {"table", "align bgcolor border cellpadding cellspacing frame height rules summary width",
     MarkupAction::DropAttribute, ""},
    {"caption col colgroup tbody td tfoot th thead tr",
     "abbr align axis bgcolor char charoff height nowrap valign width", MarkupAction::DropAttribute, ""},
    {"td", "scope", MarkupAction::DropAttribute, ""},
    // The presentation of text, pictures, rules and lists.
    {"div h1 h2 h3 h4 h5 h6 legend p", "align", MarkupAction::DropAttribute, ""},
    {"img", "align border hspace longdesc vspace", MarkupAction::DropAttribute, ""},
    {"hr", "align color noshade size width", MarkupAction::DropAttribute, ""},
    {"br", "clear", MarkupAction::DropAttribute, ""},
    {"dl menu ol ul", "compact", MarkupAction::DropAttribute, ""},
    {"li ul", "type", MarkupAction::DropAttribute, ""},
    {"body", "alink background bgcolor link text vlink", MarkupAction::DropAttribute, ""},
    {"pre", "width", MarkupAction::DropAttribute, ""},
    // Attributes of the document and its links from before HTML5.
    {"html", "version", MarkupAction::DropAttribute, ""},
    {"head", "profile", MarkupAction::DropAttribute, ""},
    {"meta", "scheme", MarkupAction::DropAttribute, ""},
    {"a link", "charset", MarkupAction::DropAttribute, ""},
    {"a", "rev", MarkupAction::DropAttribute, ""},
    // Rules that look further than the element itself.
    {"a", "", MarkupAction::NameToId, ""},
    {"meta", "", MarkupAction::CharsetMeta, ""},
    {"dl", "", MarkupAction::CompleteList, ""},
};

std::string_view view(const xmlChar *text) {
    return text ? std::string_view(reinterpret_cast<const char *>(text)) : std::string_view();
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const auto end = std::min(text.find(' '), text.size());
        out.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return out;
}

// What the table says about one element name.
struct ElementRules {
    const char *rename = nullptr;
    bool unwrap = false;
    bool name_to_id = false;
    bool charset_meta = false;
    bool complete_list = false;
    std::vector<std::string_view> dropped_attributes;
};

const std::unordered_map<std::string_view, ElementRules> &rules_by_element() {
    static const auto table = [] {
        std::unordered_map<std::string_view, ElementRules> by_name;
        for (const MarkupRule &rule : kRules) {
            for (std::string_view element : words(rule.elements)) {
                ElementRules &r = by_name[element];
                switch (rule.action) {
                case MarkupAction::Rename: r.rename = rule.replacement; break;
                case MarkupAction::Unwrap: r.unwrap = true; break;
                case MarkupAction::DropAttribute:
                    for (std::string_view a : words(rule.attributes)) r.dropped_attributes.push_back(a);
                    break;
                case MarkupAction::NameToId: r.name_to_id = true; break;
                case MarkupAction::CharsetMeta: r.charset_meta = true; break;
                case MarkupAction::CompleteList: r.complete_list = true; break;
                }
            }
        }
        return by_name;
    }();
    return table;
}

void drop_attributes(xmlNode *el, const std::vector<std::string_view> &names) {
    if (names.empty()) return;
    for (xmlAttr *a = el->properties; a;) {
        xmlAttr *next = a->next;
        if (std::find(names.begin(), names.end(), view(a->name)) != names.end()) xmlRemoveProp(a);
        a = next;
    }
}

xmlAttr *find_attribute(xmlNode *el, const char *name) {
    for (xmlAttr *a = el->properties; a; a = a->next)
        if (xmlStrcmp(a->name, x(name)) == 0) return a;
    return nullptr;
}

std::string attribute_text(xmlNode *el, xmlAttr *a) {
    xmlChar *value = xmlNodeListGetString(el->doc, a->children, 1);
    std::string text = value ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return text;
}

std::string lower_trimmed(std::string text) {
    const auto start = text.find_first_not_of(" \t\n\f\r");
    if (start == std::string::npos) return {};
    text = text.substr(start, text.find_last_not_of(" \t\n\f\r") - start + 1);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

void remove_element(xmlNode *el) {
    xmlUnlinkNode(el);
    xmlFreeNode(el);
}

// The element's content takes its place.
void unwrap(xmlNode *el) {
    while (xmlNode *child = el->children) {
        xmlUnlinkNode(child);
        xmlAddPrevSibling(el, child);
    }
    remove_element(el);
}

// `name` becomes `id` where the element has none and the name is a free,
// valid id; otherwise the name stays (it still names a link target).
void names_to_ids(xmlDoc *doc, const std::vector<xmlNode *> &named) {
    if (named.empty()) return;
    std::unordered_set<std::string> ids;
    xml::for_each_descendant(reinterpret_cast<xmlNode *>(doc), [&](xmlNode *n) {
        if (n->type != XML_ELEMENT_NODE) return;
        if (xmlAttr *id = find_attribute(n, "id")) ids.insert(attribute_text(n, id));
    });
    for (xmlNode *el : named) {
        xmlAttr *name = find_attribute(el, "name");
        if (!name || find_attribute(el, "id")) continue;
        const std::string value = attribute_text(el, name);
        if (xmlValidateNCName(x(value.c_str()), 0) != 0 || !ids.insert(value).second) continue;
        xmlRemoveProp(name);
        xmlNewProp(el, x("id"), x(value.c_str()));
    }
}

// One charset declaration, in the form HTML5 has and naming the encoding the
// document is written in; pragmas HTML5 lacks go.
void fix_charset_metas(const std::vector<xmlNode *> &metas) {
    static const std::string_view kKeptPragmas[] = {"content-security-policy", "default-style", "refresh",
                                                    "x-ua-compatible"};
    bool declared = false;
    for (xmlNode *meta : metas) {
        xmlAttr *charset = find_attribute(meta, "charset");
        xmlAttr *pragma = find_attribute(meta, "http-equiv");
        const std::string kind = pragma ? lower_trimmed(attribute_text(meta, pragma)) : std::string();
        if (!charset && pragma &&
            std::find(std::begin(kKeptPragmas), std::end(kKeptPragmas), kind) != std::end(kKeptPragmas))
            continue;
        if (!charset && kind != "content-type") {
            remove_element(meta);
            continue;
        }
        if (declared) {
            remove_element(meta);
            continue;
        }
        declared = true;
        if (pragma) {
            xmlRemoveProp(pragma);
            if (xmlAttr *content = find_attribute(meta, "content")) xmlRemoveProp(content);
        }
        xmlSetProp(meta, x("charset"), x("utf-8"));
    }
}

bool is_blank(const xmlChar *text) {
    for (const xmlChar *p = text; p && *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f') return false;
    return true;
}

bool is_named(const xmlNode *n, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, x(name)) == 0;
}

// Elements a paragraph may hold.
bool is_phrasing(const xmlNode *n) {
    static const std::unordered_set<std::string_view> kPhrasing = {
        "a",   "abbr", "b",    "bdi",    "bdo",  "br",  "cite", "code",  "data", "del",  "dfn", "em",
        "i",   "img",  "ins",  "kbd",    "label", "mark", "math", "picture", "q", "ruby", "s",   "samp",
        "small", "span", "strong", "sub", "sup", "svg", "time", "u",     "var",  "wbr"};
    return kPhrasing.count(view(n->name)) > 0;
}

// A `dl` holds groups of terms (`dt`) each followed by descriptions (`dd`).
// One made of terms and descriptions only gets an empty term before
// descriptions that have none and an empty description after terms that
// have none. One holding anything else (text, paragraphs, list items) is not
// a list of terms: it becomes a `div`, its terms and descriptions paragraphs
// (or `div`s where they hold more than a paragraph may).
void complete_definition_list(xmlNode *dl) {
    bool bare = false;    // terms and descriptions right inside the list
    bool groups = false;  // `div`s each wrapping a group, as HTML5 also allows
    bool other = false;   // anything else: text, paragraphs, list items
    for (xmlNode *c = dl->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            other = other || !is_blank(c->content);
        } else if (c->type == XML_ELEMENT_NODE) {
            if (is_named(c, "dt") || is_named(c, "dd")) bare = true;
            else if (is_named(c, "div")) groups = true;
            else if (!is_named(c, "script") && !is_named(c, "template")) other = true;
        }
    }
    if (!other && !bare) return;
    if (!other && !groups) {
        xmlNode *last = nullptr;  // the last term or description seen
        for (xmlNode *c = dl->children; c; c = c->next) {
            if (!is_named(c, "dt") && !is_named(c, "dd")) continue;
            if (!last && is_named(c, "dd")) xmlAddPrevSibling(c, xmlNewDocNode(dl->doc, nullptr, x("dt"), nullptr));
            last = c;
        }
        if (is_named(last, "dt")) xmlAddNextSibling(last, xmlNewDocNode(dl->doc, nullptr, x("dd"), nullptr));
        return;
    }
    xmlNodeSetName(dl, x("div"));
    for (xmlNode *c = dl->children; c; c = c->next) {
        if (!is_named(c, "dt") && !is_named(c, "dd")) continue;
        bool phrasing = true;
        for (const xmlNode *g = c->children; g && phrasing; g = g->next)
            phrasing = g->type != XML_ELEMENT_NODE || is_phrasing(g);
        xmlNodeSetName(c, x(phrasing ? "p" : "div"));
    }
}

}  // namespace

std::span<const MarkupRule> html5_markup_rules() { return kRules; }

void apply_html5_markup(xmlDoc *doc) {
    const auto &rules = rules_by_element();
    std::vector<xmlNode *> unwrapped, named, metas, lists;
    xml::for_each_descendant(reinterpret_cast<xmlNode *>(doc), [&](xmlNode *n) {
        if (n->type != XML_ELEMENT_NODE) return;
        const auto found = rules.find(view(n->name));
        if (found == rules.end()) return;
        const ElementRules *r = &found->second;
        drop_attributes(n, r->dropped_attributes);
        if (r->rename) {
            xmlNodeSetName(n, x(r->rename));
            // The new name's own rules apply too.
            const auto renamed = rules.find(r->rename);
            if (renamed == rules.end()) return;
            r = &renamed->second;
            drop_attributes(n, r->dropped_attributes);
        }
        if (r->unwrap) unwrapped.push_back(n);
        if (r->name_to_id && find_attribute(n, "name")) named.push_back(n);
        if (r->charset_meta && (find_attribute(n, "charset") || find_attribute(n, "http-equiv"))) metas.push_back(n);
        if (r->complete_list) lists.push_back(n);
    });
    for (xmlNode *el : unwrapped) unwrap(el);
    names_to_ids(doc, named);
    fix_charset_metas(metas);
    for (xmlNode *dl : lists) complete_definition_list(dl);
}

}  // namespace kiv
