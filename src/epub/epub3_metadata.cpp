// EPUB 2 metadata carried over into EPUB 3 form: one table of which
// attributes each Dublin Core element keeps, one of which EPUB 2 attributes
// become refinements.
#include "src/epub/epub3_metadata.h"

#include <optional>
#include <utility>

#include <QStringList>

namespace kiv {

namespace {

// The Dublin Core elements an EPUB 3 package has, and whether each takes a
// language and a direction besides its id.
struct DublinCoreElement {
    const char *name;
    bool text;
};
constexpr DublinCoreElement kDublinCore[] = {
    {"contributor", true}, {"coverage", true}, {"creator", true},     {"date", false},     {"description", true},
    {"format", false},     {"identifier", false}, {"language", false}, {"publisher", true}, {"relation", true},
    {"rights", true},      {"source", true},   {"subject", true},     {"title", true},     {"type", false},
};

// EPUB 2 attributes that EPUB 3 says with a refining `meta`, the elements
// they are read from, the property and its scheme.
struct Refinement {
    const char *attribute;  // without its prefix; read with "opf:" and without
    const char *elements;   // the Dublin Core elements that carry it, separated by spaces
    const char *property;
    const char *scheme;     // empty: none
};
constexpr Refinement kRefinements[] = {
    {"role", "creator contributor", "role", "marc:relators"},
    {"file-as", "creator contributor", "file-as", ""},
    {"scheme", "identifier", "identifier-type", ""},
};

const DublinCoreElement *dublin_core_element(const QString &name) {
    for (const auto &element : kDublinCore)
        if (name == QLatin1String(element.name)) return &element;
    return nullptr;
}

// An EPUB 2 attribute, written with the package prefix or (carelessly) without.
std::optional<QString> epub2_attribute(const MetadataEntry &entry, const char *name) {
    if (auto value = entry.attribute(QStringLiteral("opf:") + QLatin1String(name))) return value;
    return entry.attribute(QLatin1String(name));
}

// Of several dates, EPUB 3 keeps one: the publication date. That is the
// first date marked as published or not marked at all, else the first date.
std::size_t publication_date(const std::vector<MetadataEntry> &dates) {
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const QString event = epub2_attribute(dates[i], "event").value_or(QString()).trimmed().toLower();
        if (event.isEmpty() || event == QLatin1String("publication") || event == QLatin1String("published") ||
            event == QLatin1String("original-publication"))
            return i;
    }
    return 0;
}

void add_entry(std::vector<MetadataGroup> &groups, const QString &ns, const QString &name, MetadataEntry entry) {
    for (auto &group : groups) {
        if (group.ns == ns && group.name == name) {
            group.entries.push_back(std::move(entry));
            return;
        }
    }
    groups.push_back(MetadataGroup{ns, name, {std::move(entry)}});
}

}  // namespace

std::vector<MetadataGroup> epub3_metadata(const std::vector<MetadataGroup> &groups, const QSet<QString> &ids_in_use) {
    QSet<QString> taken = ids_in_use;
    for (const auto &group : groups)
        for (const auto &entry : group.entries)
            if (auto id = entry.attribute(QStringLiteral("id"))) taken.insert(*id);
    const auto new_id = [&taken](const QString &base) {
        for (int n = 1;; ++n) {
            const QString id = base + QString::number(n);
            if (!taken.contains(id)) {
                taken.insert(id);
                return id;
            }
        }
    };

    std::vector<MetadataGroup> out;
    std::vector<std::pair<QString, MetadataEntry>> refinements;  // property, entry
    for (const auto &group : groups) {
        if (group.ns == kPackageNamespace) {
            out.push_back(group);
            continue;
        }
        const DublinCoreElement *element = group.ns == kDublinCoreNamespace ? dublin_core_element(group.name) : nullptr;
        if (!element) continue;  // other vocabularies have no place in an EPUB 3 package

        std::vector<MetadataEntry> entries = group.entries;
        if (group.name == QLatin1String("date") && entries.size() > 1)
            entries = {entries[publication_date(entries)]};
        MetadataGroup written{group.ns, group.name, {}};
        for (const MetadataEntry &entry : entries) {
            MetadataEntry kept{entry.value, {}};
            // A language is a language tag: "pt_BR" is written "pt-BR".
            if (group.name == QLatin1String("language")) kept.value.replace(QLatin1Char('_'), QLatin1Char('-'));
            QString id;
            for (const auto &[name, value] : entry.attributes) {
                if (name == QLatin1String("id") && !value.isEmpty()) id = value;
                else if (element->text && (name == QLatin1String("xml:lang") || name == QLatin1String("dir")))
                    kept.attributes.emplace_back(name, value);
            }
            for (const Refinement &r : kRefinements) {
                if (!QString::fromLatin1(r.elements).split(QLatin1Char(' ')).contains(group.name)) continue;
                const QString value = epub2_attribute(entry, r.attribute).value_or(QString()).trimmed();
                if (value.isEmpty()) continue;
                if (id.isEmpty()) id = new_id(group.name);
                MetadataEntry refinement{value, {{QStringLiteral("refines"), QLatin1Char('#') + id},
                                                 {QStringLiteral("property"), QLatin1String(r.property)}}};
                if (*r.scheme) refinement.attributes.emplace_back(QStringLiteral("scheme"), QLatin1String(r.scheme));
                refinements.emplace_back(QLatin1String(r.property), std::move(refinement));
            }
            if (!id.isEmpty()) kept.attributes.insert(kept.attributes.begin(), {QStringLiteral("id"), id});
            written.entries.push_back(std::move(kept));
        }
        out.push_back(std::move(written));
    }
    for (auto &[property, entry] : refinements) add_entry(out, kPackageNamespace, property, std::move(entry));
    return out;
}

}  // namespace kiv
