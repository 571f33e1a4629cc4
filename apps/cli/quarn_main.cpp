// SPDX-License-Identifier: GPL-3.0-or-later
// quarn: receive picture transfers through QUARN on the model PC, or make them.
#include "apps/cli/tool_main.h"

int main(int argc, char** argv) { return quarn_app::ToolMain(argc, argv); }
