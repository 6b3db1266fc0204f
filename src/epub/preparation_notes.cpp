/*
 * Collects what a book preparation worked around into one set of distinct detail texts per kind,
 * and turns the counts into a single summary line. A PreparationNotesScope makes its notes the
 * thread's current target and puts the previous target back when it ends, so scopes can nest.
 * note_preparation_issue adds to the current target, or returns false when there is none.
 * warn_or_note then falls back to a warning. summary walks the kinds in enumeration order and
 * takes its wording from kWords.
 */
#include "src/epub/preparation_notes.h"

#include <QStringList>

namespace kiv {

namespace {

// Thread-local, so preparations on different threads never record into each other's notes; null
// outside every scope.
thread_local PreparationNotes *current_notes = nullptr;

// Singular and plural words of each kind, in the order of the enumeration.
struct KindWords {
    const char *one;
    const char *many;
};
// Indexed by the Kind's integer value, so the rows must stay in the enumeration's order and number
// kKinds.
constexpr KindWords kWords[PreparationNotes::kKinds] = {
    {"manifest item without id or href (skipped)", "manifest items without id or href (skipped)"},
    {"duplicate manifest id (skipped)", "duplicate manifest ids (skipped)"},
    {"manifest item not in the archive (skipped)", "manifest items not in the archive (skipped)"},
    {"second manifest item for one file (skipped)", "second manifest items for one file (skipped)"},
    {"table-of-contents item without a title or file", "table-of-contents items without a title or file"},
    {"unknown table-of-contents item", "unknown table-of-contents items"},
};

}  // namespace

// Set insertion ignores a repeated detail of the same kind, so count() gives distinct details, not
// calls.
void PreparationNotes::add(Kind kind, const QString &detail) {
    details_[static_cast<std::size_t>(kind)].insert(detail);
}

int PreparationNotes::count(Kind kind) const {
    return static_cast<int>(details_[static_cast<std::size_t>(kind)].size());
}

int PreparationNotes::total() const {
    int n = 0;
    for (const auto &set : details_) n += static_cast<int>(set.size());
    return n;
}

QString PreparationNotes::summary() const {
    QStringList parts;
    for (int k = 0; k < kKinds; ++k) {
        const int n = count(static_cast<Kind>(k));
        if (n == 0) continue;
        // For example, two distinct missing files give "2 manifest items not in the archive
        // (skipped)".
        parts << QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? kWords[k].one : kWords[k].many));
    }
    QString text = parts.join(QStringLiteral(", "));
    // The empty-table-of-contents phrase comes last; "; " is added only when counted parts precede
    // it.
    if (toc_empty_) {
        if (!text.isEmpty()) text += QStringLiteral("; ");
        text += QStringLiteral("the book's table of contents gave no entry");
    }
    return text;
}

PreparationNotesScope::PreparationNotesScope(PreparationNotes &notes) : previous_(current_notes) {
    current_notes = &notes;
}

PreparationNotesScope::~PreparationNotesScope() {
    // Restoring the previous target rather than null keeps an enclosing scope collecting, provided
    // scopes end in reverse order of creation.
    current_notes = previous_;
}

bool note_preparation_issue(PreparationNotes::Kind kind, const QString &text,
                            const std::shared_ptr<spdlog::logger> &logger) {
    // With no scope nothing is logged here; the caller reports the matter itself.
    if (!current_notes) return false;
    current_notes->add(kind, text);
    logger->debug("{}", text.toStdString());
    return true;
}

void warn_or_note(PreparationNotes::Kind kind, const QString &text, const std::shared_ptr<spdlog::logger> &logger) {
    if (!note_preparation_issue(kind, text, logger)) logger->warn("{}", text.toStdString());
}

}  // namespace kiv
