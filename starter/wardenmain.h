#pragma once
// The process entry of the starter program: one Starter made from the command
// line runs on the main thread until it stops; termination requests become its
// Quit. The process then ends at once with the starter's exit status, without
// waiting for connection threads still open.

int WardenMain(int argc, char** argv);
