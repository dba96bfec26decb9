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

    float w = host_screen_w(), h = host_screen_h();
    const float title = 3.0f, small = 1.75f;
    char buf[256];
    int n = host_translate("demo.title", 10, buf, (int)sizeof buf);
    float tw = host_text_width(buf, n, title);
    float bar = host_line_height(title) + 20.0f;
    host_draw_rect(0.0f, h - bar, w, bar, 0.0f, 0.0f, 0.0f, 0.45f);
    host_draw_text(buf, n, (w - tw) * 0.5f, h - bar + 10.0f, title, 1.0f, 1.0f, 1.0f, 1.0f);

    const int lines = (int)(sizeof HELP / sizeof HELP[0]);
    float step = host_line_height(small) + 3.0f;
    float box_h = step * (float)lines + 16.0f;
    float x = w - 16.0f - 330.0f, y = h - bar - box_h - 12.0f;
    host_draw_rect(x - 10.0f, y - 8.0f, 340.0f, box_h, 0.05f, 0.06f, 0.08f, 0.55f);
    for (int i = 0; i < lines; ++i)
        draw_tr(HELP[i], x, y + step * (float)i, small, 0.85f, 0.92f, 1.0f);
}
