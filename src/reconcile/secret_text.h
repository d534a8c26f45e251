// Values in the ".env" form that both Compose readers take back exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::reconcile {

// One value as a ".env" line carries it, read back exactly by both readers a device may
// have: Compose v2's and the python-dotenv of the standalone docker-compose 1.29. A value
// both read as it is stays unquoted, as it always was. One without "$" is double-quoted
// with \\ \" \n \r; one with "$" single-quoted with \' (neither reader expands "$" there,
// but python-dotenv does expand "${NAME}"); one that neither quoting carries to both is
// double-quoted with "$$" for "$", which Compose v2 reads exactly.
std::string env_value(std::string_view v);

}  // namespace ravo::reconcile
