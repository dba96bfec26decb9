/* Geometry and texture helpers of the 3-D demo: model matrices, boxes of the
   built-in meshes, procedural textures and an uploaded mesh. */
#ifndef SCENE_H
#define SCENE_H

#include "demo_util.h"

static inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline float frac(float v) { return v - (float)(int)v; }

/* Column-major model matrix: translation, a turn of a about +Y, scale. */
static inline void mat_trs(float* m, float x, float y, float z, float a, float sx, float sy, float sz) {
    float c = fcos(a), s = fsin(a);
    float v[16] = {c * sx, 0, -s * sx, 0, 0, sy, 0, 0, s * sz, 0, c * sz, 0, x, y, z, 1};
    for (int i = 0; i < 16; ++i) m[i] = v[i];
}

/* One built-in mesh (0 cube, 1 sphere, 2 cylinder, 3 cone, 4 plane,
   5 pyramid) placed and scaled, opaque. */
static inline void draw_box(int mesh, float x, float y, float z, float sx, float sy, float sz, float r, float g,
                            float b) {
    float m[16];
    mat_trs(m, x, y, z, 0.0f, sx, sy, sz);
    host_draw_mesh(mesh, m, r, g, b, 1.0f, 0);
}

static unsigned char tex_buf[128 * 128 * 4];

static inline void put(int i, int r, int g, int b, int a) {
    tex_buf[i * 4 + 0] = (unsigned char)r;
    tex_buf[i * 4 + 1] = (unsigned char)g;
    tex_buf[i * 4 + 2] = (unsigned char)b;
    tex_buf[i * 4 + 3] = (unsigned char)a;
}

static inline unsigned hash2(int x, int y) {
    unsigned h = (unsigned)x * 374761393u + (unsigned)y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

/* Flagstones: 4 x 4 slabs with dark joints and a little noise. */
static inline int upload_checker_texture(void) {
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            int joint = (x % 16) == 0 || (y % 16) == 0;
            int slab = (int)(hash2(x / 16, y / 16) % 40u);
            int n = (int)(hash2(x, y) % 16u);
            int v = joint ? 118 : 150 + slab + n;
            put(y * 64 + x, v, v - 4, v - 12, 255);
        }
    return host_upload_texture(tex_buf, 64, 64, 0);
}

/* A round crown on a trunk; transparent around it, so it casts a cutout
   shadow. */
static inline int upload_tree_texture(void) {
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 64; ++x) {
            float dx = (float)(x - 32), dy = (float)(y - 34);
            int crown = dx * dx + dy * dy < 28.0f * 28.0f && (hash2(x, y) % 9u) != 0;
            int trunk = y > 55 && x > 28 && x < 36;
            int i = y * 64 + x;
            if (crown)
                put(i, 40 + (int)(hash2(x, y) % 30u), 110 + (int)(hash2(y, x) % 50u), 40, 255);
            else if (trunk)
                put(i, 90, 60, 35, 255);
            else
                put(i, 0, 0, 0, 0);
        }
    return host_upload_texture(tex_buf, 64, 96, 0);
}

/* Fence: two rails and five pickets with gaps between them. */
static inline int upload_fence_texture(void) {
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            int picket = (x % 13) < 8 && y > 1;
            int rail = (y > 8 && y < 12) || (y > 22 && y < 26);
            put(y * 64 + x, 150, 110, 70, (picket || rail) ? 255 : 0);
        }
    return host_upload_texture(tex_buf, 64, 32, 1);
}

/* A ring with eight spokes: the decal on the floor. */
static inline int upload_rune_texture(void) {
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            float dx = (float)x - 63.5f, dy = (float)y - 63.5f;
            float d2 = dx * dx + dy * dy;
            int ring = d2 > 50.0f * 50.0f && d2 < 58.0f * 58.0f;
            float ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
            int spoke = d2 < 50.0f * 50.0f && d2 > 12.0f * 12.0f &&
                        (ax < 2.5f || ay < 2.5f || (ax - ay < 2.5f && ay - ax < 2.5f));
            put(y * 128 + x, 255, 255, 255, (ring || spoke) ? 230 : 0);
        }
    return host_upload_texture(tex_buf, 128, 128, 0);
}

/* Smooth value noise over cells of `cell` pixels, 0..1. */
static inline float cell_noise(int x, int y, int cell, int seed) {
    int cx = x / cell, cy = y / cell;
    float fx = (float)(x % cell) / (float)cell, fy = (float)(y % cell) / (float)cell;
    fx = fx * fx * (3.0f - 2.0f * fx);
    fy = fy * fy * (3.0f - 2.0f * fy);
    float v00 = (float)(hash2(cx + seed, cy) & 255u), v10 = (float)(hash2(cx + 1 + seed, cy) & 255u);
    float v01 = (float)(hash2(cx + seed, cy + 1) & 255u), v11 = (float)(hash2(cx + 1 + seed, cy + 1) & 255u);
    float top = v00 + (v10 - v00) * fx, bottom = v01 + (v11 - v01) * fx;
    return (top + (bottom - top) * fy) / 255.0f;
}

/* A soft round puff, white with its shape in the alpha: dense in the middle,
   thinning smoothly to nothing at the rim, a little lumpy so that puffs laid
   over each other read as smoke rather than as discs. Tinted by the draw's
   colour; sparks use it too, as their glow. */
static inline int upload_puff_texture(void) {
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            float dx = ((float)x - 31.5f) / 31.5f, dy = ((float)y - 31.5f) / 31.5f;
            float fall = clampf(1.0f - (dx * dx + dy * dy), 0.0f, 1.0f);
            float lumps = 0.55f + 0.3f * cell_noise(x, y, 16, 3) + 0.15f * cell_noise(x, y, 8, 11);
            float a = fall * fall * lumps;
            put(y * 64 + x, 255, 255, 255, (int)(a * 255.0f + 0.5f));
        }
    return host_upload_texture(tex_buf, 64, 64, 0);
}

static float mesh_verts[48 * 8];
static unsigned mesh_idx[72];

/* Appends an axis-aligned box with its own vertices per face. */
static inline void add_box(int* nv, int* ni, float cx, float cy, float cz, float hx, float hy, float hz) {
    static const float n[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int f = 0; f < 6; ++f) {
        /* Two axes spanning the face, chosen so that the corners run
           counter-clockwise seen from outside. */
        float u[3] = {n[f][1] + n[f][2], 0, n[f][0]};
        float v[3];
        if (n[f][1] != 0) {
            u[0] = 0; u[1] = 0; u[2] = n[f][1];
        }
        v[0] = n[f][1] * u[2] - n[f][2] * u[1];
        v[1] = n[f][2] * u[0] - n[f][0] * u[2];
        v[2] = n[f][0] * u[1] - n[f][1] * u[0];
        static const float corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        int base = *nv;
        for (int k = 0; k < 4; ++k) {
            float* o = &mesh_verts[(*nv) * 8];
            float p[3];
            for (int a = 0; a < 3; ++a) p[a] = n[f][a] + corner[k][0] * u[a] + corner[k][1] * v[a];
            o[0] = cx + p[0] * hx;
            o[1] = cy + p[1] * hy;
            o[2] = cz + p[2] * hz;
            o[3] = n[f][0];
            o[4] = n[f][1];
            o[5] = n[f][2];
            o[6] = (corner[k][0] + 1) * 0.5f;
            o[7] = (1 - corner[k][1]) * 0.5f;
            ++*nv;
        }
        unsigned q[6] = {0, 1, 2, 0, 2, 3};
        for (int k = 0; k < 6; ++k) mesh_idx[(*ni)++] = (unsigned)base + q[k];
    }
}

/* A signpost: a post and a board, uploaded as one mesh. */
static inline int upload_sign_mesh(void) {
    int nv = 0, ni = 0;
    add_box(&nv, &ni, 0.0f, 0.8f, 0.0f, 0.06f, 0.8f, 0.06f);
    add_box(&nv, &ni, 0.0f, 1.35f, 0.08f, 0.55f, 0.22f, 0.03f);
    return host_upload_mesh(mesh_verts, nv * 8, mesh_idx, ni);
}

#endif
