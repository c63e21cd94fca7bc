/*
 * Creates the NDI and EndoScout modules and adds each to the context as a node factory and as its
 * configuration element's module.
 */
#include "Registration.h"

#include "EndoScoutModule.h"
#include "NDIModule.h"

int registerModules(ot::Context& context) {
    auto* ndi = new ot::NDIModule;
    context.addFactory(*ndi);
    context.addModule("NDIConfig", *ndi);
    auto* endoScout = new ot::EndoScoutModule;
    context.addFactory(*endoScout);
    context.addModule("EndoScoutConfig", *endoScout);
    return 0;
}

int registerNodeFactories(ot::Context&) { return 0; }
