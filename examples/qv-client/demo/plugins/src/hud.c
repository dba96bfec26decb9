/* The HUD and the sounds of the demo: title and help in the chosen language
   (E switches Spanish and English), music, a humming loop that circles the
   courtyard, a chime on Enter, two-eye mode on F, and Escape to quit. */
#include "demo_util.h"

static const char CHIME[] = "assets/sounds/chime.wav";
static const char HUM[] = "assets/sounds/hum.wav";
static const char MUSIC[] = "assets/sounds/music.wav";

static int started, hum, binocular;

static const char* const HELP[] = {"demo.walk", "demo.look", "demo.stereo", "demo.language",
                                   "demo.chime", "demo.overlay", "demo.zfight", "demo.quit"};
#define LINES ((int)(sizeof HELP / sizeof HELP[0]))

/* Space around the boxes and inside them, and between help lines, in pixels. */
static const float MARGIN = 12.0f, PAD_X = 10.0f, PAD_Y = 8.0f, GAP = 3.0f;
/* Below this text size (in units of 8 pixels) the help is not drawn. */
static const float SMALLEST = 0.6f;

static char title[128], help[LINES][128];
static int title_len, help_len[LINES];

static float widest(char (*texts)[128], const int* lens, int count, float size) {
    float most = 0.0f;
    for (int i = 0; i < count; ++i) {
        float tw = host_text_width(texts[i], lens[i], size);
        if (tw > most) most = tw;
    }
    return most;
}

static float help_height(float size) { return (float)LINES * (host_line_height(size) + GAP) - GAP; }

/* The largest size up to `size` at which the texts fit into max_w (and, for
   the help, into max_h). Text widths grow with the size but not exactly in
   proportion (glyphs are drawn at whole pixel sizes), hence the re-measuring. */
static float fit(char (*texts)[128], const int* lens, int count, float size, float max_w, float max_h) {
    for (int tries = 0; tries < 16 && size >= SMALLEST; ++tries) {
        float tw = widest(texts, lens, count, size);
        float th = count > 1 ? help_height(size) : host_line_height(size);
        if (tw <= max_w && th <= max_h) break;
        float k = max_w / (tw > 1.0f ? tw : 1.0f), kh = max_h / (th > 1.0f ? th : 1.0f);
        if (kh < k) k = kh;
        size *= k < 0.97f ? k : 0.97f;
    }
    return size;
}

static float floorf_(float v) {
    float t = (float)(int)v;
    return t > v ? t - 1.0f : t;
}
static float ceilf_(float v) { return -floorf_(-v); }

/* A save store holding "hud.log" = "1" logs every new layout of the boxes
   and of the text in them, in whole pixels: the tests read it. */
static int log_layout = -1;
static float logged_w = -1.0f, logged_h = -1.0f;
static char logged_lang[16];
static int logged_lang_len = -1;

static void append(char* out, int* n, const char* s) {
    while (*s && *n < 250) out[(*n)++] = *s++;
}
static void append_int(char* out, int* n, float v) {
    char digits[12];
    int k = int_to_text((int)v, digits);
    for (int i = 0; i < k && *n < 250; ++i) out[(*n)++] = digits[i];
}
static void append_rect(char* out, int* n, float x, float y, float w, float h) {
    const float v[4] = {x, y, w, h};
    for (int i = 0; i < 4; ++i) {
        append(out, n, " ");
        append_int(out, n, v[i]);
    }
}

static void report(float w, float h, const float* title_box, const float* title_text, const float* help_box,
                   const float* help_text) {
    if (log_layout < 0) {
        char v[4];
        log_layout = host_load("hud.log", 7, v, (int)sizeof v) == 1 && v[0] == '1';
    }
    if (!log_layout) return;
    char lang[16];
    int ln = host_locale(lang, (int)sizeof lang);
    int same = w == logged_w && h == logged_h && ln == logged_lang_len;
    for (int i = 0; same && i < ln; ++i) same = lang[i] == logged_lang[i];
    if (same) return;
    logged_w = w;
    logged_h = h;
    logged_lang_len = ln;
    for (int i = 0; i < ln; ++i) logged_lang[i] = lang[i];

    char line[256];
    int n = 0;
    append(line, &n, "hud ");
    append_int(line, &n, w);
    append(line, &n, "x");
    append_int(line, &n, h);
    append(line, &n, " ");
    for (int i = 0; i < ln && n < 250; ++i) line[n++] = lang[i];
    append(line, &n, " titulo");
    append_rect(line, &n, title_box[0], title_box[1], title_box[2], title_box[3]);
    append(line, &n, " texto");
    append_rect(line, &n, title_text[0], title_text[1], title_text[2], title_text[3]);
    if (help_box) {
        append(line, &n, " ayuda");
        append_rect(line, &n, help_box[0], help_box[1], help_box[2], help_box[3]);
        append(line, &n, " texto");
        append_rect(line, &n, help_text[0], help_text[1], help_text[2], help_text[3]);
    }
    host_log(line, n);
}

/* The title in a bar along the bottom and the help in a box above its
   right end, both sized from the measured text and kept inside the window:
   in a window too small for them the text gets smaller. Boxes lie on whole
   pixels. */
static void layout_and_draw(float w, float h) {
    if (w < 1.0f || h < 1.0f) return;
    title_len = host_translate("demo.title", 10, title, (int)sizeof title);
    for (int i = 0; i < LINES; ++i) help_len[i] = host_translate(HELP[i], str_len(HELP[i]), help[i], 128);

    /* The title: its bar is the width of the window. */
    float size = fit(&title, &title_len, 1, 3.0f, w - 2.0f * PAD_X, h - 2.0f * PAD_Y);
    float tw = host_text_width(title, title_len, size), th = host_line_height(size);
    if (size < SMALLEST || tw > w - 2.0f * PAD_X || th > h - 2.0f * PAD_Y) return;
    float bar = ceilf_(th + 2.0f * PAD_Y);
    const float title_box[4] = {0.0f, h - bar, w, bar};
    const float title_text[4] = {floorf_((w - tw) * 0.5f), h - bar + PAD_Y, ceilf_(tw), ceilf_(th)};
    host_draw_rect(title_box[0], title_box[1], title_box[2], title_box[3], 0.0f, 0.0f, 0.0f, 0.45f);
    host_draw_text(title, title_len, title_text[0], title_text[1], size, 1.0f, 1.0f, 1.0f, 1.0f);

    /* The help, above the bar at the right. */
    float room_w = w - 2.0f * MARGIN - 2.0f * PAD_X, room_h = h - bar - 2.0f * MARGIN - 2.0f * PAD_Y;
    float small = fit(help, help_len, LINES, 1.75f, room_w, room_h);
    float hw = widest(help, help_len, LINES, small), hh = help_height(small);
    if (small < SMALLEST || hw > room_w || hh > room_h) {
        report(w, h, title_box, title_text, 0, 0);
        return;
    }
    const float box_w = ceilf_(hw + 2.0f * PAD_X), box_h = ceilf_(hh + 2.0f * PAD_Y);
    const float help_box[4] = {floorf_(w - MARGIN - box_w), floorf_(h - bar - MARGIN - box_h), box_w, box_h};
    const float help_text[4] = {help_box[0] + PAD_X, help_box[1] + PAD_Y, ceilf_(hw), ceilf_(hh)};
    host_draw_rect(help_box[0], help_box[1], help_box[2], help_box[3], 0.05f, 0.06f, 0.08f, 0.55f);
    float step = host_line_height(small) + GAP;
    for (int i = 0; i < LINES; ++i)
        host_draw_text(help[i], help_len[i], help_text[0], help_text[1] + step * (float)i, small, 0.85f, 0.92f, 1.0f,
                       1.0f);
    report(w, h, title_box, title_text, help_box, help_text);
}

void init(void) { log_text("demo listo"); }

void update(void) {
    float t = host_time();
    if (!started) {
        host_play_music(MUSIC, str_len(MUSIC));
        hum = host_play_loop_at(HUM, str_len(HUM), 8.0f, 1.0f, 0.0f);
        started = 1;
    }
    if (host_key_pressed(QV_KEY_ENTER)) host_play_sound(CHIME, str_len(CHIME));
    if (host_key_pressed(QV_KEY_E)) {
        char lang[16];
        int n = host_locale(lang, (int)sizeof lang);
        host_set_locale(str_eq(lang, n, "es") ? "en" : "es", 2);
    }
    if (host_key_pressed(QV_KEY_ESCAPE)) host_quit();
    /* Two-eye mode lasts one update call: the last plugin of the frame
       decides it, and this one runs after the world. */
    if (host_key_pressed(QV_KEY_F)) binocular = !binocular;
    if (binocular) host_set_binocular(0.064f, 3.0f, 0.6f);

    /* The humming source circles the courtyard. */
    host_move_sound(hum, 8.0f * fcos(t * 0.4f), 1.0f, 8.0f * fsin(t * 0.4f), 0.0f);

    layout_and_draw(host_screen_w(), host_screen_h());
}
