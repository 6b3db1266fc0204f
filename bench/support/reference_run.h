// The reference pipeline: a Python script (bench/reference_pipeline.py) that
// does the same rewrite of a book with Pillow, BeautifulSoup, lxml and EbookLib,
// run as a whole process so that bench_prepare can set our preparation
// against it.
#pragma once

#include <QString>

#include "bench/support/bench_books.h"

namespace kiv::bench {

// The interpreter the script runs under: the system's, where Debian installs
// the modules.
inline constexpr const char *kReferencePython = "/usr/bin/python3";
inline constexpr const char *kReferenceModulesHint =
    "apt-get install python3-pil python3-lxml python3-bs4 python3-ebooklib";

// Empty when the reference can run; otherwise why not, in a few words.
QString reference_unavailable(const QString &script);

// Runs "<python> <script> <book> <out.epub> <out.json>" and measures the whole
// child process from outside: wall time, CPU time and peak resident memory
// (seconds and process_seconds both hold the wall time). The run counts only
// when the child ends with status 0, its EPUB opens with our reader and holds
// the input's documents and two BMPs per picture, and its record parses and
// names the EPUB's size and digest; otherwise it is FAILED, with the reason.
PrepareFigures reference_in_child(const QString &book, const QString &script);

}  // namespace kiv::bench
