#pragma once

#include "ot/Context.h"

// Creates the device modules (kept for the whole run, never destroyed), adds
// each as a node factory and as the module of its configuration element, and
// registers the image attribute type. Always returns 0.
int registerModules(ot::Context& context);

// Adds the system's own node factories. Always returns 0.
int registerNodeFactories(ot::Context& context);
