// The environment of a system "tar" that writes or reads an xz archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace util {

// xz's own options for every core, handed to tar's xz through XZ_OPT when it
// reads: a multi-block file is decoded in parallel, at a few MiB a thread.
// Options the caller's XZ_OPT already holds follow ours, so they win.
inline constexpr const char* kParallelXzOptions = "-T0 --block-size=8MiB";

// The process's environment with XZ_OPT set as above.
std::vector<std::string> ParallelXzEnviron();

// How xz compresses: its worker threads and the size of the blocks it cuts
// the input into, each block compressed alone by one thread.
struct XzPlan {
  int threads = 1;
  uint64_t block_bytes = 0;
};

// The plan for a machine of `cores` processors and `memory_bytes` of
// physical memory. Preset 6's encoder takes some 118 MiB a thread (its 8 MiB
// dictionary's match finder and the block's buffers), so xz on every core
// would take memory that grows with the machine. The threads are as many as
// fit a budget of a quarter of the memory, at most 400 MiB, and neither more
// than the cores nor fewer than one. The blocks stay 8 MiB, the dictionary
// size: a smaller block compresses worse, and the block size, unlike the
// number of threads, decides the bytes written.
XzPlan PlanXzCompression(int cores, uint64_t memory_bytes);

// XZ_OPT's text for a plan ("-T3 --block-size=8MiB").
std::string XzCompressOptions(const XzPlan& plan);

// The process's environment with XZ_OPT set for compressing on this machine
// (the processors it may run on, its physical memory); the caller's XZ_OPT
// follows ours.
std::vector<std::string> XzCompressEnviron();

}  // namespace util
