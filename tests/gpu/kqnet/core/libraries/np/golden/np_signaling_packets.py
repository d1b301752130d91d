#!/usr/bin/env python3
"""Writes np_signaling_packets.txt: one line per signaling packet, its case name and its bytes in hex.

Independent of the C++ encoder: the layouts are written here with struct, counters little-endian,
addresses and ports as socket.inet_aton and '!H' give them (network byte order).
Run: python3 np_signaling_packets.py > np_signaling_packets.txt
"""
import socket
import struct

MAGIC = b"PELO"
ID16 = b"abcdefghijklmnop"  # 16 characters: no NUL in the field
PEER = b"peer_1"


def oid(text):
    return text.ljust(16, b"\0")


def addr(text):
    return socket.inet_aton(text)


def port(value):
    return struct.pack("!H", value)


def handshake(kind, mapped, nonce):
    return struct.pack("<4sBB16s16sII4s2sHQ", MAGIC, 7, kind, oid(ID16), oid(PEER), 0x1234, 0,
                       mapped, b"\0\0", 0, nonce)


def control(kind, mapped, reason):
    return struct.pack("<4sBB16s16sI4s2sH", MAGIC, 16, kind, oid(PEER), oid(ID16), 0x7FFF, mapped,
                       b"\0\0", reason)


def echo(kind, conn, ts):
    return struct.pack("<4sBIQ", MAGIC, kind, conn, ts)


CASES = [
    ("handshake_offer", handshake(1, b"\0\0\0\0", 0)),
    ("handshake_accept", handshake(2, addr("203.0.113.7"), 0)),
    ("handshake_check", handshake(3, addr("203.0.113.7"), 0x0102030405060708)),
    ("handshake_check_ack", handshake(4, b"\0\0\0\0", 0x0102030405060708)),
    ("control_activation_request", control(1, b"\0\0\0\0", 0)),
    ("control_activation_ack", control(2, addr("198.51.100.9"), 0)),
    ("control_close", control(3, addr("198.51.100.9"), 1)),
    ("control_established", control(4, b"\0\0\0\0", 0)),
    ("echo_ping", echo(5, 0x00001234, 0x1122334455667788)),
    ("echo_pong", echo(6, 0x00001234, 0x1122334455667788)),
    ("stun_ping", struct.pack("<B16s4s", 1, oid(ID16), addr("192.168.1.20"))),
    ("stun_echo", struct.pack("<4s2s", addr("198.51.100.9"), port(3658))),
]

for name, data in CASES:
    print(name, data.hex())
