/*
 * Hands out and takes back fixed-size buffers through a cache per thread, so without locks.
 */
#include "bypass/proxy/io.hpp"

namespace halvane::proxy {
namespace {

thread_local BufferCache<buffer_size> small_buffers;

}  // namespace

void BufferRecycler::operator()(std::uint8_t* p) const noexcept { small_buffers.give(p); }

Buffer take_buffer() { return Buffer(small_buffers.take()); }

}  // namespace halvane::proxy
