// zel_main: the start-up sequence of the hardware server.
#include "zel_main.h"

#include <cstdio>

int zel_main(int /*argc*/, char** /*argv*/) {
    std::printf("zel -- start-up sequence not built yet\n");
    return 1;
}
