// Document cleaning on libxml2's lenient HTML parser, written back as XHTML.
#include "src/epub/sanitize.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include <libxml/HTMLparser.h>
#include <libxml/dict.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "src/base/parallel.h"
#include "src/epub/epub_paths.h"
#include "src/epub/epub_writer.h"
#include "src/epub/html5_markup.h"
#include "src/epub/text_util.h"
#include "src/epub/xhtml_serializer.h"
#include "src/epub/xml_util.h"

namespace kiv {

namespace {

using xml::x;

std::vector<xmlNode *> elements_named(xmlDoc *doc, const char *name) {
    std::vector<xmlNode *> out;
    xml::for_each_descendant(reinterpret_cast<xmlNode *>(doc), [&](xmlNode *n) {
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, x(name)) == 0) out.push_back(n);
    });
    return out;
}

void set_prop(xmlNode *el, const char *name, const QString &value) {
    xmlSetProp(el, x(name), x(value.toUtf8().constData()));
}

bool has_class(xmlNode *el, const QString &cls) {
    const auto value = xml::attribute(el, "class");
    if (!value) return false;
    // Class words are separated by ASCII white space.
    const auto is_separator = [](QChar c) {
        return c == u' ' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r';
    };
    const QString &v = *value;
    qsizetype i = 0;
    while (i < v.size()) {
        while (i < v.size() && is_separator(v[i])) ++i;
        qsizetype j = i;
        while (j < v.size() && !is_separator(v[j])) ++j;
        if (j > i && QStringView(v).mid(i, j - i) == cls) return true;
        i = j;
    }
    return false;
}

// Removed subtrees are freed only when the document is done with, since the
// element lists taken before the edits may still point into them.
class Graveyard {
public:
    ~Graveyard() {
        for (xmlNode *n : nodes_) xmlFreeNode(n);
    }
    void bury(xmlNode *n) { nodes_.push_back(n); }

private:
    std::vector<xmlNode *> nodes_;
};

void replace(xmlNode *old_node, xmlNode *new_node, Graveyard &graveyard) {
    xmlReplaceNode(old_node, new_node);
    graveyard.bury(old_node);
}

// Every `svg` element with the first `image` element inside it, in document
// order, found in one walk: an `image` is the first one for every `svg` around
// it that has none yet.
std::vector<std::pair<xmlNode *, xmlNode *>> svg_pictures(xmlDoc *doc) {
    std::vector<std::pair<xmlNode *, xmlNode *>> found;
    std::vector<std::size_t> open;  // svgs around the node that still lack an image, innermost last
    xml::walk_descendants(
        reinterpret_cast<xmlNode *>(doc),
        [&](xmlNode *n) {
            if (n->type != XML_ELEMENT_NODE) return true;
            if (xmlStrcmp(n->name, x("image")) == 0) {
                for (std::size_t i : open) found[i].second = n;
                open.clear();
            } else if (xmlStrcmp(n->name, x("svg")) == 0) {
                open.push_back(found.size());
                found.emplace_back(n, nullptr);
            }
            return true;
        },
        [&](xmlNode *n) {
            if (!open.empty() && found[open.back()].first == n) open.pop_back();
        });
    return found;
}

// SVG wrappers around a picture become plain `img` elements.
void replace_svg_pictures(xmlDoc *doc, Graveyard &graveyard) {
    for (const auto &[svg, image] : svg_pictures(doc)) {
        if (!image) continue;
        xmlNode *img = xmlNewDocNode(doc, nullptr, x("img"), nullptr);
        auto href = xml::attribute(image, "xlink:href");
        if (!href) href = xml::attribute(image, "href");
        const auto copy = [&](const char *name, const std::optional<QString> &value) {
            set_prop(img, name, value.value_or(QString(QLatin1String(""))));
        };
        copy("src", href);
        copy("alt", xml::attribute(image, "alt"));
        copy("width", xml::attribute(image, "width"));
        copy("height", xml::attribute(image, "height"));
        replace(svg, img, graveyard);
    }
}

xmlNode *make_source(xmlDoc *doc, const QString &srcset, const char *cls, const QString &alt,
                     const ImageRename &rec) {
    xmlNode *source = xmlNewDocNode(doc, nullptr, x("source"), nullptr);
    set_prop(source, "srcset", srcset);
    set_prop(source, "class", QString::fromLatin1(cls));
    set_prop(source, "type", QStringLiteral("image/bmp"));
    if (!alt.isEmpty()) set_prop(source, "alt", alt);
    set_prop(source, "width", QString::number(rec.width));
    set_prop(source, "height", QString::number(rec.height));
    return source;
}

// Converted pictures are offered as a `picture` with both BMP variants.
void replace_pictures(xmlDoc *doc, const QString &folder, const ImageRenames &renames, Graveyard &graveyard) {
    for (xmlNode *img : elements_named(doc, "img")) {
        const auto src = xml::attribute(img, "src");
        if (!src) continue;  // nothing to look up
        // Picture items with unsafe names were renamed the same way.
        const auto found =
            renames.find(epub_paths::safe_file_name(epub_paths::normalize(epub_paths::join(folder, *src))));
        if (found == renames.end()) continue;
        const ImageRename &rec = found->second;
        if (rec.greyscale.isEmpty() || rec.dithered.isEmpty()) continue;

        QString alt = text_util::trim(xml::attribute(img, "alt").value_or(QString()));
        if (alt.isEmpty()) alt = xml::attribute(img, "title").value_or(QString());
        const QString greyscale = epub_paths::relative_to(rec.greyscale, folder);
        const QString dithered = epub_paths::relative_to(rec.dithered, folder);

        xmlNode *picture = xmlNewDocNode(doc, nullptr, x("picture"), nullptr);
        xmlAddChild(picture, make_source(doc, greyscale, "greyscale", alt, rec));
        xmlAddChild(picture, make_source(doc, dithered, "dithered", alt, rec));
        xmlNode *fallback = xmlNewDocNode(doc, nullptr, x("img"), nullptr);
        set_prop(fallback, "src", greyscale);
        if (!alt.isEmpty()) set_prop(fallback, "alt", alt);
        set_prop(fallback, "width", QString::number(rec.width));
        set_prop(fallback, "height", QString::number(rec.height));
        xmlAddChild(picture, fallback);
        replace(img, picture, graveyard);
    }
}

void remove_hidden(xmlDoc *doc, Graveyard &graveyard) {
    std::vector<xmlNode *> hidden;
    xml::walk_descendants(
        reinterpret_cast<xmlNode *>(doc),
        [&](xmlNode *n) {
            if (n->type != XML_ELEMENT_NODE || !has_class(n, QStringLiteral("hidden"))) return true;
            hidden.push_back(n);
            return false;  // everything inside goes with it
        },
        [](xmlNode *) {});
    for (xmlNode *n : hidden) {
        xmlUnlinkNode(n);
        graveyard.bury(n);
    }
}

bool ends_with_ibmf(const QString &file_name) { return file_name.endsWith(QLatin1String(".ibmf")); }

// True when the XHTML we wrote holds an element of this name: in what the
// serializer writes, "<" starts a tag and nothing else.
bool has_element(const QByteArray &xhtml, const char *name) {
    const QByteArray tag = QByteArray("<") + name;
    for (qsizetype at = xhtml.indexOf(tag); at >= 0; at = xhtml.indexOf(tag, at + 1)) {
        const char next = at + tag.size() < xhtml.size() ? xhtml[at + tag.size()] : '\0';
        if (next == ' ' || next == '>' || next == '/') return true;
    }
    return false;
}

// A document's manifest properties say what it holds: one whose SVG picture
// wrappers or scripts the rewriting took out no longer claims them.
QStringList properties_of_rewritten(QStringList properties, const QByteArray &xhtml) {
    if (properties.contains(QLatin1String("svg")) && !has_element(xhtml, "svg"))
        properties.removeAll(QStringLiteral("svg"));
    if (properties.contains(QLatin1String("scripted")) && !has_element(xhtml, "script"))
        properties.removeAll(QStringLiteral("scripted"));
    return properties;
}

// Counts what the parser puts into the tree (elements, attributes, comments,
// processing instructions; text nodes lie between them) and stops it once the
// count passes the budget. The parser calls back on the thread that parses,
// where the document's budget is the current one.
struct NodeBudget {
    qint64 left = kMaxDocumentNodes;
    bool exhausted = false;

    static thread_local NodeBudget *current;
    static bool spend(void *ctx, qint64 nodes) {
        NodeBudget &budget = *current;
        budget.left -= nodes;
        if (budget.left < 0 && !budget.exhausted) {
            budget.exhausted = true;
            xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
        }
        return !budget.exhausted;
    }
};
thread_local NodeBudget *NodeBudget::current = nullptr;

// One HTML parser per worker thread, set up once and reset by each read: its
// own callbacks count the nodes before handing them to the tree builder's.
class DocumentParser {
public:
    DocumentParser() : ctxt_(htmlNewParserCtxt(), htmlFreeParserCtxt) {
        if (!ctxt_ || !ctxt_->sax) throw std::bad_alloc();
        htmlSAXHandler &sax = *ctxt_->sax;
        start_element_ = sax.startElement;
        comment_ = sax.comment;
        processing_instruction_ = sax.processingInstruction;
        sax.startElement = on_start_element;
        if (comment_) sax.comment = on_comment;
        if (processing_instruction_) sax.processingInstruction = on_processing_instruction;
    }

    // The parser keeps the names it has read (for the trees it builds); one
    // that has gathered many is replaced, so that a thread kept for long
    // holds little.
    static DocumentParser &for_this_thread() {
        thread_local std::unique_ptr<DocumentParser> parser;
        if (!parser || (parser->ctxt_->dict && xmlDictSize(parser->ctxt_->dict) > kNamesKept))
            parser = std::make_unique<DocumentParser>();
        return *parser;
    }

    // Parses a document leniently as HTML, without libxml2's limits on
    // nesting depth and text length (the content is at most one archive
    // entry), and refuses it when the parser gave up before its end: a tree
    // without the rest would silently lose the document's text.
    xml::DocPtr parse(const QByteArray &text, const QString &file_name) {
        NodeBudget budget;
        NodeBudget::current = &budget;
        current_parser = this;
        xml::DocPtr doc(htmlCtxtReadMemory(ctxt_.get(), text.constData(), static_cast<int>(text.size()), nullptr,
                                           "UTF-8",
                                           HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                               HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE));
        NodeBudget::current = nullptr;
        const bool stopped = ctxt_->disableSAX != 0;
        const bool out_of_memory = ctxt_->errNo == XML_ERR_NO_MEMORY;
        // The next read resets the parser; what this one read is let go now.
        htmlCtxtReset(ctxt_.get());
        if (budget.exhausted)
            throw EpubRefusedError("document " + file_name.toStdString() + " has more than " +
                                   std::to_string(kMaxDocumentNodes) + " elements and attributes");
        if (out_of_memory) throw std::bad_alloc();
        if (!doc || stopped)
            throw EpubRefusedError("document " + file_name.toStdString() + " could not be parsed to its end");
        return doc;
    }

private:
    static constexpr int kNamesKept = 4096;
    static DocumentParser &of(void *) { return *current_parser; }
    static thread_local DocumentParser *current_parser;
    static void on_start_element(void *ctx, const xmlChar *name, const xmlChar **atts) {
        qint64 nodes = 1;
        for (const xmlChar **a = atts; a && *a; a += 2) ++nodes;
        if (NodeBudget::spend(ctx, nodes)) of(ctx).start_element_(ctx, name, atts);
    }
    static void on_comment(void *ctx, const xmlChar *value) {
        if (NodeBudget::spend(ctx, 1)) of(ctx).comment_(ctx, value);
    }
    static void on_processing_instruction(void *ctx, const xmlChar *target, const xmlChar *data) {
        if (NodeBudget::spend(ctx, 1)) of(ctx).processing_instruction_(ctx, target, data);
    }

    std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> ctxt_;
    startElementSAXFunc start_element_ = nullptr;
    commentSAXFunc comment_ = nullptr;
    processingInstructionSAXFunc processing_instruction_ = nullptr;
};
thread_local DocumentParser *DocumentParser::current_parser = nullptr;

}  // namespace

bool is_kept_item(const EpubItem &item) {
    switch (item.kind) {
    case ItemKind::Document: return true;
    case ItemKind::Font:
    case ItemKind::Unknown: return ends_with_ibmf(item.file_name);
    default: return false;  // navigation, pictures, style sheets, scripts, media
    }
}

DroppedItems dropped_items(const EpubBook &book) {
    DroppedItems dropped;
    for (const EpubItem &item : book.items())
        if (!is_kept_item(item)) dropped.insert(item.file_name);
    return dropped;
}

QByteArray sanitize_document_content(const QByteArray &content, const QString &file_name,
                                     const ImageRenames &image_renames, const DroppedItems &dropped) {
    if (!text_util::is_valid_utf8(content))
        throw EpubError("document " + file_name.toStdString() + " is not valid UTF-8");
    QByteArray text = content;
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    if (text.isEmpty()) text = QByteArrayLiteral("<html><head></head><body></body></html>");
    xml::DocPtr doc = DocumentParser::for_this_thread().parse(text, file_name);

    Graveyard graveyard;
    replace_svg_pictures(doc.get(), graveyard);
    const QString folder = epub_paths::folder_of(file_name);
    replace_pictures(doc.get(), folder, image_renames, graveyard);
    remove_hidden(doc.get(), graveyard);
    remove_dropped_references(doc.get(), folder, dropped);
    apply_html5_markup(doc.get());
    // Written back a little longer than read (namespace declarations, end tags).
    const std::size_t size_hint = std::size_t(text.size()) + std::size_t(text.size()) / 8 + 256;
    return replace_ligatures(serialize_xhtml(doc.get(), size_hint));
}

std::vector<EpubItem> sanitize_document(EpubBook &book, const ImageRenames &image_renames, int threads) {
    std::vector<EpubItem *> documents;
    for (EpubItem &item : book.items())
        if (item.kind == ItemKind::Document) documents.push_back(&item);

    // Each worker reads, cleans, writes back and packs one document. Once the bytes
    // read by all workers pass the book's budget, workers only read (to learn
    // the size) and leave the cleaning to the in-order pass below.
    struct Cleaned {
        qint64 input_bytes = -1;  // -1: the content could not be read
        bool skipped = false;
        QStringList properties;   // the manifest properties the rewritten document keeps
        std::shared_ptr<const PackedContent> content;  // packed for the archive as soon as it is written
        std::exception_ptr failure;
    };
    const DroppedItems dropped = dropped_items(book);
    std::atomic<qint64> bytes_read{0};
    const std::function<Cleaned(const EpubItem *)> clean = [&](const EpubItem *item) {
        Cleaned c;
        try {
            const QByteArray input = item->content();
            c.input_bytes = input.size();
            if (bytes_read.fetch_add(input.size()) + input.size() > kMaxBookDocumentBytes) {
                c.skipped = true;
                return c;
            }
            const QByteArray written = sanitize_document_content(input, item->file_name, image_renames, dropped);
            c.properties = properties_of_rewritten(item->properties, written);
            c.content = std::make_shared<const PackedContent>(pack_content(written));
        } catch (...) {
            c.failure = std::current_exception();
        }
        return c;
    };
    std::vector<Cleaned> results(documents.size());
    if (!documents.empty()) {
        xmlInitParser();  // the parser's global tables, set up once before workers share them
        parallel_for(documents.size(), threads, [&](std::size_t i) { results[i] = clean(documents[i]); });
    }

    // The results in book order: the same content and the same failure (an
    // unreadable or unfit document, or the budget passed at a document) as one
    // document after the other would give, whichever worker finished first.
    qint64 document_bytes = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        EpubItem &item = *documents[i];
        Cleaned &c = results[i];
        if (c.input_bytes < 0) std::rethrow_exception(c.failure);
        document_bytes += c.input_bytes;
        if (document_bytes > kMaxBookDocumentBytes)
            throw EpubRefusedError("the book's documents come to more than " +
                                   std::to_string(kMaxBookDocumentBytes / (1024 * 1024)) + " MiB (at document " +
                                   item.file_name.toStdString() + ")");
        if (c.skipped) {
            const QByteArray written = sanitize_document_content(item.content(), item.file_name, image_renames, dropped);
            item.properties = properties_of_rewritten(item.properties, written);
            c.content = std::make_shared<const PackedContent>(pack_content(written));
        } else if (c.failure) {
            std::rethrow_exception(c.failure);
        } else {
            item.properties = c.properties;
        }
        item.set_packed_content(std::move(c.content));
    }

    std::vector<EpubItem> kept;
    for (const EpubItem &item : book.items())
        if (is_kept_item(item)) kept.push_back(item);
    return kept;
}

void update_cover_and_toc_properties(EpubBook &book) {
    for (EpubItem &item : book.items()) {
        if (item.kind != ItemKind::Image || !item.id.toLower().contains(QLatin1String("cover"))) continue;
        item.properties = QStringList{QStringLiteral("cover-image")};
        book.set_unique_metadata(kPackageNamespace, QStringLiteral("cover"),
                                 MetadataEntry{QString(QLatin1String("")),
                                               {{QStringLiteral("name"), QStringLiteral("cover")},
                                                {QStringLiteral("content"), item.id}}});
        return;
    }
}

void process_and_sanitize_epub_content(EpubBook &book, int threads) {
    PictureOptions picture_options;
    picture_options.threads = threads;
    ProcessedImages pictures = process_epub_images(book, picture_options);
    std::vector<EpubItem> kept = sanitize_document(book, pictures.image_renames, threads);
    std::vector<EpubItem> items = std::move(pictures.items);
    items.reserve(items.size() + kept.size());
    for (auto &item : kept) items.push_back(std::move(item));
    book.set_items(std::move(items));
    update_cover_and_toc_properties(book);
}

}  // namespace kiv
