// Generated books and measuring helpers shared by the benchmarks.
#pragma once

#include <chrono>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv::bench {

// A photo-like JPEG (quality 90): smooth colour fields, edges and sensor-like
// noise; about 1.9 MB at 3000x2000.
QByteArray make_photo(int width, int height, quint32 seed);

// Writes an EPUB 3 with `chapters` chapters of `paragraphs` paragraphs each and
// `pictures` distinct photos spread over the chapters. Entries are deflated,
// pictures included, as common EPUB producers write them. Photos go through
// files in `scratch`, so that generating stays small in memory.
bool make_book(const QString &path, const QString &scratch, int chapters, int paragraphs, int pictures, int width,
               int height);

// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

double seconds_since(std::chrono::steady_clock::time_point start);
double cpu_seconds();  // of the whole process so far, all threads
double peak_rss_mb();

// The whole preparation of one book, run in a child process of this benchmark
// so that its peak memory is its own. The child is this program started with
// "--prepare <book>"; its main() hands that to prepare_child_main().
struct PrepareFigures {
    bool ok = false;
    double seconds = 0;
    double cpu_seconds = 0;
    double peak_mb = 0;
    qint64 output_bytes = 0;
    QString reason;
};
PrepareFigures prepare_in_child(const QString &book);
int prepare_child_main(const QString &book);

}  // namespace kiv::bench
