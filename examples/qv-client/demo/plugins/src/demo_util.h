/* Small helpers for the demo plugins, which run without a C library. */
#ifndef DEMO_UTIL_H
#define DEMO_UTIL_H

#include "quorvane.h"

static inline int str_len(const char* s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}

static inline int str_eq(const char* a, int alen, const char* b) {
    int blen = str_len(b);
    if (alen != blen) return 0;
    for (int i = 0; i < alen; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

/* Writes the decimal digits of v into out (no terminator); returns the count. */
static inline int int_to_text(int v, char* out) {
    char tmp[12];
    int n = 0;
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    do {
        tmp[n++] = (char)('0' + u % 10u);
        u /= 10u;
    } while (u);
    int len = 0;
    if (v < 0) out[len++] = '-';
    while (n) out[len++] = tmp[--n];
    return len;
}

static inline int text_to_int(const char* s, int len) {
    int v = 0, i = 0, neg = 0;
    if (len > 0 && s[0] == '-') neg = 1, i = 1;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
    return neg ? -v : v;
}

static inline void log_text(const char* s) { host_log(s, str_len(s)); }

/* Draws the translation of a key; returns its width in pixels. */
static inline float draw_tr(const char* key, float x, float y, float size, float r, float g, float b) {
    char buf[256];
    int n = host_translate(key, str_len(key), buf, (int)sizeof buf);
    host_draw_text(buf, n, x, y, size, r, g, b, 1.0f);
    return host_text_width(buf, n, size);
}

static inline float fsin(float x) {
    /* Range-reduced Taylor series; plenty for animation. */
    const float pi = 3.14159265f;
    while (x > pi) x -= 2.0f * pi;
    while (x < -pi) x += 2.0f * pi;
    float x2 = x * x;
    return x * (1.0f - x2 / 6.0f * (1.0f - x2 / 20.0f * (1.0f - x2 / 42.0f * (1.0f - x2 / 72.0f))));
}

static inline float fcos(float x) { return fsin(x + 1.57079633f); }

#endif
