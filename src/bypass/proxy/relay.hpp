#pragma once
// The relay of a connection after its first flight, and the connection's end.
#include <memory>

#include "base/loop/socket.hpp"
#include "bypass/proxy/capacity.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/placement.hpp"
#include "bypass/proxy/run.hpp"

namespace halvane::proxy {

// Makes the relay of `loop` ahead of its first connection, with the loop's
// other parts; relay() makes it itself otherwise.
void prepare_relay(EventLoop& loop);

// Relays both directions until both ended or one failed, then ends the
// connection. Runs on its own, on the sockets' loop (one thread); the
// connection counts as relayed in its loop's load while it does.
// `answer`: what the upstream has sent already, passed on to the client first.
// `slot`: its place under the connection cap, given up when it ends.
void relay(Socket client, Socket upstream, std::shared_ptr<const Run> run, Held answer, LoadTicket load,
           ConnectionSlot slot);

}  // namespace halvane::proxy
