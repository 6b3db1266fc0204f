// Markup that HTML5 does not have, turned into its HTML5 form or taken out,
// so that a document written back as XHTML5 stays as valid as its source:
// one table of rules (elements renamed or unwrapped, attributes dropped, and
// the few rules that look further than one element), applied to a parsed tree.
#pragma once

#include <span>

#include <libxml/tree.h>

namespace kiv {

enum class MarkupAction {
    Rename,         // the element takes the replacement name; attributes and content stay
    Unwrap,         // the element goes, its content stays where it was
    DropAttribute,  // the attributes go
    NameToId,       // `name` becomes the element's `id` where it has none and no element has that id
    CharsetMeta,    // a content-type `meta` becomes the one `<meta charset="utf-8"/>`; a `meta`
                    // with another http-equiv HTML5 lacks goes; a second charset declaration goes
    CompleteList,   // a `dl` of terms and descriptions gets each missing half as an empty element;
                    // a `dl` holding anything else becomes a `div` of paragraphs
};

struct MarkupRule {
    const char *elements;     // the element names the rule is for, separated by spaces
    const char *attributes;   // DropAttribute: the attribute names, separated by spaces; else empty
    MarkupAction action;
    const char *replacement;  // Rename: the new element name; else empty
};

// The rules, each with what it is for; an element's rules apply in this order.
std::span<const MarkupRule> html5_markup_rules();

// Applies the rules to every element of `doc`, a tree from the lenient HTML
// parser (element and attribute names in lower case).
void apply_html5_markup(xmlDoc *doc);

}  // namespace kiv
