#!/usr/bin/python3
"""What a covered program does on the network, one probe per call; prints one result line.

  tcp HOST PORT BYTES       connect, send BYTES while reading the echo back: "echoed N"
  connect HOST PORT         "refused SECONDS", "connected" or "timeout"
  dns-udp SERVER NAME TYPE  query over UDP port 53: "rcode R answers A,B"
  dns-tcp SERVER NAME TYPE  the same over TCP
  udp HOST PORT             one datagram on a connected socket: "echo TEXT", "refused" or "timeout"
"""
import socket
import struct
import sys
import threading
import time


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def tcp(host, port, size):
    s = socket.create_connection((host, int(port)), timeout=20)
    data = bytes(i % 251 for i in range(int(size)))
    threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)), daemon=True).start()
    got = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    print("echoed", len(got) if bytes(got) == data else "wrong:%d" % len(got))


def connect(host, port):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.settimeout(10)
    start = time.monotonic()
    try:
        s.connect((host, int(port)))
        print("connected")
    except ConnectionRefusedError:
        print("refused %.3f" % (time.monotonic() - start))
    except socket.timeout:
        print("timeout")


def query(name, qtype):
    types = {"A": 1, "AAAA": 28, "MX": 15}
    q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", types[qtype], 1)


def parse(reply):
    ident, flags, qd, an = struct.unpack(">HHHH", reply[:8])
    at = 12
    while reply[at]:
        at += reply[at] + 1
    at += 5
    answers = []
    for _ in range(an):
        at += 2  # a pointer to the question's name
        rtype, _, _, length = struct.unpack(">HHIH", reply[at:at + 10])
        at += 10
        rdata = reply[at:at + length]
        at += length
        answers.append(socket.inet_ntop(socket.AF_INET, rdata) if rtype == 1 else "type%d" % rtype)
    print("rcode %d id %x answers %s" % (flags & 15, ident, ",".join(answers) or "-"))


def dns_udp(server, name, qtype):
    s = socket.socket(family(server), socket.SOCK_DGRAM)
    s.settimeout(10)
    s.sendto(query(name, qtype), (server, 53))
    parse(s.recv(4096))


def dns_tcp(server, name, qtype):
    s = socket.create_connection((server, 53), timeout=10)
    q = query(name, qtype)
    s.sendall(struct.pack(">H", len(q)) + q)
    head = s.recv(2, socket.MSG_WAITALL)
    parse(s.recv(struct.unpack(">H", head)[0], socket.MSG_WAITALL))


def udp(host, port):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.settimeout(10)
    s.connect((host, int(port)))
    try:
        s.send(b"ping over udp")
        print("echo", s.recv(4096).decode())
    except ConnectionRefusedError:
        print("refused")
    except socket.timeout:
        print("timeout")


probes = {"tcp": tcp, "connect": connect, "dns-udp": dns_udp, "dns-tcp": dns_tcp, "udp": udp}
probes[sys.argv[1]](*sys.argv[2:])
