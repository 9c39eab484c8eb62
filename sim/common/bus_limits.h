// The agent's limits on what clients may hold of it; the agent keeps them and
// its tests check them.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace kavosim {

// Bytes of message data waiting for one module, and for all modules: a module
// that never pumps must not grow the agent without bound. 8 MB holds a few
// thousand change notices or eight 1 MB posts; 128 MB keeps the whole queue far
// below what a 32-bit process can commit.
constexpr size_t kMaxQueuedBytesPerModule = 8u << 20;
constexpr size_t kMaxQueuedBytesAll = 128u << 20;
// Connections served at once. Each has a thread with a 256 KB stack, so 512
// threads reserve 128 MB of the address space.
// A product client takes two connections (its module and its pump), so this
// serves 256 of them. The one over the limit is told kStatusTooManyConnections.
constexpr size_t kMaxConnections = 512;
// A frame that has begun must be in within this time: a client that sends half
// a frame and stalls holds a thread and its buffer no longer than this.
constexpr DWORD kFrameReadTimeoutMs = 10000;
// Frames above 1 MB reserve their length from a budget shared by all
// connections, so that many large frames at once cannot exhaust the process.
constexpr uint32_t kBigFrameBytes = 1u << 20;
constexpr size_t kMaxBigFrameBytesAll = 256u << 20;

}  // namespace kavosim
