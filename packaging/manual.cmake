# SPDX-License-Identifier: GPL-3.0-or-later
# The manual page as installed: the project's version in its header, then
# compressed as Debian wants it (no name or time in the gzip header).
# cmake -DSOURCE=docs/quarn.1 -DOUTPUT=quarn.1 -DVERSION=X.Y.Z -P manual.cmake
file(READ ${SOURCE} text)
string(REGEX REPLACE "(\n|^)(\\.TH [^\n\"]*\"[^\"]*\" )\"quarn[^\"]*\"" "\\1\\2\"quarn ${VERSION}\""
       text "${text}")
if(NOT text MATCHES "\\.TH [^\n]*\"quarn ${VERSION}\"")
  message(FATAL_ERROR "${SOURCE}: no .TH line with \"quarn ...\" as its fourth field")
endif()
file(WRITE ${OUTPUT} "${text}")
execute_process(COMMAND gzip -9nf ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed")
endif()
