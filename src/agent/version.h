#pragma once

namespace ravo::agent {

// The version text fixed when the executable was built.
const char* version();

}  // namespace ravo::agent
