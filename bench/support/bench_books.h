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

// A colour PNG (8-bit RGB): smooth gradients that compress to a few MB even
// at 7000x7000, and decode to width x height x 4 bytes. Written row by row.
QByteArray make_png(int width, int height, quint32 seed);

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

// The whole preparation of one book, run in a child process so that its peak
// memory is its own. The child is a benchmark program (this one, or another
// build's) started with "--prepare <book> [<out.epub> <out.json> <memory limit
// MB>] [--threads N]"; its main() hands the words after "--prepare" to
// prepare_child_main(), which prints one last line of figures.
struct PrepareFigures {
    bool ended = false;  // the child ended by itself (no time-out, no crash)
    bool ok = false;
    double seconds = 0;          // the preparation alone, as the child measured it
    double cpu_seconds = 0;      // of the child, all threads, during the preparation
    double process_seconds = 0;  // the whole child process, start-up and exit included
    double peak_mb = 0;
    qint64 output_bytes = 0;
    int threads = 0;  // worker threads the preparation used; 0 when the child does not say
    QString reason;   // on failure: the message a user is shown, or why the child did not end
};
struct ChildOptions {
    QString program;   // the benchmark program to start; empty: this one
    int threads = 0;   // worker threads; 0: the child's default (all cores)
    QString out_epub;  // where the child writes the book; empty: a temporary file
    QString out_json;
    int timeout_seconds = -1;  // the child is killed after this; -1: never
    int memory_limit_mb = 0;   // address space limit of the child; 0: none
    bool floor = false;        // run the decode floor instead of the preparation
};
PrepareFigures prepare_in_child(const QString &book, const ChildOptions &options = {});
int prepare_child_main(const QStringList &args);

// The decode floor of a photo book: every JPEG of the book read from the
// archive and decoded to grey at 1/8 of its size by libturbojpeg, on all
// worker threads, doing nothing else. Run in a child the same way
// ("--floor <book> [--threads N]"); its figures come back as a preparation's.
PrepareFigures floor_in_child(const QString &book, const ChildOptions &options = {});
int floor_child_main(const QStringList &args);

}  // namespace kiv::bench
