#pragma once
// The process entry of the indexer program: the indexer thread runs
// Indexer::Run while the main thread only waits for requests to end
// (endrequests.h) and for the indexer thread's end.

int CullerMain(int argc, char** argv);
