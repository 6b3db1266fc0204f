// kiv-book as one program, where the tool's code is not a separate module.
#include "cli/kiv_book.h"

int main(int argc, char *argv[]) { return kiv::cli::kiv_book_main(argc, argv); }
