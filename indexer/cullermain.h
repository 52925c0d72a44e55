#pragma once
// The process entry of the indexer program: the indexer thread runs
// Indexer::Run while the main thread only waits for SIGTERM (taken with
// sigwait, never in a handler) and for the indexer thread's end.

int CullerMain(int argc, char** argv);
