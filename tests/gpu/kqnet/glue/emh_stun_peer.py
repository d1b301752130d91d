#!/usr/bin/env python3
"""A STUN responder and relay stand-in on UDP for the P2P port's tests.

Usage: emh_stun_peer.py [address [port]]: it listens on 127.0.0.1 and a free port unless told
otherwise. Prints "PORT <n> <other>" (its STUN port and a second socket's port), then reads commands on
standard input, one per line, answering each with one line:
  mode <mapped|xor|both|wrongtxid|otherport|moved|silent>   how Binding requests are answered
                        (moved: the sender's address with port 47001, as after a NAT remapping)
  late <ms>             answers wait this long (0: at once)
  stray <n>             each answer is followed at once by n answers to other transactions, without
                        a relay offer
  relay <on|off>        whether requests with the relay attribute get an offer
  assign <port> <relay> a client sending from port <port> is offered relay port <relay> when it
                        gets its token (otherwise relay ports count from 40000 in order of arrival)
  send <port> <hex>     sends bytes from the STUN socket to 127.0.0.1:<port>
  other <port> <hex>    sends bytes from the second socket
  log                   JSON list of every datagram received: [source port, hex]
  relayed               JSON list of the 'R' frames received: [source port, hex]
  pcap <path>           writes the requests and answers seen as a pcap file (raw IPv4)
  reset                 forgets the logs
Relay: a request with the 0x8100 attribute ("kqr1", token) gets the 0x8101 offer: a token of
its own per client and a relay port; an 'R' frame (0xFB 'R', token, port, datagram) from one
client goes to the client holding that relay port as 0xFB 'r', the sender's relay port, datagram.
"""
import json
import os
import select
import socket
import struct
import sys
import threading
import time

COOKIE = 0x2112A442
FAKE_XOR = ("10.9.8.7", 4321)
MOVED_PORT = 47001


def attr(kind, value):
    pad = (-len(value)) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def mapped(kind, addr, port):
    raw = socket.inet_aton(addr)
    if kind == 0x0020:
        port ^= COOKIE >> 16
        raw = struct.pack("!I", struct.unpack("!I", raw)[0] ^ COOKIE)
    return attr(kind, struct.pack("!BBH", 0, 1, port) + raw)


class Peer:
    def __init__(self, address, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        self.mode = "mapped"
        self.late_ms = 0
        self.stray = 0
        self.relay = False
        self.log = []
        self.relayed = []
        self.seen = []  # (src, dst, bytes) for the pcap
        self.tokens = {}  # token -> (relay port, client endpoint)
        self.assigned = {}  # client port -> relay port
        self.lock = threading.Lock()

    def answer(self, data, src):
        txid = data[4:20]
        if self.mode == "wrongtxid":
            txid = txid[:-1] + bytes([txid[-1] ^ 0xFF])
        attrs = b""
        if self.mode in ("mapped", "both", "otherport", "wrongtxid"):
            attrs += mapped(0x0001, src[0], src[1])
        if self.mode == "xor":
            attrs += mapped(0x0020, src[0], src[1])
        if self.mode == "both":
            attrs += mapped(0x0020, *FAKE_XOR)
        if self.mode == "moved":
            attrs += mapped(0x0001, src[0], MOVED_PORT)
        if self.relay:
            request = data[20:20 + struct.unpack("!H", data[2:4])[0]]
            if len(request) >= 16 and request[0:2] == b"\x81\x00" and request[4:8] == b"kqr1":
                token = request[8:16]
                if token not in self.tokens:
                    token = os.urandom(8)
                    self.tokens[token] = (self.assigned.get(src[1], 40000 + len(self.tokens)), src)
                relay_port, _ = self.tokens[token]
                self.tokens[token] = (relay_port, src)
                offer = b"kqr1" + token + struct.pack("!H", relay_port) + socket.inet_aton(src[0]) + \
                    struct.pack("!H", src[1])
                attrs += attr(0x8101, offer)
        reply = struct.pack("!HH", 0x0101, len(attrs)) + txid + attrs
        sender = self.other if self.mode == "otherport" else self.sock

        def send():
            # Noted before it is sent: the client may ask for the pcap as soon as the answer arrives.
            with self.lock:
                self.seen.append((sender.getsockname(), src, reply))
            sender.sendto(reply, src)
            for i in range(self.stray):
                other = txid[:-1] + bytes([txid[-1] ^ (i + 1)])
                stray_attrs = mapped(0x0001, src[0], src[1])
                sender.sendto(struct.pack("!HH", 0x0101, len(stray_attrs)) + other + stray_attrs, src)

        if self.mode == "silent":
            return
        if self.late_ms > 0:
            threading.Timer(self.late_ms / 1000.0, send).start()
        else:
            send()

    def forward(self, data, src):
        token, port = data[2:10], struct.unpack("!H", data[10:12])[0]
        if token not in self.tokens:
            return
        sender_port = self.tokens[token][0]
        for relay_port, client in self.tokens.values():
            if relay_port == port:
                self.sock.sendto(b"\xfbr" + struct.pack("!H", sender_port) + data[12:], client)

    def serve(self):
        while True:
            data, src = self.sock.recvfrom(4096)
            with self.lock:
                self.log.append([src[1], data.hex()])
            if len(data) >= 20 and data[0:2] == b"\x00\x01":
                with self.lock:
                    self.seen.append((src, self.sock.getsockname(), data))
                self.answer(data, src)
            elif len(data) >= 12 and data[0:2] == b"\xfbR":
                with self.lock:
                    self.relayed.append([src[1], data.hex()])
                self.forward(data, src)


def ip_udp(src, dst, payload):
    udp = struct.pack("!HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
    total = 20 + len(udp)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 17, 0,
                       socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    words = struct.unpack("!10H", head)
    s = sum(words)
    while s > 0xFFFF:
        s = (s & 0xFFFF) + (s >> 16)
    head = head[:10] + struct.pack("!H", ~s & 0xFFFF) + head[12:]
    return head + udp


def write_pcap(path, seen):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        now = int(time.time())
        for i, (src, dst, data) in enumerate(seen):
            packet = ip_udp(src, dst, data)
            f.write(struct.pack("<IIII", now, i, len(packet), len(packet)))
            f.write(packet)


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    peer = Peer(address, port)
    threading.Thread(target=peer.serve, daemon=True).start()
    print("PORT %d %d" % (peer.port, peer.other.getsockname()[1]), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        reply = "ok"
        if cmd == "mode":
            peer.mode = words[1]
        elif cmd == "late":
            peer.late_ms = int(words[1])
        elif cmd == "stray":
            peer.stray = int(words[1])
        elif cmd == "relay":
            peer.relay = words[1] == "on"
        elif cmd == "assign":
            peer.assigned[int(words[1])] = int(words[2])
        elif cmd == "send":
            peer.sock.sendto(bytes.fromhex(words[2]), ("127.0.0.1", int(words[1])))
        elif cmd == "other":
            peer.other.sendto(bytes.fromhex(words[2]), ("127.0.0.1", int(words[1])))
        elif cmd == "log":
            with peer.lock:
                reply = json.dumps(peer.log)
        elif cmd == "relayed":
            with peer.lock:
                reply = json.dumps(peer.relayed)
        elif cmd == "pcap":
            with peer.lock:
                write_pcap(words[1], list(peer.seen))
        elif cmd == "reset":
            with peer.lock:
                peer.log.clear()
                peer.relayed.clear()
                peer.seen.clear()
        else:
            reply = "unknown " + cmd
        print(reply, flush=True)


if __name__ == "__main__":
    main()
