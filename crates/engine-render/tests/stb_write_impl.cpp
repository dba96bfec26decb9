// stb_image_write for the tests' fixtures; the library never writes images.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
