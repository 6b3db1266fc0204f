// Reading a zip archive's entries by name, from several threads at once, with
// every size the archive claims held to what arrives and to caps the caller
// sets. Entries whose records agree are read straight from the mapped file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>

struct zip;  // the zip library's archive handle

namespace kiv {

// Caps on what reading entries may inflate to.
struct ZipReadLimits {
    qint64 max_entry_bytes = 0;  // one entry
    qint64 max_total_bytes = 0;  // all entries read from the archive, together
};

// The archive at a path, opened once; entries are read on demand. One zip
// library handle must not be used by two threads at once, so every concurrent
// reader borrows a handle of its own from a small pool.
//
// Sizes in the archive are claims: an entry is inflated into a buffer of its
// declared size, which is at most the entry cap, and data that does not fill
// it exactly is refused, so nothing inflates past what was declared. The
// declared sizes of all entries read count against the total cap.
//
// Stored and deflated entries whose central directory record, local header
// and the zip library's view agree are read straight from the mapped file,
// by any thread, without the library: its per-entry work converts times with
// mktime, which is not for many threads at once, and copies the data once
// more. The library's view is taken once, on the thread that opens the archive.
class ZipArchive {
public:
    // An entry's bytes where they lie, for the length of one call.
    using EntryUse = std::function<void(const std::uint8_t *data, std::size_t size)>;

    // Opens the archive and checks that its entries keep apart. What its end
    // records claim is checked first, before the zip library reads anything
    // (at most kMaxZipEntries entries, no more than the file can hold).
    // Throws ZipNotArchiveError, ZipDamagedError, ZipRefusedError (too many
    // entries, entries sharing data), ZipError for any other failure to open,
    // std::bad_alloc.
    ZipArchive(const QString &path, ZipReadLimits limits);
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    // A name with a NUL byte names no entry (the library's names end at the first).
    bool contains(const QString &entry_name) const;
    // The entry's bytes. Throws ZipMissingEntryError, ZipRefusedError (past a
    // cap), ZipDamagedError (data that fails its checks).
    QByteArray read(const QString &entry_name) const;
    // Hands the entry's bytes to `use` without keeping them: from the mapped
    // file for a stored entry, from a buffer of this thread for a deflated
    // one. Throws as read() does; what `use` throws passes through.
    void read_with(const QString &entry_name, const EntryUse &use) const;

private:
    struct Placed {
        quint64 data = 0;    // offset in the mapped file
        quint64 packed = 0;  // bytes stored there
        quint64 size = 0;    // bytes of the entry
        quint32 crc = 0;
        bool deflated = false;
    };
    class Handle;

    void map_file();
    void place_entries(struct zip *archive);
    const Placed *find_placed(const QByteArray &name) const;
    void account(quint64 size, const QByteArray &name) const;
    void read_placed(const Placed &placed, const QByteArray &name, std::uint8_t *out) const;
    void release(const Placed &placed) const;
    struct zip *open_handle() const;
    [[noreturn]] void throw_open_failure(int error) const;

    QByteArray native_path_;
    ZipReadLimits limits_;
    QFile mapped_;
    const uchar *map_ = nullptr;
    quint64 map_size_ = 0;
    QHash<QByteArray, Placed> placed_;  // written by the constructor only
    mutable std::mutex mutex_;
    mutable std::vector<struct zip *> idle_;
    mutable std::atomic<qint64> inflated_{0};  // declared sizes of the entries read so far
};

}  // namespace kiv
