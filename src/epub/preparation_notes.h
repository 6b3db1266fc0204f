// What a book's preparation found wrong with the book but could work around
// (manifest items that are not in the archive, table-of-contents items
// without a title, ...): counted by kind while a preparation runs on this
// thread, each detail logged at DEBUG, and summarised in one line at the end.
#pragma once

#include <array>
#include <memory>
#include <set>

#include <QString>
#include <spdlog/logger.h>

namespace kiv {

class PreparationNotes {
public:
    enum class Kind {
        ManifestItemWithoutHref,
        DuplicateManifestId,
        ManifestItemNotInArchive,
        SecondManifestItem,
        TocItemWithoutTitle,
        UnknownTocItem,
    };
    static constexpr int kKinds = 6;

    // Counts one note; the same detail of one kind counts once (the book is
    // read twice during a preparation).
    void add(Kind kind, const QString &detail);
    int count(Kind kind) const;
    int total() const;

    // The book's own table of contents gave no entry at all.
    void set_toc_empty(bool empty) { toc_empty_ = empty; }
    bool toc_empty() const { return toc_empty_; }

    // One line for the log, such as "143 manifest items not in the archive
    // (skipped); the table of contents gave no entry". Empty when there is
    // nothing to say.
    QString summary() const;

private:
    std::array<std::set<QString>, kKinds> details_;
    bool toc_empty_ = false;
};

// While a scope lives, notes made on its thread go to its PreparationNotes.
class PreparationNotesScope {
public:
    explicit PreparationNotesScope(PreparationNotes &notes);
    ~PreparationNotesScope();
    PreparationNotesScope(const PreparationNotesScope &) = delete;
    PreparationNotesScope &operator=(const PreparationNotesScope &) = delete;

private:
    PreparationNotes *previous_;
};

// Records a note when a scope is active on this thread and logs `text` at
// DEBUG; returns false (and logs nothing) when none is, so that the caller
// reports the matter in its usual way.
bool note_preparation_issue(PreparationNotes::Kind kind, const QString &text,
                            const std::shared_ptr<spdlog::logger> &logger);

// Logs `text` as a warning, or, while a preparation collects notes, counts it
// and logs it at DEBUG.
void warn_or_note(PreparationNotes::Kind kind, const QString &text, const std::shared_ptr<spdlog::logger> &logger);

}  // namespace kiv
