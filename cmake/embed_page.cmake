# SPDX-License-Identifier: GPL-3.0-or-later
# Writes OUTPUT, a C++ file defining quarn_app::PageFiles() with the contents of
# the page's files in PAGE_DIR. Run with cmake -P at build time.
set(paths / /page.css /page.js)
set(names index.html page.css page.js)
set(types text/html text/css text/javascript)
set(body "")
set(entries "")
set(index 0)
foreach(path name type IN ZIP_LISTS paths names types)
  file(READ "${PAGE_DIR}/${name}" content)
  string(FIND "${content}" ")quarnpage\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string's closing delimiter")
  endif()
  string(APPEND body "constexpr char kFile${index}[] = R\"quarnpage(${content})quarnpage\";\n")
  string(APPEND entries "    {\"${path}\", {kFile${index}, sizeof kFile${index} - 1}, \"${type}; charset=utf-8\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from apps/station/page/ by cmake/embed_page.cmake.\n"
  "#include \"apps/station/station_page_files.h\"\n\nnamespace quarn_app {\nnamespace {\n${body}"
  "const PageFile kPageFiles[] = {\n${entries}};\n}  // namespace\n\n"
  "std::span<const PageFile> PageFiles() { return kPageFiles; }\n\n}  // namespace quarn_app\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
