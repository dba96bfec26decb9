/* The same integer and float loop runs as a plugin export and natively, to
 * compare the interpreter with compiled code. */

#ifdef __wasm__
#define EXPORT __attribute__((export_name("compute")))
#else
#define EXPORT
#endif

EXPORT int compute(int n) {
    unsigned h = 2166136261u;
    float f = 0.0f;
    for (int i = 0; i < n; ++i) {
        h = (h ^ (unsigned)i) * 16777619u;
        f = f * 0.5f + (float)(h & 255);
    }
    return (int)h + (int)f;
}
