// Taking out what points to dropped items: elements by their attribute, and
// @import rules found by a small scanner that knows CSS comments and strings.
#include "src/epub/dropped_references.h"

#include <utility>
#include <vector>

#include <QRegularExpression>

#include "src/epub/epub_paths.h"
#include "src/epub/xml_util.h"

namespace kiv {

namespace {

using xml::x;

bool leaves_the_book(const QString &href) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    return scheme.match(href).hasMatch();
}

// Index just past the comment or string starting at `i`; `i` when there is none.
qsizetype skip_comment_or_string(const QString &css, qsizetype i) {
    // An unterminated comment runs to the end of the text. In a string, a backslash skips the next
    // character, so an escaped quote does not close it. A bare newline ends the string as a
    // closing quote would.
    const qsizetype n = css.size();
    if (css[i] == u'/' && i + 1 < n && css[i + 1] == u'*') {
        const qsizetype end = css.indexOf(QLatin1String("*/"), i + 2);
        return end < 0 ? n : end + 2;
    }
    if (css[i] == u'"' || css[i] == u'\'') {
        const QChar quote = css[i];
        for (qsizetype j = i + 1; j < n; ++j) {
            if (css[j] == u'\\') ++j;
            else if (css[j] == quote || css[j] == u'\n') return j + 1;
        }
        return n;
    }
    return i;
}

// The URL of an @import rule's text after the keyword: url(...), quoted or
// not, or a string.
QString import_url(QStringView rule) {
    // Takes the form `url(...)` (case-insensitive, quotes optional) or a bare quoted string. For `
    // url("a.css") screen;` it returns `a.css`, and for ` 'b.css';` it returns `b.css`. Any other
    // form gives an empty string, which names no file. A missing closing bracket or quote takes
    // the rest of the text.
    qsizetype i = 0;
    while (i < rule.size() && rule[i].isSpace()) ++i;
    rule = rule.mid(i);
    if (rule.startsWith(u"url(", Qt::CaseInsensitive)) {
        const qsizetype close = rule.indexOf(u')');
        QStringView inside = rule.mid(4, close < 0 ? -1 : close - 4).trimmed();
        if (inside.size() >= 2 && (inside.front() == u'"' || inside.front() == u'\'') && inside.back() == inside.front())
            inside = inside.mid(1, inside.size() - 2);
        return inside.toString();
    }
    if (!rule.isEmpty() && (rule.front() == u'"' || rule.front() == u'\'')) {
        const qsizetype close = rule.indexOf(rule.front(), 1);
        return rule.mid(1, close < 0 ? -1 : close - 1).toString();
    }
    return {};
}

// The `href` of a `link`, the `src` of a `script`.
const char *reference_attribute(const xmlNode *n) {
    // Elements are matched by local name only; every other element gives null and is left alone.
    if (xmlStrcmp(n->name, x("link")) == 0) return "href";
    if (xmlStrcmp(n->name, x("script")) == 0) return "src";
    return nullptr;
}

}  // namespace

// The query or fragment is cut before percent escapes are decoded, so an encoded `%23` stays part
// of the file name rather than starting a fragment.
QString referenced_file(const QString &href, const QString &document_folder) {
    QString path = href.trimmed();
    static const QRegularExpression query_or_fragment(QStringLiteral("[?#]"));
    const qsizetype cut = path.indexOf(query_or_fragment);
    if (cut >= 0) path.truncate(cut);
    if (path.isEmpty() || leaves_the_book(path)) return {};
    return epub_paths::safe_file_name(
        epub_paths::normalize(epub_paths::join(document_folder, epub_paths::percent_decode(path))));
}

QString without_dropped_imports(const QString &css, const QString &document_folder, const DroppedItems &dropped) {
    std::vector<std::pair<qsizetype, qsizetype>> removed;  // [start, end) of each rule taken out
    const qsizetype n = css.size();
    // Comments and strings are skipped before braces are counted, so a brace inside them does not
    // change the depth.
    int depth = 0;  // @import stands only at the top level, outside every block
    for (qsizetype i = 0; i < n;) {
        if (const qsizetype after = skip_comment_or_string(css, i); after != i) {
            i = after;
            continue;
        }
        const QChar c = css[i];
        if (c == u'{') ++depth;
        else if (c == u'}' && depth > 0) --depth;
        // The keyword must stand alone: `@import-x` and `@imports` do not match. Text too short
        // for "import" fails the comparison.
        const bool at_import = c == u'@' && depth == 0 &&
                               QStringView(css).mid(i + 1, 6).compare(u"import", Qt::CaseInsensitive) == 0 &&
                               (i + 7 >= n || !(css[i + 7].isLetterOrNumber() || css[i + 7] == u'-'));
        if (!at_import) {
            ++i;
            continue;
        }
        // The rule ends at its ";" (outside strings, comments and brackets), or with the text.
        qsizetype end = i + 7;
        int brackets = 0;
        while (end < n) {
            if (const qsizetype after = skip_comment_or_string(css, end); after != end) {
                end = after;
                continue;
            }
            if (css[end] == u'(') ++brackets;
            else if (css[end] == u')' && brackets > 0) --brackets;
            else if (css[end] == u';' && brackets == 0) break;
            ++end;
        }
        // The `;` is taken out with the rule. Tracing `@import url(a.css);` followed by `body{}`:
        // the `;` is at 18, so [0, 19) is removed and `body{}` is kept.
        end = std::min(end + 1, n);
        const QString target = referenced_file(import_url(QStringView(css).mid(i + 7, end - i - 7)), document_folder);
        if (!target.isEmpty() && dropped.contains(target)) removed.emplace_back(i, end);
        i = end;
    }
    // Returns the same string when nothing matched, which lets the caller tell "unchanged" by
    // comparison.
    if (removed.empty()) return css;
    QString out;
    qsizetype from = 0;
    for (const auto &[start, end] : removed) {
        out += QStringView(css).mid(from, start - from);
        from = end;
    }
    out += QStringView(css).mid(from);
    return out;
}

void remove_dropped_references(xmlDoc *doc, const QString &document_folder, const DroppedItems &dropped) {
    // Matches are only collected during the walk and freed afterwards, so the walk never meets a
    // node freed under it.
    std::vector<xmlNode *> gone;
    std::vector<xmlNode *> styles;
    xml::for_each_descendant(reinterpret_cast<xmlNode *>(doc), [&](xmlNode *n) {
        if (n->type != XML_ELEMENT_NODE) return;
        if (xmlStrcmp(n->name, x("style")) == 0) {
            styles.push_back(n);
            return;
        }
        const char *attribute = reference_attribute(n);
        if (!attribute) return;
        const auto href = xml::attribute(n, attribute);
        if (!href) return;
        const QString target = referenced_file(*href, document_folder);
        if (!target.isEmpty() && dropped.contains(target)) gone.push_back(n);
    });
    for (xmlNode *n : gone) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
    for (xmlNode *style : styles) {
        const QString css = xml::text_content(style);
        // Text without any `@` cannot hold an @import, so the scan is skipped.
        if (!css.contains(QLatin1Char('@'))) continue;
        const QString kept = without_dropped_imports(css, document_folder, dropped);
        if (kept == css) continue;
        // Whatever children the style held are replaced by one text node holding the kept CSS.
        while (xmlNode *child = style->children) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        // libxml2 copies the text, so the temporary UTF-8 array only needs to live through this
        // call.
        xmlAddChild(style, xmlNewDocText(style->doc, x(kept.toUtf8().constData())));
    }
}

}  // namespace kiv
