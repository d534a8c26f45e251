#include "agent/version.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
        std::printf("%s\n", ravo::agent::version());
        return 0;
    }
    return 0;
}
