// Zip archive reading on libzip (opening, the entries it alone can read) and
// libdeflate (entries inflated in one call, CRC checks).
#include "src/zip/zip_archive.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zip.h>

#include "src/zip/zip_directory.h"
#include "src/zip/zip_error.h"
#include "src/zip/zip_layout.h"

namespace kiv {

namespace {

std::string mib(qint64 bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

ZipDamagedError corrupt(const QByteArray &name) { return ZipDamagedError("entry " + name.toStdString() + " is corrupt"); }

// Deflate never grows data by more than a few bytes per 16 KiB block.
bool packed_too_large(quint64 packed, quint64 size) { return packed > size + size / 1000 + 1024; }

// Exactly `size` bytes of an entry (flags 0: as stored after inflating;
// ZIP_FL_COMPRESSED: the raw stored data); a short read, data beyond `size`
// or a failed close make the entry corrupt.
QByteArray read_entry_bytes(zip_t *zip, zip_uint64_t index, zip_flags_t flags, zip_uint64_t size,
                            const QByteArray &name) {
    zip_file_t *file = zip_fopen_index(zip, index, flags);
    if (!file) throw ZipDamagedError("entry " + name.toStdString() + " cannot be opened");
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    zip_int64_t total = 0;
    while (total < static_cast<zip_int64_t>(size)) {
        const zip_int64_t n = zip_fread(file, data.data() + total, size - total);
        if (n <= 0) break;
        total += n;
    }
    char beyond = 0;
    const bool failed = total != static_cast<zip_int64_t>(size) ||
                        (flags == 0 && zip_fread(file, &beyond, 1) != 0) || zip_fclose(file) != 0;
    if (failed) throw corrupt(name);
    return data;
}

// Deflated entries (nearly all of an EPUB, pictures included) are read raw
// and inflated in one call by libdeflate, which is about twice as fast as
// zlib's streaming inflate and stops at the end of the buffer; the CRC is
// checked as libzip would.
QByteArray inflate_entry(zip_t *zip, const zip_stat_t &st, const QByteArray &name) {
    if (packed_too_large(st.comp_size, st.size)) throw corrupt(name);
    const QByteArray packed = read_entry_bytes(zip, st.index, ZIP_FL_COMPRESSED, st.comp_size, name);

    QByteArray data(static_cast<qsizetype>(st.size), Qt::Uninitialized);
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater) throw std::bad_alloc();
    size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        inflater.get(), packed.constData(), size_t(packed.size()), data.data(), size_t(data.size()), &produced);
    if (result != LIBDEFLATE_SUCCESS || produced != st.size) throw corrupt(name);
    if (libdeflate_crc32(0, data.constData(), size_t(data.size())) != st.crc) throw corrupt(name);
    return data;
}

}  // namespace

// A handle borrowed for one operation and given back afterwards.
class ZipArchive::Handle {
public:
    explicit Handle(const ZipArchive &archive) : owner_(archive) {
        {
            std::lock_guard lock(owner_.mutex_);
            if (!owner_.idle_.empty()) {
                zip = owner_.idle_.back();
                owner_.idle_.pop_back();
                return;
            }
        }
        zip = owner_.open_handle();
    }
    ~Handle() {
        std::lock_guard lock(owner_.mutex_);
        owner_.idle_.push_back(zip);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    zip_t *zip = nullptr;

private:
    const ZipArchive &owner_;
};

ZipArchive::ZipArchive(const QString &path, ZipReadLimits limits)
    : native_path_(QFile::encodeName(path)), limits_(limits) {
    // What the end records claim is checked before the zip library reads the
    // directory: it allocates for every entry claimed before reading one.
    map_file();
    if (map_) check_directory_claims(map_, map_size_);
    // The destructor does not run when the constructor throws: the first
    // handle (and the descriptor it holds) is owned here until the archive
    // has passed its check.
    std::unique_ptr<zip_t, void (*)(zip_t *)> first(open_handle(), zip_discard);
    try {
        check_entries_apart(map_, map_size_);
    } catch (const ZipRefusedError &) {
        throw;
    } catch (const ZipError &e) {
        throw ZipDamagedError(e.what());
    }
    place_entries(first.get());
    idle_.push_back(first.get());
    first.release();
}

ZipArchive::~ZipArchive() {
    for (zip_t *zip : idle_) zip_discard(zip);
}

bool ZipArchive::contains(const QString &entry_name) const {
    const QByteArray name = entry_name.toUtf8();
    if (name.contains('\0')) return false;
    Handle handle(*this);
    return zip_name_locate(handle.zip, name.constData(), 0) >= 0;
}

QByteArray ZipArchive::read(const QString &entry_name) const {
    const QByteArray name = entry_name.toUtf8();
    if (name.contains('\0')) throw ZipMissingEntryError("missing archive entry " + entry_name.toStdString());
    if (const Placed *placed = find_placed(name)) {
        QByteArray data(static_cast<qsizetype>(placed->size), Qt::Uninitialized);
        read_placed(*placed, name, reinterpret_cast<std::uint8_t *>(data.data()));
        release(*placed);
        return data;
    }
    Handle handle(*this);
    zip_t *zip = handle.zip;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip, name.constData(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw ZipMissingEntryError("missing archive entry " + name.toStdString());
    account(st.size, name);
    const zip_uint64_t wanted = ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & wanted) == wanted && st.comp_method == ZIP_CM_DEFLATE && st.encryption_method == ZIP_EM_NONE)
        return inflate_entry(zip, st, name);
    // A short read or a CRC mismatch shows up as a read error here.
    return read_entry_bytes(zip, st.index, 0, st.size, name);
}

void ZipArchive::read_with(const QString &entry_name, const EntryUse &use) const {
    const QByteArray name = entry_name.toUtf8();
    const Placed *placed = name.contains('\0') ? nullptr : find_placed(name);
    if (!placed) {
        const QByteArray bytes = read(entry_name);
        use(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
        return;
    }
    const std::uint8_t *stored = map_ + placed->data;
    if (!placed->deflated) {
        account(placed->size, name);
        if (libdeflate_crc32(0, stored, placed->size) != placed->crc) throw corrupt(name);
        use(stored, placed->size);
    } else {
        // One buffer per thread, grown to the largest entry it read.
        thread_local std::unique_ptr<std::uint8_t[]> buffer;
        thread_local std::size_t capacity = 0;
        if (capacity < placed->size) {
            buffer.reset();
            buffer.reset(new std::uint8_t[placed->size]);
            capacity = placed->size;
        }
        read_placed(*placed, name, buffer.get());
        use(buffer.get(), placed->size);
    }
    release(*placed);
}

// Maps the whole file once: the checks and the entries read in place use it.
// An empty file, or one that cannot be opened, is left to the zip library,
// which says what is wrong with it.
void ZipArchive::map_file() {
    mapped_.setFileName(QFile::decodeName(native_path_));
    if (!mapped_.open(QIODevice::ReadOnly) || mapped_.size() <= 0) return;
    map_ = mapped_.map(0, mapped_.size());
    if (!map_) throw ZipError("cannot map the archive into memory");
    map_size_ = quint64(mapped_.size());
}

// Keeps where each entry's data lies, for the entries the directory, the
// local headers and the zip library agree on.
void ZipArchive::place_entries(zip_t *zip) {
    std::vector<ZipDirectoryEntry> directory;
    try {
        directory = read_zip_directory(map_, map_size_);
    } catch (const ZipError &) {
        return;  // read through the library
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0 || std::size_t(count) != directory.size()) return;
    const zip_uint64_t wanted = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    placed_.reserve(qsizetype(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const ZipDirectoryEntry &e = directory[std::size_t(i)];
        zip_stat_t st;
        zip_stat_init(&st);
        const char *raw = zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0 || (st.valid & wanted) != wanted || !raw ||
            e.name != raw || !e.in_place || (e.flags & 1) || st.encryption_method != ZIP_EM_NONE ||
            st.size != e.size || st.comp_size != e.packed_size || st.crc != e.crc ||
            !(st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE) ||
            (st.comp_method == ZIP_CM_STORE && e.size != e.packed_size))
            continue;
        const QByteArray name(st.name);
        if (!placed_.contains(name))
            placed_.insert(name, Placed{e.data, e.packed_size, e.size, e.crc, st.comp_method == ZIP_CM_DEFLATE});
    }
}

const ZipArchive::Placed *ZipArchive::find_placed(const QByteArray &name) const {
    const auto found = placed_.constFind(name);
    return found == placed_.cend() ? nullptr : &found.value();
}

// The entry's declared size against the caps, as every read counts it.
void ZipArchive::account(quint64 size, const QByteArray &name) const {
    if (size > static_cast<quint64>(limits_.max_entry_bytes))
        throw ZipRefusedError("archive entry " + name.toStdString() + " inflates to more than " +
                              mib(limits_.max_entry_bytes));
    const qint64 before = inflated_.fetch_add(qint64(size));
    if (before + qint64(size) > limits_.max_total_bytes)
        throw ZipRefusedError("the book inflates to more than " + mib(limits_.max_total_bytes) +
                              " (at archive entry " + name.toStdString() + ")");
}

// The entry's bytes into `out` (placed.size bytes), checked against its CRC.
void ZipArchive::read_placed(const Placed &placed, const QByteArray &name, std::uint8_t *out) const {
    account(placed.size, name);
    const std::uint8_t *stored = map_ + placed.data;
    if (!placed.deflated) {
        std::memcpy(out, stored, placed.size);
    } else {
        if (packed_too_large(placed.packed, placed.size)) throw corrupt(name);
        thread_local const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!inflater) throw std::bad_alloc();
        size_t produced = 0;
        const libdeflate_result result =
            libdeflate_deflate_decompress(inflater.get(), stored, placed.packed, out, placed.size, &produced);
        if (result != LIBDEFLATE_SUCCESS || produced != placed.size) throw corrupt(name);
    }
    if (libdeflate_crc32(0, out, placed.size) != placed.crc) throw corrupt(name);
}

// The mapped pages of a large entry read (a picture) are given back, so that
// the process holds only the entries being read, whatever the archive's size.
// Small entries stay: giving pages back costs every thread a flush of its
// address cache.
void ZipArchive::release(const Placed &placed) const {
    constexpr quint64 kReleasedFrom = 256 * 1024;
    if (placed.packed < kReleasedFrom) return;
    static const quint64 page = quint64(sysconf(_SC_PAGESIZE));
    const quint64 start = placed.data / page * page;
    madvise(const_cast<uchar *>(map_) + start, placed.data + placed.packed - start, MADV_DONTNEED);
}

zip_t *ZipArchive::open_handle() const {
    int error = 0;
    zip_t *zip = zip_open(native_path_.constData(), ZIP_RDONLY, &error);
    if (!zip) throw_open_failure(error);
    return zip;
}

// Why libzip could not open the file, as the error a reader of the message
// understands: a file that begins as a zip archive but whose directory at the
// end is missing was cut short, not "no archive".
void ZipArchive::throw_open_failure(int error) const {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    const std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    switch (error) {
    case ZIP_ER_MEMORY: throw std::bad_alloc();
    case ZIP_ER_NOZIP: {
        QFile file(QFile::decodeName(native_path_));
        const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(4) : QByteArray();
        if (head == QByteArrayLiteral("PK\x03\x04") || head == QByteArrayLiteral("PK\x05\x06"))
            throw ZipDamagedError("the file is incomplete or its end is damaged");
        if (file.isOpen() && file.size() == 0) throw ZipNotArchiveError("the file is empty");
        throw ZipNotArchiveError("");
    }
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_EOF:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
        throw ZipDamagedError(text);
    default: throw ZipError("cannot open the archive: " + text);
    }
}

}  // namespace kiv
