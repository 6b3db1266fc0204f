// The one translation unit that compiles the stb_image_resize implementation.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
