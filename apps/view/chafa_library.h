// SPDX-License-Identifier: GPL-3.0-or-later
// libchafa, loaded when the first live view opens: a receive without a view
// maps neither it nor glib, whose loading costs a start about as much as the
// receive's own set-up. The calls keep the types chafa.h gives them.
#pragma once

#include <chafa.h>

#include <string>

namespace quarn_app {

struct ChafaLibrary {
  decltype(&chafa_set_n_threads) set_n_threads;
  decltype(&chafa_calc_canvas_geometry) calc_canvas_geometry;
  decltype(&chafa_symbol_map_new) symbol_map_new;
  decltype(&chafa_symbol_map_add_by_tags) symbol_map_add_by_tags;
  decltype(&chafa_symbol_map_unref) symbol_map_unref;
  decltype(&chafa_canvas_config_new) canvas_config_new;
  decltype(&chafa_canvas_config_set_geometry) canvas_config_set_geometry;
  decltype(&chafa_canvas_config_set_canvas_mode) canvas_config_set_canvas_mode;
  decltype(&chafa_canvas_config_set_symbol_map) canvas_config_set_symbol_map;
  decltype(&chafa_canvas_config_set_work_factor) canvas_config_set_work_factor;
  decltype(&chafa_canvas_config_set_pixel_mode) canvas_config_set_pixel_mode;
  decltype(&chafa_canvas_config_set_cell_geometry) canvas_config_set_cell_geometry;
  decltype(&chafa_canvas_config_set_dither_mode) canvas_config_set_dither_mode;
  decltype(&chafa_canvas_config_unref) canvas_config_unref;
  decltype(&chafa_canvas_new) canvas_new;
  decltype(&chafa_canvas_unref) canvas_unref;
  decltype(&chafa_canvas_draw_all_pixels) canvas_draw_all_pixels;
  decltype(&chafa_canvas_print) canvas_print;
  decltype(&g_string_free) string_free;  // glib's, loaded with libchafa
};

// The library, loaded by the first call and kept to the process's end; null
// when it cannot be loaded, with the reason in `error`.
const ChafaLibrary* LoadChafa(std::string& error);

}  // namespace quarn_app
