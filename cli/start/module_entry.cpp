// The tool's code as a loadable module: the one name the start looks up.
#include "cli/kiv_book.h"

extern "C" __attribute__((visibility("default"))) int kiv_book_entry(int argc, char *argv[]) {
    return kiv::cli::kiv_book_main(argc, argv);
}
