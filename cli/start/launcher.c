/* kiv-book's start on Linux. The tool's code, with the toolkit and the
 * libraries it needs, is a module beside the program (loading them is most of
 * a short run's time); the tool's own help is answered before loading it.
 * Everything else goes to the module's kiv_book_entry, in this process.
 * Plain C, so that the help loads nothing but the C library. */
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kiv_book_help_texts.h"

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int print(const char *text, FILE *out, int status) {
    fputs(text, out);
    fflush(out);
    return status;
}

/* The module's path: fixed, relative to where this program really is (not
 * to the name it was called by, nor to any search path). Empty when unknown. */
static void module_path(char *path, size_t size) {
    char self[PATH_MAX];
    path[0] = '\0';
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (!slash) return;
    slash[1] = '\0';
    if ((size_t)snprintf(path, size, "%s%s", self, KIV_BOOK_MODULE) >= size) path[0] = '\0';
}

int main(int argc, char *argv[]) {
    /* The texts were written for the tool's own name; called by another
     * name, the tool itself writes them. */
    if (argc >= 1 && strcmp(base_name(argv[0]), kToolName) == 0) {
        if (argc == 1) return print(kToolUsage, stderr, 2);
        if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
            return print(kToolHelp, stdout, 0);
    }

    char path[PATH_MAX + 64];
    module_path(path, sizeof path);
    void *module = path[0] ? dlopen(path, RTLD_LAZY | RTLD_LOCAL) : NULL;
    int (*entry)(int, char **) = NULL;
    if (module) *(void **)&entry = dlsym(module, "kiv_book_entry");
    if (!entry) {
        const char *why = !path[0] ? "its own location is unknown" : dlerror();
        fprintf(stderr, "Error: kiv-book cannot start: %s\n", why ? why : "the module has no entry");
        return 1;
    }
    return entry(argc, argv);
}
