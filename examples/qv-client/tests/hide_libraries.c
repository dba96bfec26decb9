/* Preloaded into the client by the back-end tests: dlopen refuses the
 * libraries named in QV_TEST_HIDDEN_LIBRARIES (colon-separated file names),
 * as if they were not installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static int hidden(const char* file) {
    const char* list = getenv("QV_TEST_HIDDEN_LIBRARIES");
    if (!file || !list) return 0;
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    size_t n = strlen(base);
    for (const char* at = list; *at;) {
        const char* end = strchr(at, ':');
        size_t len = end ? (size_t)(end - at) : strlen(at);
        if (len == n && strncmp(at, base, n) == 0) return 1;
        if (!end) break;
        at = end + 1;
    }
    return 0;
}

void* dlopen(const char* file, int mode) {
    static void* (*real)(const char*, int);
    if (!real) real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    if (hidden(file)) return NULL;
    return real(file, mode);
}
