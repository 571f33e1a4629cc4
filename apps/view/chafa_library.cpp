// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/view/chafa_library.h"

#include <dlfcn.h>

#include <cstring>

#ifndef QUARN_CHAFA_SONAME
#error "QUARN_CHAFA_SONAME: the name libchafa is loaded by"
#endif

namespace quarn_app {

namespace {

// The library may be used only while error is empty; otherwise some or all of its pointers are
// null.
struct Loaded {
  ChafaLibrary library = {};
  std::string error;  // empty once every call is found
};

// Looks up one symbol. A missing one leaves its pointer null and the search goes on, but only the
// first missing name is reported.
template <typename Function>
void Find(void* handle, const char* name, Function& function, std::string& error) {
  void* const symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (error.empty()) error = std::string(QUARN_CHAFA_SONAME ": no ") + name;
    return;
  }
  static_assert(sizeof function == sizeof symbol);
  // The bits are copied because C++ does not guarantee a cast from an object pointer to a function
  // pointer; the assertion above keeps the sizes equal.
  std::memcpy(&function, &symbol, sizeof function);
}

// RTLD_NOW resolves the library's own symbols here, so an unresolved function fails the load
// instead of a later call in the middle of a drawing.
Loaded Load() {
  Loaded loaded;
  // Never closed: glib does not unload.
  void* const handle = ::dlopen(QUARN_CHAFA_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, and a std::string must not be built from that.
    const char* reason = ::dlerror();
    loaded.error = std::string("cannot load ") + QUARN_CHAFA_SONAME + ": " +
                   (reason != nullptr ? reason : "unknown error");
    return loaded;
  }
  ChafaLibrary& l = loaded.library;
  std::string& e = loaded.error;
  Find(handle, "chafa_set_n_threads", l.set_n_threads, e);
  Find(handle, "chafa_calc_canvas_geometry", l.calc_canvas_geometry, e);
  Find(handle, "chafa_symbol_map_new", l.symbol_map_new, e);
  Find(handle, "chafa_symbol_map_add_by_tags", l.symbol_map_add_by_tags, e);
  Find(handle, "chafa_symbol_map_unref", l.symbol_map_unref, e);
  Find(handle, "chafa_canvas_config_new", l.canvas_config_new, e);
  Find(handle, "chafa_canvas_config_set_geometry", l.canvas_config_set_geometry, e);
  Find(handle, "chafa_canvas_config_set_canvas_mode", l.canvas_config_set_canvas_mode, e);
  Find(handle, "chafa_canvas_config_set_symbol_map", l.canvas_config_set_symbol_map, e);
  Find(handle, "chafa_canvas_config_set_work_factor", l.canvas_config_set_work_factor, e);
  Find(handle, "chafa_canvas_config_set_pixel_mode", l.canvas_config_set_pixel_mode, e);
  Find(handle, "chafa_canvas_config_set_cell_geometry", l.canvas_config_set_cell_geometry, e);
  Find(handle, "chafa_canvas_config_set_dither_mode", l.canvas_config_set_dither_mode, e);
  Find(handle, "chafa_canvas_config_unref", l.canvas_config_unref, e);
  Find(handle, "chafa_canvas_new", l.canvas_new, e);
  Find(handle, "chafa_canvas_unref", l.canvas_unref, e);
  Find(handle, "chafa_canvas_draw_all_pixels", l.canvas_draw_all_pixels, e);
  Find(handle, "chafa_canvas_print", l.canvas_print, e);
  // Found through libchafa's handle, since dlsym also searches the libraries that one depends on.
  Find(handle, "g_string_free", l.string_free, e);
  return loaded;
}

}  // namespace

const ChafaLibrary* LoadChafa(std::string& error) {
  // Initialised once even if threads race here. A failure is kept too: later calls report the same
  // error without trying again.
  static const Loaded loaded = Load();
  if (!loaded.error.empty()) {
    error = loaded.error;
    return nullptr;
  }
  // Points into the static, so it stays valid for the callers that keep it; error is left
  // untouched on success.
  return &loaded.library;
}

}  // namespace quarn_app
