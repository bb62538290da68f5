// Entry point of the zel hardware server.
#include "zel_main.h"

int main(int argc, char** argv) { return zel_main(argc, argv); }
