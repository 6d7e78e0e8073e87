// Owning holders for GLib objects.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tarvix::shell::gtk {

// Gives back one reference; the object lives on while others hold one.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
// Takes over a reference already owned; a borrowed pointer needs g_object_ref first.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace tarvix::shell::gtk
