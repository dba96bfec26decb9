/* The 2-D demo: a player square moved with WASD, the arrows or a gamepad,
   a hop sound on Space, positional chimes, a language switch on E, music,
   a jump counter kept in the save store, and Escape to quit. */
#include "demo_util.h"

static const char BLIP[] = "assets/sounds/blip.wav";
static const char CHIME[] = "assets/sounds/chime.wav";
static const char HUM[] = "assets/sounds/hum.wav";
static const char MUSIC[] = "assets/sounds/music.wav";

/* Player position in world units, clamped to x ±7 and y ±4 in update; statics start at zero, so
   the square starts centred. */
static float px, py;
static int jumps;
/* Set once the first update has loaded the count and started the music and hum, so that this setup
   runs only once. */
static int started;
static int hum;

/* Stored as decimal text under the 5-byte key "jumps"; 12 bytes fit any int, e.g. -2147483648 is
   11 characters. */
static void save_jumps(void) {
    char buf[12];
    int n = int_to_text(jumps, buf);
    host_save("jumps", 5, buf, n);
}

void init(void) {
    log_text("demo listo");
}

void update(void) {
    float dt = host_dt();
    float t = host_time();
    if (!started) {
        /* The saved store is back from the first update on. */
        char buf[16];
        int n = host_load("jumps", 5, buf, (int)sizeof buf);
        /* A missing entry gives n <= 0, so the count starts at zero. */
        jumps = n > 0 ? text_to_int(buf, n) : 0;
        host_play_music(MUSIC, str_len(MUSIC));
        hum = host_play_loop_at(HUM, str_len(HUM), 4.0f, 0.0f, 0.0f);
        started = 1;
    }

    /* Moves 4 units per second at full axis: at dt 0.0167 that is about 0.067 per frame. */
    px += host_axis_x() * 4.0f * dt;
    py += host_axis_y() * 4.0f * dt;
    if (px > 7.0f) px = 7.0f;
    if (px < -7.0f) px = -7.0f;
    if (py > 4.0f) py = 4.0f;
    if (py < -4.0f) py = -4.0f;

    if (host_key_pressed(QV_KEY_SPACE)) {
        host_play_sound(BLIP, str_len(BLIP));
        ++jumps;
        save_jumps();
    }
    if (host_key_pressed(QV_KEY_ENTER))
        host_play_sound_at(CHIME, str_len(CHIME), px, 0.0f, -py);
    if (host_key_pressed(QV_KEY_E)) {
        char lang[16];
        int n = host_locale(lang, (int)sizeof lang);
        if (str_eq(lang, n, "es"))
            host_set_locale("en", 2);
        else
            host_set_locale("es", 2);
    }
    if (host_key_pressed(QV_KEY_ESCAPE)) {
        save_jumps();
        host_quit();
    }

    /* The humming sound circles the listener. */
    host_move_sound(hum, 4.0f * fcos(t * 0.7f), 0.0f, 4.0f * fsin(t * 0.7f), 0.0f);

    host_set_clear(0.05f, 0.07f, 0.12f);
    host_set_camera2d(0.0f, 0.0f, 10.0f);
    for (int i = 0; i < 12; ++i) {
        /* 0.5235988 is pi/6, which spaces the 12 sprites evenly round the ellipse. */
        float a = t * 0.5f + (float)i * 0.5235988f;
        host_draw_sprite(5.5f * fcos(a), 3.5f * fsin(a), 0.5f, 0.5f, a, 0.3f + 0.05f * (float)i, 0.5f, 0.9f, 0.8f);
    }
    float hop = host_key_held(QV_KEY_SPACE) ? 0.3f : 0.0f;
    host_draw_sprite(px, py + hop, 1.0f, 1.0f, 0.0f, 1.0f, 0.8f, 0.2f, 1.0f);

    float w = host_screen_w();
    float title = 3.0f;
    char buf[256];
    int n = host_translate("demo.title", 10, buf, (int)sizeof buf);
    float tw = host_text_width(buf, n, title);
    /* The bar is as wide as the window and 24 pixels taller than the title line; the text is
       centred by its measured width. */
    host_draw_rect(0.0f, 0.0f, w, host_line_height(title) + 24.0f, 0.0f, 0.0f, 0.0f, 0.5f);
    host_draw_text(buf, n, (w - tw) * 0.5f, 12.0f, title, 1.0f, 1.0f, 1.0f, 1.0f);

    /* With five lines, y + 4*step = h - 5lh - 16 + 4lh + 16 = h - lh, so the last line ends at the
       window's bottom edge. */
    float y = host_screen_h() - 5.0f * host_line_height(2.0f) - 16.0f;
    float step = host_line_height(2.0f) + 4.0f;
    draw_tr("demo.move", 16.0f, y, 2.0f, 0.8f, 0.9f, 1.0f);
    draw_tr("demo.jump", 16.0f, y + step, 2.0f, 0.8f, 0.9f, 1.0f);
    draw_tr("demo.language", 16.0f, y + 2.0f * step, 2.0f, 0.8f, 0.9f, 1.0f);
    draw_tr("demo.quit", 16.0f, y + 3.0f * step, 2.0f, 0.8f, 0.9f, 1.0f);
    float lw = draw_tr("demo.jumps", 16.0f, y + 4.0f * step, 2.0f, 1.0f, 0.9f, 0.4f);
    char num[12];
    int nn = int_to_text(jumps, num);
    /* Drawn 12 pixels past the label's width, as returned by draw_tr. */
    host_draw_text(num, nn, 16.0f + lw + 12.0f, y + 4.0f * step, 2.0f, 1.0f, 0.9f, 0.4f, 1.0f);
}
