#pragma once
// The few libvips pieces the converter needs: one process-wide start-up and owning handles.

#include <memory>
#include <vips/vips.h>

namespace fernpaste::image {

// Starts libvips once per process: operation cache off, untrusted loaders blocked, its
// warnings silenced (the program logs nothing). False when libvips cannot start.
bool startVips();

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
template <typename T> using GPtr = std::unique_ptr<T, GFree>;

} // namespace fernpaste::image
