/* Kernels of ordinary C, built twice: as a plugin-sized WebAssembly module
 * with the demo's flags, and natively into the benchmark, so that each
 * compiled tier is measured against the same source. Arrays are reached
 * through pointers kept in globals other code could change, as C code
 * reaches its data: neither clang nor the plugin compiler can bound those
 * accesses. */

#ifdef __wasm__
#define EXPORT(name) __attribute__((export_name(#name)))
/* In the WebAssembly build, tick is the host import env.tick. Natively it is the benchmark's own
   tick, which returns 1 as the host function does. */
__attribute__((import_module("env"), import_name("tick"))) int tick(void);
#else
#define EXPORT(name)
int tick(void);
#endif

/* 256 by 256 doubles are 512 KiB per array, in three arrays. */
#define N_MATRIX 256
#define N_SORT 2000

static double a_store[N_MATRIX * N_MATRIX], b_store[N_MATRIX * N_MATRIX], c_store[N_MATRIX * N_MATRIX];
static int sort_store[N_SORT];
double *a = a_store, *b = b_store, *c = c_store;
int* sorted = sort_store;

EXPORT(kernel_loop) int kernel_loop(int n) {
    unsigned x = 1;
    /* Unsigned arithmetic wraps mod 2^32 the same way in both builds, so both return the same
       value for the same n. */
    for (int i = 0; i < n; ++i) x = x * 1664525u + 1013904223u + (x >> 7);
    return (int)x;
}

EXPORT(kernel_matrix) int kernel_matrix(int rounds) {
    /* The inputs are refilled on every call, so repeated calls do identical work. */
    for (int i = 0; i < N_MATRIX * N_MATRIX; ++i) {
        a[i] = (double)(i % 17) * 0.25;
        b[i] = (double)(i % 13) * 0.5;
    }
    double sum = 0.0;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < N_MATRIX; ++i) {
            for (int j = 0; j < N_MATRIX; ++j) {
                double s = 0.0;
                for (int k = 0; k < N_MATRIX; ++k) s += a[i * N_MATRIX + k] * b[k * N_MATRIX + j];
                c[i * N_MATRIX + j] = s;
            }
        }
        /* With rounds = 1, as the benchmark passes, the result is (int)c[0]. */
        sum += c[r % (N_MATRIX * N_MATRIX)];
    }
    return (int)sum;
}

struct body {
    double x, y, z, vx, vy, vz, mass;
};
static struct body bodies_store[5];
struct body* bodies = bodies_store;

static double root(double v) { return __builtin_sqrt(v); }

EXPORT(kernel_nbody) int kernel_nbody(int steps) {
    static const double init[5][7] = {
        {0, 0, 0, 0, 0, 0, 39.47841760435743},
        {4.84143144246472090, -1.16032004402742839, -0.103622044471123109, 0.606326392995832, 2.81198684491626,
         -0.02521836165988763, 0.03769367487038949},
        {8.34336671824457987, 4.12479856412430479, -0.403523417114321381, -1.01077434617730, 1.82566237123041,
         0.008415761376584154, 0.011286326131968767},
        {12.894369562139131, -15.111151401698631, -0.22330757889265573, 1.08279100644154, 0.868713018169608,
         -0.01083270529500764, 0.0017237240570597112},
        {15.379697114850917, -25.919314609987964, 0.17925877295037118, 0.979090732243898, 0.594698998647676,
         -0.034755955504078104, 0.0020336868699246304},
    };
    /* Bodies are reset from init on every call, so the result depends only on steps. */
    for (int i = 0; i < 5; ++i) {
        bodies[i].x = init[i][0];
        bodies[i].y = init[i][1];
        bodies[i].z = init[i][2];
        bodies[i].vx = init[i][3] * 365.24;
        bodies[i].vy = init[i][4] * 365.24;
        bodies[i].vz = init[i][5] * 365.24;
        bodies[i].mass = init[i][6];
    }
    const double dt = 0.01;
    for (int s = 0; s < steps; ++s) {
        for (int i = 0; i < 5; ++i) {
            for (int j = i + 1; j < 5; ++j) {
                double dx = bodies[i].x - bodies[j].x, dy = bodies[i].y - bodies[j].y, dz = bodies[i].z - bodies[j].z;
                double d2 = dx * dx + dy * dy + dz * dz;
                /* dt / (d2 * sqrt(d2)) is dt over the distance cubed, shared by both bodies of the
                   pair. */
                double mag = dt / (d2 * root(d2));
                bodies[i].vx -= dx * bodies[j].mass * mag;
                bodies[i].vy -= dy * bodies[j].mass * mag;
                bodies[i].vz -= dz * bodies[j].mass * mag;
                bodies[j].vx += dx * bodies[i].mass * mag;
                bodies[j].vy += dy * bodies[i].mass * mag;
                bodies[j].vz += dz * bodies[i].mass * mag;
            }
        }
        for (int i = 0; i < 5; ++i) {
            bodies[i].x += dt * bodies[i].vx;
            bodies[i].y += dt * bodies[i].vy;
            bodies[i].z += dt * bodies[i].vz;
        }
    }
    /* The conversion truncates toward zero; each tier must match the native value exactly. */
    return (int)(bodies[1].x * 1000.0);
}

EXPORT(kernel_sort) int kernel_sort(int seed) {
    unsigned x = (unsigned)seed;
    for (int i = 0; i < N_SORT; ++i) {
        x = x * 1103515245u + 12345u;
        /* The shift keeps the top 24 bits, so every value is non-negative. */
        sorted[i] = (int)(x >> 8);
    }
    /* Bubble sort over 2000 values: 1999 + 1998 + ... + 0 = 1,999,000 comparisons per call. */
    for (int i = 0; i < N_SORT; ++i) {
        for (int j = 0; j + 1 < N_SORT - i; ++j) {
            if (sorted[j] > sorted[j + 1]) {
                int t = sorted[j];
                sorted[j] = sorted[j + 1];
                sorted[j + 1] = t;
            }
        }
    }
    /* Returns the element at index 1000 of the sorted array. */
    return sorted[N_SORT / 2];
}

static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

EXPORT(kernel_fib) int kernel_fib(int n) { return fib(n); }

/* What a plugin's set-up may do at load: ten million turns of the loop. */
int init_result;
/* Called natively by the benchmark as kernels_init and through the export init when the host loads
   the module. */
EXPORT(init) void kernels_init(void) { init_result = kernel_loop(10000000); }

EXPORT(kernel_host) int kernel_host(int n) {
    int s = 0;
    /* Each turn is one call to tick; since tick returns 1, the result is n. */
    for (int i = 0; i < n; ++i) s += tick();
    return s;
}
