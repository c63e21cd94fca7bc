/*
 * The default init ignores its arguments and only marks the module initialised.
 */
#include "ot/Module.h"

namespace ot {

void Module::init(StringTable&, ConfigNode*) { initialized_ = 1; }

}  // namespace ot
