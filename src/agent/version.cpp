/*
 * Hands out the RAVO_VERSION macro, which the build must define.
 */
#include "agent/version.h"

namespace ravo::agent {

const char* version() { return RAVO_VERSION; }

}  // namespace ravo::agent
