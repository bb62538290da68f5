// zel_main: the start-up sequence of the hardware server.
#pragma once

// Runs the whole server: reads the configuration row, opens the local device
// database, starts the drivers and serves KORS for the rest of the process's life.
int zel_main(int argc, char** argv);
