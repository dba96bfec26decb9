// stb_image_write for the benchmark's fixture file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
