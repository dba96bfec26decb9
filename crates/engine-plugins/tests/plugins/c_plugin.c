/* A plugin written in C and built with clang for wasm32: logs, uploads a
 * triangle during init, then draws it, measures and draws a text and keeps
 * its frame count in the persistent store. */

#define HOST(name) __attribute__((import_module("env"), import_name(#name)))

HOST(host_log) void host_log(const char* msg, int len);
HOST(host_upload_mesh) int host_upload_mesh(const float* verts, int n_floats, const unsigned* idx, int n_indices);
HOST(host_draw_mesh) void host_draw_mesh(int mesh, const float* model, float r, float g, float b, float a, int flag);
HOST(host_draw_text)
void host_draw_text(const char* text, int len, float x, float y, float size, float r, float g, float b, float a);
HOST(host_text_width) float host_text_width(const char* text, int len, float size);
HOST(host_key_held) int host_key_held(int key);
HOST(host_save) void host_save(const char* key, int key_len, const char* val, int val_len);
HOST(host_load) int host_load(const char* key, int key_len, char* out, int out_cap);

/* Three vertices of eight floats each, matching the 24 floats and 3 indices passed to
   host_upload_mesh in init. */
static const float triangle[24] = {
    0, 0, 0, 0, 0, 1, 0, 0,
    1, 0, 0, 0, 0, 1, 1, 0,
    0, 1, 0, 0, 0, 1, 0, 1,
};
static const unsigned triangle_idx[3] = {0, 1, 2};

static int mesh;
static int frames;

/* Counts bytes up to the terminating zero, since the host calls take an explicit length rather
   than a terminated string. */
static int length(const char* s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}

static void say(const char* s) { host_log(s, length(s)); }

/* Writes the decimal digits of v, most significant first, with no terminator, and returns their
   count: 105 fills tmp with "501" and out with "105", then returns 3. */
static int format_int(int v, char* out) {
    char tmp[12];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

void init(void) {
    say("c plugin listo");
    mesh = host_upload_mesh(triangle, 24, triangle_idx, 3);
    char buf[16];
    /* A negative result is reported as no stored frame count. */
    if (host_load("frames", 6, buf, (int)sizeof buf) < 0) say("sin datos");
}

void update(void) {
    ++frames;
    /* An identity matrix with the frame count at index 12, so the matrix changes every frame. */
    float model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, (float)frames, 0, 0, 1};
    host_draw_mesh(mesh, model, 1, 1, 1, 1, host_key_held(0));

    char count[12];
    int n = format_int(frames, count);
    /* Stores the count as n decimal digits, not as binary. */
    host_save("frames", 6, count, n);

    char text[32] = "frame ";
    int len = 6;
    /* Appends the digits after "frame "; an int has at most 10 digits, so text's 32 bytes are
       enough. */
    for (int i = 0; i < n; ++i) text[len++] = count[i];
    host_draw_text(text, len, host_text_width(text, len, 1.0f), 4, 1, 1, 1, 1, 1);
}
