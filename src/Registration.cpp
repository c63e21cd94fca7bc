#include "Registration.h"

#include "EndoScoutModule.h"

int registerModules(ot::Context& context) {
    auto* endoScout = new ot::EndoScoutModule;
    context.addFactory(*endoScout);
    context.addModule("EndoScoutConfig", *endoScout);
    return 0;
}

int registerNodeFactories(ot::Context&) { return 0; }
