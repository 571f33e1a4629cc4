// quarn-send: `quarn send`, the one command that links the image library.
#include <unistd.h>

#include <iostream>

#include "apps/cli/tool_main.h"
#include "apps/send/send_command.h"

namespace {

int RunSendLine(const quarn_app::CommandLine& line, quarn_app::Reporter&) {
  return quarn_app::RunSend(line.send, STDIN_FILENO, STDOUT_FILENO, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  return quarn_app::ToolMain(argc, argv,
                             quarn_app::HelperMain{quarn_app::kSendHelper, RunSendLine});
}
