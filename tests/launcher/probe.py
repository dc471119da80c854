# Run inside `halvane run` by the launcher tests: looks at the namespace from
# the program's side and prints what it finds, one "name: value" a line.
import os
import socket
import sys


def network(host_port):
    print("uid:", os.getuid(), os.getgid())
    with open("/proc/self/status") as f:
        caps = [l.split()[1] for l in f if l.startswith("CapEff")]
    print("capabilities:", caps[0])
    print("links:", ",".join(sorted(name for _, name in socket.if_nameindex())))
    with open("/etc/resolv.conf") as f:
        print("nameservers:", ",".join(l.split()[1] for l in f if l.startswith("nameserver")))
    # The program's own loopback: a listener here is reached, the host's is not.
    own = socket.socket()
    own.bind(("127.0.0.1", 0))
    own.listen()
    c = socket.create_connection(own.getsockname(), timeout=5)
    print("own loopback:", "reached" if own.accept() else "no")
    c.close()
    try:
        socket.create_connection(("127.0.0.1", int(host_port)), timeout=5)
        print("host loopback: reached")
    except OSError as e:
        print("host loopback:", e.strerror)
    # Beyond loopback everything goes into the TUN device, v4 and v6.
    for family, address in ((socket.AF_INET, "203.0.113.7"), (socket.AF_INET6, "2001:db8::7")):
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.sendto(b"probe", (address, 4242))
    print("sent: yes", flush=True)


def socks(engine_port, target_port, payload):
    # SOCKS5 to the engine's own address, as a program that follows the desktop proxy does.
    try:
        c = socket.create_connection(("127.0.0.1", int(engine_port)), timeout=10)
        c.sendall(b"\x05\x01\x00")
        greeting = c.recv(2)
        if greeting != b"\x05\x00":
            raise OSError(0, "closed" if greeting == b"" else "no greeting")
        c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + int(target_port).to_bytes(2, "big"))
        reply = c.recv(10)
        if len(reply) < 2 or reply[1] != 0:
            raise OSError(0, "refused")
        c.sendall(payload.encode())
        print("answer:", c.recv(100).decode(), flush=True)
    except ConnectionResetError:
        print("failed: closed", flush=True)
    except OSError as e:
        print("failed:", e.strerror or type(e).__name__, flush=True)


if __name__ == "__main__":
    {"network": network, "socks": socks}[sys.argv[1]](*sys.argv[2:])
