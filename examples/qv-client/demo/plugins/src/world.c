/* The 3-D courtyard: a walled floor under the sun, four torches with fire,
   sparks, smoke, point lights and crackling sounds, trees and fences as
   cutout 3-D sprites, a rune decal, a glass pane, floating labels, fog, a
   minimap of world sprites, and the player's place and view kept in the
   save store. WASD or the left stick walk, the mouse (after a click
   grabs it) or the right stick looks around. */
#include "demo_util.h"
#include "labels.h"
#include "demo_assets.h"

static const char CRACKLE[] = "assets/sounds/crackle.wav";

static float eye_x = 0.0f, eye_z = 14.0f, yaw = 3.14159265f, pitch = -0.12f;
static int loaded, tex_tree, tex_fence, tex_rune, tex_floor, tex_puff, sign_mesh, lantern_mesh, tex_banner, label_mesh;
/* A save store holding "world.time" (milliseconds) freezes the animation at
   that moment: pictures of the demo are then the same on every run. */
static float fixed_time = -1.0f;

#define TORCHES 4
static const float torch_pos[TORCHES][2] = {{-6.0f, -6.0f}, {6.0f, -6.0f}, {-6.0f, 6.0f}, {6.0f, 6.0f}};

/* The torches' name boards, drawn again when the UI language changes. */
static int label_tex[TORCHES];
static char label_lang[16];
static int label_lang_len = -1;

static void update_labels(void) {
    char lang[16];
    int n = host_locale(lang, (int)sizeof lang);
    int same = n == label_lang_len;
    for (int i = 0; same && i < n; ++i) same = lang[i] == label_lang[i];
    if (same) return;
    for (int i = 0; i < n; ++i) label_lang[i] = lang[i];
    label_lang_len = n;
    char text[32];
    int len = host_translate("demo.torch", 10, text, (int)sizeof text - 2);
    text[len] = ' ';
    for (int i = 0; i < TORCHES; ++i) {
        if (label_tex[i]) host_free_texture(label_tex[i]);
        text[len + 1] = (char)('1' + i);
        label_tex[i] = upload_label_texture(text, len + 2);
    }
}

/* Keeps the player's place and view: millimetres and milliradians as
   integers. The store is written whenever one of them changes (the client
   writes the file at most every 2 s and once more at exit), so a turn just
   before quitting is kept like a step. */
static int saved[4];

/* Rounded, so that a value read back gives the same integer again. */
static int milli(float v) { return (int)(v * 1000.0f + (v < 0.0f ? -0.5f : 0.5f)); }

static void place_now(int* out) {
    out[0] = milli(eye_x);
    out[1] = milli(eye_z);
    out[2] = milli(yaw);
    out[3] = milli(pitch);
}

static void save_place(void) {
    static const char* const keys[4] = {"world.x", "world.z", "world.yaw", "world.pitch"};
    int now[4];
    place_now(now);
    for (int i = 0; i < 4; ++i) {
        if (now[i] == saved[i]) continue;
        char buf[12];
        int n = int_to_text(now[i], buf);
        host_save(keys[i], str_len(keys[i]), buf, n);
        saved[i] = now[i];
    }
}

static float load_milli(const char* key, float fallback) {
    char buf[16];
    int n = host_load(key, str_len(key), buf, (int)sizeof buf);
    return n > 0 ? (float)text_to_int(buf, n) / 1000.0f : fallback;
}

/* The floor and the walls never change: retained draws, made once and
   repeated by the host every frame. The walls are sunk into the ground so
   that no face lies in the floor's plane. */
static void retain_box(float x, float y, float z, float sx, float sy, float sz, float r, float g, float b) {
    float m[16];
    mat_trs(m, x, y, z, 0.0f, sx, sy, sz);
    host_retain_mesh(0, m, r, g, b, 1.0f, 0, 0);
}

static void retain_courtyard(void) {
    /* The floor is 8 x 8 tiles of 5 m, each carrying the whole flagstone
       texture: one texture stretched over 40 m would blur its joints into
       wide dark bands. The tiles only touch at their edges, so none of them
       counts as a coplanar pair. */
    for (int i = 0; i < 64; ++i) {
        float floor_m[16];
        mat_trs(floor_m, -17.5f + 5.0f * (float)(i % 8), 0.0f, -17.5f + 5.0f * (float)(i / 8), 0.0f, 5.0f, 1.0f, 5.0f);
        host_retain_mesh(4, floor_m, 0.8f, 0.82f, 0.78f, 1.0f, 0, tex_floor);
    }
    retain_box(0.0f, 1.25f, -20.0f, 39.5f, 3.0f, 0.5f, 0.62f, 0.58f, 0.52f);
    retain_box(0.0f, 1.25f, 20.0f, 39.5f, 3.0f, 0.5f, 0.62f, 0.58f, 0.52f);
    retain_box(-20.0f, 1.25f, 0.0f, 0.5f, 3.0f, 40.5f, 0.58f, 0.55f, 0.5f);
    retain_box(20.0f, 1.25f, 0.0f, 0.5f, 3.0f, 40.5f, 0.58f, 0.55f, 0.5f);
}

static void first_update(void) {
    eye_x = load_milli("world.x", eye_x);
    eye_z = load_milli("world.z", eye_z);
    yaw = load_milli("world.yaw", yaw);
    pitch = load_milli("world.pitch", pitch);
    place_now(saved); /* what the store holds, or the start when it is empty */
    fixed_time = load_milli("world.time", -1.0f);
    tex_floor = upload_checker_texture();
    tex_tree = upload_tree_texture();
    tex_fence = upload_fence_texture();
    tex_rune = upload_rune_texture();
    tex_puff = upload_puff_texture();
    sign_mesh = upload_sign_mesh();
    label_mesh = upload_label_mesh();
    /* The lantern and the banner come from a glTF and a PNG file that the
       build reads into demo_assets.h. */
    lantern_mesh = host_upload_mesh(lantern_verts, LANTERN_FLOATS, lantern_idx, LANTERN_INDICES);
    tex_banner = host_upload_texture(banner_rgba, BANNER_W, BANNER_H, 0);
    retain_courtyard();
    for (int i = 0; i < TORCHES; ++i)
        host_play_loop_at(CRACKLE, str_len(CRACKLE), torch_pos[i][0], 1.6f, torch_pos[i][1]);
    loaded = 1;
}

/* The longest step one frame may take: after a stall (a window being moved,
   a busy machine) the next frame's time is long, and walking through all of
   it at once would jump the player metres ahead. */
#define MAX_STEP 0.25f

static void walk(float dt) {
    if (dt > MAX_STEP) dt = MAX_STEP;
    if (host_mouse_pressed(0)) host_set_cursor_grab(1);
    yaw -= host_mouse_dx() * 0.0025f;
    pitch -= host_mouse_dy() * 0.0025f;
    if (pitch > 1.2f) pitch = 1.2f;
    if (pitch < -1.2f) pitch = -1.2f;
    float speed = host_key_held(QV_KEY_SHIFT) ? 7.0f : 3.5f;
    float fx = fsin(yaw), fz = fcos(yaw);
    float ax = host_axis_x(), ay = host_axis_y();
    float nx = eye_x + (fx * ay - fz * ax) * speed * dt;
    float nz = eye_z + (fz * ay + fx * ax) * speed * dt;
    eye_x = clampf(nx, -18.5f, 18.5f);
    eye_z = clampf(nz, -18.5f, 18.5f);
    /* Every frame, so that the frame in which Escape asks to quit (the
       HUD does that) leaves the latest place and view in the store. */
    save_place();
}

static void set_up_frame(void) {
    float cp = fcos(pitch);
    host_set_camera3d(eye_x, 1.7f, eye_z, eye_x + fsin(yaw) * cp, 1.7f + fsin(pitch), eye_z + fcos(yaw) * cp, 65.0f);
    /* A low dusk sun: long shadows in both cascades, and light dim enough
       that the torches' pools show on the floor. */
    host_set_light(0.45f, -0.45f, 0.75f, 1.0f, 0.72f, 0.5f, 0.2f);
    host_set_fog(0.36f, 0.34f, 0.42f, 0.01f);
    host_set_clear(0.36f, 0.34f, 0.42f);
}

#define SPARKS 14
#define PUFFS 14

static float unit_hash(unsigned h) { return (float)(h & 0xFFFFu) / 65535.0f; }

/* A w x w quad of the label mesh centred on (x, y, z), turned about the
   vertical to face the eye and rolled by r in its own plane. */
static void facing_quad(float* m, float x, float y, float z, float w, float r) {
    float dx = eye_x - x, dz = eye_z - z;
    float len = __builtin_sqrtf(dx * dx + dz * dz);
    float s = len > 1e-4f ? dx / len : 0.0f, c = len > 1e-4f ? dz / len : 1.0f;
    float cr = fcos(r) * w, sr = fsin(r) * w;
    float v[16] = {c * cr, sr, -s * cr, 0, -c * sr, cr, s * sr, 0, s, 0, c, 0, x, y, z, 1};
    for (int i = 0; i < 16; ++i) m[i] = v[i];
}

/* One spark of a torch at (x, z): it leaves the flame upwards with a speed
   and heading of its own, slows down, drifts outwards and cools from yellow
   to a dull red while it fades, before the next one takes its place. Each
   life draws its course from its number, so the sparks never fall into a
   pattern. A thin hot streak along its flight, and around it a small soft
   glow. */
static void draw_spark(float x, float z, float t, int n) {
    unsigned seed = hash2(n, 7919);
    float cycle = t * (0.9f + 0.4f * unit_hash(seed)) + unit_hash(seed >> 16);
    int life = (int)cycle;
    float f = cycle - (float)life;
    unsigned h1 = hash2(n, life), h2 = hash2(life, n + 101);
    float heading = 6.2831853f * unit_hash(h1);
    float out = 0.3f + 0.6f * unit_hash(h1 >> 16);
    float up = 1.4f + 1.4f * unit_hash(h2);
    float span = 0.6f + 0.7f * unit_hash(h2 >> 16);
    float age = f * span, drag = 1.6f;
    float ch = fcos(heading), sh = fsin(heading);
    float px = x + ch * out * age + 0.04f * fsin(age * 13.0f + (float)n);
    float py = 1.6f + up * age - 0.5f * drag * age * age;
    float pz = z + sh * out * age;
    float vy = up - drag * age;
    float speed = __builtin_sqrtf(out * out + vy * vy);
    float heat = 1.0f - f, glow = heat * heat;
    float g = 0.25f + 0.6f * heat, b = 0.05f + 0.3f * glow * heat;
    host_particle_dir(px, py, pz, 0.0045f, 1.5f + 2.5f * speed, ch * out, vy, sh * out, 1.0f, g, b, glow, 1);
    float m[16];
    facing_quad(m, px, py, pz, 0.07f + 0.03f * heat, 0.0f);
    host_draw_mesh_tex(label_mesh, m, 1.0f, 0.35f + 0.35f * heat, 0.08f, 0.6f * glow, 1, tex_puff);
}

/* One puff of a torch's smoke: it leaves the flame small, dark and warm,
   then rises, slows, widens, turns grey, leans with the wind and thins out
   to nothing. The puffs of one torch are spread over the cycle. */
static void draw_puff(float x, float z, float t, int torch, int k) {
    unsigned h = hash2(torch * PUFFS + k, 4243);
    float phase = (float)k / (float)PUFFS + 0.37f * unit_hash(h) / (float)PUFFS;
    float s = frac(t * 0.22f + phase + (float)torch * 0.21f);
    float rise = s * (2.0f - s); /* slows as it cools */
    float a = 6.2831853f * unit_hash(h >> 8);
    float px = x + 0.12f * fcos(a + t * 0.5f) * s + 0.7f * s * s;
    float py = 2.0f + 3.2f * rise;
    float pz = z + 0.12f * fsin(a + t * 0.4f) * s + 0.25f * s * s;
    float size = 0.3f + 1.4f * s;
    float fade_in = clampf(s * 8.0f, 0.0f, 1.0f);
    float thin = (1.0f - s) * __builtin_sqrtf(1.0f - s);
    float warm = (1.0f - s) * (1.0f - s) * (1.0f - s);
    float spin = (unit_hash(h >> 16) - 0.5f) * 1.5f;
    float m[16];
    facing_quad(m, px, py, pz, size, a + spin * s);
    host_draw_mesh_tex(label_mesh, m, 0.1f + 0.14f * warm, 0.1f + 0.06f * warm, 0.11f, 0.75f * fade_in * thin, 1,
                       tex_puff);
}

static void draw_torches(float t) {
    for (int i = 0; i < TORCHES; ++i) {
        float x = torch_pos[i][0], z = torch_pos[i][1];
        float flicker = 0.85f + 0.15f * fsin(t * 13.0f + (float)i * 1.7f);
        draw_box(2, x, -0.05f, z, 0.16f, 1.5f, 0.16f, 0.35f, 0.22f, 0.12f); /* post */
        host_point_light(x, 2.0f, z, 1.0f, 0.55f, 0.2f, 6.0f * flicker, 7.0f);
        host_fire(x, 1.45f, z, 0.4f, 1.6f);
        for (int k = 0; k < SPARKS; ++k) draw_spark(x, z, t, i * SPARKS + k);
        for (int k = 0; k < PUFFS; ++k) draw_puff(x, z, t, i, k);
    }
}

static void draw_world(float t) {
    /* Pillars, a sphere, a cone and a pyramid from the built-in meshes. */
    draw_box(2, -3.0f, -0.1f, -14.0f, 1.0f, 4.0f, 1.0f, 0.7f, 0.68f, 0.62f);
    draw_box(2, 3.0f, -0.1f, -14.0f, 1.0f, 4.0f, 1.0f, 0.7f, 0.68f, 0.62f);
    draw_box(1, 0.0f, 1.0f, -14.0f, 1.4f, 1.4f, 1.4f, 0.3f, 0.45f, 0.8f);
    draw_box(3, -9.0f, -0.05f, 0.0f, 1.6f, 2.2f, 1.6f, 0.75f, 0.45f, 0.3f);
    draw_box(5, 9.0f, -0.05f, 0.0f, 2.0f, 2.0f, 2.0f, 0.8f, 0.72f, 0.4f);
    /* The uploaded signpost mesh. */
    float sign_m[16];
    mat_trs(sign_m, 0.0f, -0.05f, -2.0f, 0.4f, 1.0f, 1.0f, 1.0f);
    host_draw_mesh(sign_mesh, sign_m, 0.85f, 0.8f, 0.7f, 1.0f, 0);

    /* Two crates placed on purpose with their tops in one plane: the
       overlay's z-fighting line lists this pair. */
    draw_box(0, 3.0f, 0.45f, 3.0f, 1.0f, 1.0f, 1.0f, 0.55f, 0.4f, 0.25f);
    draw_box(0, 3.5f, 0.45f, 3.4f, 1.0f, 1.0f, 1.0f, 0.5f, 0.36f, 0.22f);
    /* The lantern (glTF) stands on the first crate, its foot sunk a little
       into the lid so that it adds no coplanar pair. */
    float lantern[16];
    mat_trs(lantern, 2.75f, 0.93f, 2.75f, 0.0f, 1.4f, 1.4f, 1.4f);
    host_draw_mesh(lantern_mesh, lantern, 0.9f, 0.7f, 0.35f, 1.0f, 0);
    /* The banner (PNG) hangs from a beam across the pillars, its top inside
       the beam and the beam's underside below the pillars' tops, again so
       that no two faces share a plane. */
    draw_box(0, 0.0f, 4.0f, -14.0f, 7.2f, 0.3f, 0.3f, 0.4f, 0.27f, 0.15f);
    float banner[16];
    mat_trs(banner, 0.0f, 3.1f, -14.0f, 0.0f, 4.6f, 1.6f, 0.05f);
    host_draw_mesh_tex(0, banner, 1.0f, 1.0f, 1.0f, 1.0f, 0, tex_banner);

    /* A glowing orb (emissive) and a glass pane (blended). */
    float orb[16];
    mat_trs(orb, -3.0f, 2.8f, 3.0f, 0.0f, 0.35f, 0.35f, 0.35f);
    host_draw_mesh(1, orb, 0.4f, 1.0f, 0.7f, 1.0f, 1);
    float glass[16];
    mat_trs(glass, 0.0f, 1.0f, 4.5f, 0.0f, 3.0f, 2.2f, 0.06f);
    host_draw_mesh(0, glass, 0.6f, 0.85f, 1.0f, 0.3f, 0);

    /* A rune decal on the floor. */
    float rune[16];
    mat_trs(rune, 0.0f, 0.0f, 0.0f, t * 0.1f, 4.0f, 1.0f, 4.0f);
    host_draw_decal(4, rune, 1.0f, 0.9f, 0.5f, 0.85f, tex_rune);
    /* Name boards above the torches, facing the player: emissive, so that
       they read in the dusk, and a little translucent, so they blend. */
    for (int i = 0; i < TORCHES; ++i) {
        float label[16];
        label_matrix(label, torch_pos[i][0], 3.1f, torch_pos[i][1], eye_x, eye_z, 1.25f, 0.25f);
        host_draw_mesh_tex(label_mesh, label, 1.0f, 1.0f, 1.0f, 0.95f, 1, label_tex[i]);
    }

    /* Trees turn towards the camera; fence pieces keep their yaw. Both cast
       cutout shadows. */
    for (int i = 0; i < 6; ++i) {
        float a = (float)i * 1.0472f + 0.3f;
        host_draw_sprite3d(13.0f * fcos(a), 0.0f, 13.0f * fsin(a), 2.6f, 3.6f, tex_tree, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1);
    }
    for (int i = 0; i < 5; ++i)
        host_draw_sprite3d(-8.0f + 2.0f * (float)i, 0.0f, 10.0f, 2.0f, 1.0f, tex_fence, 0.9f, 0.8f, 0.7f, 1.0f, 0.0f, 0);
}

/* The minimap in the top right corner: world sprites under the 2-D camera
   (10 units high, y up), one dot per torch and an arrow for the player. */
static void draw_minimap(float aspect) {
    const float cx = 5.0f * aspect - 1.6f, cy = 3.4f, k = 0.06f;
    host_set_camera2d(0.0f, 0.0f, 10.0f);
    /* Opaque, with a thin frame: the world behind it (the torch boards, the
       trees) must not show through the map. */
    host_draw_sprite(cx, cy, 2.9f, 2.9f, 0.0f, 0.45f, 0.32f, 0.16f, 1.0f);
    host_draw_sprite(cx, cy, 2.8f, 2.8f, 0.0f, 0.05f, 0.06f, 0.08f, 1.0f);
    for (int i = 0; i < TORCHES; ++i)
        host_draw_sprite(cx + torch_pos[i][0] * k, cy - torch_pos[i][1] * k, 0.15f, 0.15f, 0.785f, 1.0f, 0.6f, 0.2f,
                         1.0f);
    host_draw_sprite(cx + eye_x * k, cy - eye_z * k, 0.22f, 0.1f, yaw - 1.5708f, 0.4f, 0.9f, 1.0f, 1.0f);
}

void init(void) { log_text("mundo listo"); }

void update(void) {
    float dt = host_dt();
    if (!loaded) first_update();
    float t = fixed_time >= 0.0f ? fixed_time : host_time();
    walk(dt);
    update_labels();
    set_up_frame();
    draw_world(t);
    draw_torches(t);
    draw_minimap(host_screen_w() / (host_screen_h() > 0.0f ? host_screen_h() : 1.0f));
}
