#include "plugin/plugin_state.h"

namespace quarn::plugin {

void HandleLine(pc::Cpu&, pc::FarPtr) {}

}  // namespace quarn::plugin
