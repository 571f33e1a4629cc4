// SPDX-License-Identifier: GPL-3.0-or-later
// The page's own files, built into the tool so that the station needs nothing
// installed beside it and serves nothing but these and the pictures.
#pragma once

#include <span>
#include <string_view>

namespace quarn_app {

struct PageFile {
  const char* path;  // as requested, "/" for the page itself
  std::string_view content;
  const char* content_type;
};

std::span<const PageFile> PageFiles();

}  // namespace quarn_app
