#!/usr/bin/env python3
"""Decodes matchmaking request bodies with python3-protobuf, printed as np_matching2_requests.txt is.

Input lines: case name, message type and the request body in hex (u32 little-endian length, then
the message), separated by tabs. Output per case: "# <case>", then the message in text format.
The body's length word must match the bytes that follow it.
Run: np_matching2_requests.py <folder holding the generated pelonet package> < bodies
"""
import struct
import sys

sys.path.insert(0, sys.argv[1])
from google.protobuf import text_format  # noqa: E402
from pelonet import pelonet_pb2 as pb  # noqa: E402

for line in sys.stdin:
    name, kind, hexbody = line.rstrip("\n").split("\t")
    body = bytes.fromhex(hexbody)
    (size,) = struct.unpack_from("<I", body)
    if size != len(body) - 4:
        sys.exit(f"{name}: length word {size}, {len(body) - 4} bytes follow")
    message = getattr(pb, kind)()
    message.ParseFromString(body[4:])
    sys.stdout.write(f"# {name}\n{text_format.MessageToString(message)}")
