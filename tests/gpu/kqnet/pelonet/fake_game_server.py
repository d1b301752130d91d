#!/usr/bin/env python3
"""A scripted game server for the client's login sequence, with its own framing (struct) and its own
message encoder (python3-protobuf over the same schema). It checks every frame the client sends byte
by byte, prints its port on the first line of standard output, and ends with status 0 when the
whole exchange matched, else 1 with the reason on standard error."""
import socket
import struct
import sys

sys.path.insert(0, sys.argv[1])
from pelonet import pelonet_pb2 as pb  # noqa: E402

SERIAL, TITLE, NPID, PASSWORD, VERSION = sys.argv[2:7]
HEADER = struct.Struct("<BHIQ")  # type, command, total size, packet id
REQUEST, REPLY, SERVER_INFO = 0, 1, 3


def fail(why):
    sys.stderr.write("fake server: " + why + "\n")
    sys.exit(1)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            fail("connection ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def frame(kind, command, packet_id, payload=b""):
    return HEADER.pack(kind, command, HEADER.size + len(payload), packet_id) + payload


def message_payload(message):
    body = message.SerializeToString()
    return struct.pack("<I", len(body)) + body


def expect(conn, what, expected):
    got = recv_exact(conn, len(expected))
    if got != expected:
        fail("%s: expected %s, got %s" % (what, expected.hex(), got.hex()))


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(20)
    conn, _ = listener.accept()
    conn.settimeout(20)
    conn.sendall(frame(SERVER_INFO, 0, 0, struct.pack("<I", 1)))

    login = pb.LoginRequest(npid=NPID, password=PASSWORD, title_id=SERIAL, title_name=TITLE)
    expect(conn, "Login", frame(REQUEST, 0, 1, message_payload(login)))
    reply = pb.LoginReply(avatar_url="https://avatars.test/py.png", user_id=4242,
                          friends=[pb.FriendEntry(npid="bob", online=True, presence=b"\x01\x02")],
                          blocked=["mallory"])
    conn.sendall(frame(REPLY, 0, 1, b"\x00" + message_payload(reply)))

    expect(conn, "GetToken", frame(REQUEST, 39, 2))
    token = pb.GetTokenReply(token="PY-BEARER-TOKEN", user_id=4242, npid=NPID)
    conn.sendall(frame(REPLY, 39, 2, b"\x00" + message_payload(token)))

    expect(conn, "GetServerFeatures", frame(REQUEST, 12, 3))
    features = pb.ServerFeaturesReply(matching2_enabled=True, trophies_enabled=True)
    conn.sendall(frame(REPLY, 12, 3, b"\x00" + message_payload(features)))

    expect(conn, "SetClientVersion", frame(REQUEST, 13, 4, message_payload(pb.SetClientVersionRequest(version=VERSION))))

    # The owner's first request after the login: a trophy unlock in the communication-id form.
    unlock = pb.UnlockTrophyRequest(trophyid=12, timestamp=1700000000)
    expect(conn, "UnlockTrophy", frame(REQUEST, 301, 5, b"NPWR00001_00" + message_payload(unlock)))
    conn.sendall(frame(REPLY, 301, 5, b"\x00"))

    conn.settimeout(20)
    if conn.recv(1) != b"":
        fail("unexpected bytes after the last request")
    conn.close()


if __name__ == "__main__":
    main()
