// libzip over a source in memory that notes where it reads.
#include "src/zip/zip_read_view.h"

#include <cstring>

#include <zip.h>

namespace kiv {

namespace {

// A read-only, seekable libzip source over bytes in memory; the position of
// the latest read is kept.
struct NotingSource {
    // The bytes are borrowed, not owned; the struct must outlive the zip_t that reads through it,
    // which is why zip_read_view discards the archive before returning.
    const uchar *data = nullptr;
    quint64 size = 0;
    quint64 position = 0;
    // Offset at which the most recent ZIP_SOURCE_READ began, recorded before the read is clamped,
    // so it is set even for a read at or past the end.
    std::optional<quint64> last_read;
    zip_error_t error{};
};

// libzip's callback returns 0 or a byte count on success, and -1 with `error` set on failure. STAT
// presents the whole buffer as one stored, unencrypted blob whose size and compressed size are
// both `size`.
zip_int64_t noting_source(void *userdata, void *out, zip_uint64_t length, zip_source_cmd_t command) {
    auto *s = static_cast<NotingSource *>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        s->position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        s->last_read = s->position;
        // At or past the end a read yields 0 bytes, which libzip takes as end of data; otherwise
        // it is cut to what remains, so 100 bytes asked at position 950 of 1000 gives 50.
        const quint64 n = s->position >= s->size ? 0 : qMin<quint64>(length, s->size - s->position);
        if (n > 0) std::memcpy(out, s->data + s->position, n);
        s->position += n;
        return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = static_cast<zip_stat_t *>(out);
        zip_stat_init(st);
        st->size = s->size;
        st->comp_size = s->size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, out, length);
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(s->position, s->size, out, length, &s->error);
        if (to < 0) return -1;
        s->position = quint64(to);
        return 0;
    }
    case ZIP_SOURCE_TELL: return zip_int64_t(s->position);
    case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

std::optional<std::vector<ReadEntry>> zip_read_view(const uchar *data, quint64 size) {
    NotingSource noting;
    noting.data = data;
    noting.size = size;
    zip_error_init(&noting.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(noting_source, &noting, &error);
    zip_t *zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!zip) {
        // Until zip_open_from_source succeeds, the source is still ours to free; after that,
        // zip_discard frees it.
        if (source) zip_source_free(source);
        zip_error_fini(&noting.error);
        return std::nullopt;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    std::vector<ReadEntry> entries;
    entries.reserve(count > 0 ? std::size_t(count) : 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        ReadEntry entry;
        const zip_uint64_t index = zip_uint64_t(i);
        if (const char *name = zip_get_name(zip, index, ZIP_FL_ENC_RAW)) entry.name = QByteArray(name);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE)) entry.packed = st.comp_size;
        if (entry.packed > 0) {
            // The raw data's first byte: libzip seeks to where it believes
            // the data starts and reads from there.
            if (zip_file_t *file = zip_fopen_index(zip, index, ZIP_FL_COMPRESSED)) {
                // Cleared after zip_fopen_index so that reads made while opening the entry do not
                // count; if fread never reaches the source, data_start stays empty.
                noting.last_read.reset();
                char first = 0;
                zip_fread(file, &first, 1);
                entry.data_start = noting.last_read;
                zip_fclose(file);
            }
        }
        entries.push_back(std::move(entry));
    }
    zip_discard(zip);  // frees the source as well
    zip_error_fini(&noting.error);
    return entries;
}

}  // namespace kiv
