/* The JPEG encoder of stb_image_write, compiled once. Its DCT shifts negative
 * values left, which every compiler here does as two's complement;
 * CMakeLists.txt keeps the sanitizer from reporting that one construct. */
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
