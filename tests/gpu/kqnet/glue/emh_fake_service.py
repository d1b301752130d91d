#!/usr/bin/env python3
"""A fake session service for the session back end's tests: HTTPS on 127.0.0.1 with HTTP/1.1
keep-alive, one thread per connection. It records each request and counts connections.

Usage: emh_fake_service.py CERT KEY [HOST]; HOST is 127.0.0.1 unless given; CERT "-" serves plain
HTTP. Prints "PORT <n>" once listening, then answers commands on
standard input, one per line, each with one line on standard output:
  log             -> {"connections": n, "requests": [{"method", "path", "body", "headers"}...]}
  reset           -> ok (forgets requests and connections; every held poll answers at once without
                     an event, so a poll whose client has gone takes none of the next case's)
  drop_reused N   -> ok (the next N requests that arrive on an already used connection are read
                     and then the connection is closed without a reply)
  script PATH STATUS DELAY_MS BODY
                  -> ok (the next request to PATH waits DELAY_MS, then answers STATUS with BODY;
                     BODY "-" is empty, "CUT" closes the connection 10 bytes into a 100-byte body,
                     "TRICKLE" sends a 400-byte JSON reply one byte every 200 ms, "HEADFLOOD" sends
                     header lines without end, up to 300 MB, "NEST K TEXT" answers TEXT with its
                     first "@" replaced by K nested empty arrays)
  event JSON      -> ok (queues an event object: a held poll answers it with "HasEvent" 1)
  rawevent BODY   -> ok (queues a reply body that a held poll answers as it stands; "NEST K TEXT"
                     as in script)
  waitmax N|none  -> ok ("WaitMaxMs" of the poll replies without an event; none: absent)
  nextcursor N|same -> ok ("NextCursor" of the poll replies without an event; same: the request's)
  canon JSON      -> the object as json.dumps(sort_keys=True, separators=(',',':'),
                     ensure_ascii=False) writes it
  b64 HEX         -> base64.b64encode of the bytes
  player ID ADDR PORT -> ok ("/np/signaling/resolve" of online id ID answers that address and port)
  rooms on|off    -> ok (the room service below answers the matchmaking paths; reset turns it off)
  close ROOM REASON -> ok (the room ends: each member's poll gets "room_closed")
  drop ROOM MEMBER  -> ok (the member is gone from the room without any event)
  stall ID MS     -> ok (the polls of online id ID are answered 503 for the next MS ms, a poll of it
                     held at the time at once)
  flood ROOM N SIZE ID -> ok (queues N pairs of "room_member_joined" and "room_member_left" events of
                     member 2 of ROOM, each with an online id of SIZE bytes, for online id ID)
  seen VIEWER MEMBER ADDR PORT -> ok (the member objects of online id MEMBER that online id VIEWER
                     is given, in its join reply and its events, carry ADDR and PORT as "Addr" and
                     "Port" and no LAN or mapped endpoint: VIEWER reaches MEMBER there, as through
                     a NAT or a relay)
It exits when standard input closes.

The room service keeps rooms with their members and endpoints: "/mp/matching2/create_room" opens a
room (ids from 1001, the creator is member 1 and owner), "join_room" adds the lowest free member id
and answers the members so far, "leave_room" and "kick_member" (the owner's only) remove one,
"heartbeat" answers "InRoom". Each change queues events for the other members' long polls, by
their online ids: "room_member_joined", "room_member_left" (Reason "leave_room" or "kicked"),
"room_member_kicked" (with the kick's OptData) for the member kicked, and "room_closed" (Reason
"host_left") when the owner leaves.

"/np/events/poll" is a real long poll unless scripted: the request is held until an event is queued
or its "WaitMs" (absent: 0) passes.

Paths under /r/ misbehave on purpose: null, 204, 302, 401m (with a Message), 401, 500, text (not
JSON), hold (answers after 2 s), flood (a 64 MiB body), cut (closes 10 bytes into a 100-byte body).
Any other path answers 200 with a small JSON object.
"""
import base64
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
queued = threading.Condition(lock)
state = {"connections": 0, "requests": [], "drop_reused": 0, "scripts": {}, "events": [], "waitmax": None,
         "nextcursor": None, "players": {}, "rooms_on": False, "rooms": {}, "next_room": 1001,
         "inbox": {}, "seen": {}, "stalls": {}, "generation": 0}


def expand(text):
    """A body as written, or "NEST K TEXT" with K nested empty arrays in place of TEXT's first "@"."""
    if not text.startswith("NEST "):
        return text
    _, depth, template = text.split(" ", 2)
    return template.replace("@", "[" * int(depth) + "]" * int(depth), 1)


def member_object(body, member_id):
    return {"MemberId": member_id, "OnlineId": body.get("OnlineId", ""), "Addr": body.get("PublicAddr", ""),
            "Port": body.get("PublicPort", 0), "LocalAddr": body.get("LocalAddr", ""),
            "LocalPort": body.get("LocalPort", 0), "MappedAddr": body.get("MappedAddr", ""),
            "MappedPort": body.get("MappedPort", 0)}


def as_seen(viewer, member):
    """`member` (a member object or a member event) as online id `viewer` is told it. Caller holds
    the lock."""
    where = state["seen"].get((viewer, member.get("OnlineId")))
    if where is None:
        return dict(member)
    return dict(member, Addr=where[0], Port=where[1], LocalAddr="", LocalPort=0, MappedAddr="", MappedPort=0)


def tell(room, event, skip=None):
    """Queues `event` for every member of `room` but `skip`. Caller holds the lock."""
    for member_id, member in room["members"].items():
        if member_id != skip:
            state["inbox"].setdefault(member["OnlineId"], []).append(as_seen(member["OnlineId"], event))
    queued.notify_all()


def stalled_locked(online_id):
    return time.monotonic() < state["stalls"].get(online_id, 0)


def room_of(session_id):
    for room_id, room in state["rooms"].items():
        if room["session"] == session_id:
            return room_id, room
    return None, None


def room_call(path, body):
    """The room service's answer to a matchmaking path, or None for a path it does not serve.
    Caller holds the lock."""
    if path == "/mp/matching2/create_room":
        room_id = state["next_room"]
        state["next_room"] += 1
        room = {"session": "room-%d" % room_id, "max": int(body.get("MaxMembers", 5)), "owner": 1,
                "members": {1: member_object(body, 1)}}
        state["rooms"][room_id] = room
        return {"ResKind": 0, "RoomId": room_id, "SessionId": room["session"], "MemberId": 1,
                "MaxMembers": room["max"]}
    if path == "/mp/matching2/join_room":
        room_id = int(body.get("RoomId", 0))
        room = state["rooms"].get(room_id)
        if room is None:
            return {"ResKind": 1, "Message": "no such room"}
        if len(room["members"]) >= room["max"]:
            return {"ResKind": 2, "Message": "room full"}
        member_id = next(i for i in range(1, 65) if i not in room["members"])
        member = member_object(body, member_id)
        tell(room, dict(member, Name="room_member_joined", RoomId=room_id))
        room["members"][member_id] = member
        return {"ResKind": 0, "SessionId": room["session"], "MemberId": member_id, "OwnerMemberId": room["owner"],
                "MaxMembers": room["max"],
                "Members": [as_seen(member["OnlineId"], m) for m in room["members"].values()]}
    if path == "/mp/matching2/leave_room":
        room_id, room = room_of(body.get("SessionId"))
        member_id = int(body.get("MemberId", 0))
        if room is None or member_id not in room["members"]:
            return {"ResKind": 1, "Message": "not in the room"}
        del room["members"][member_id]
        if member_id == room["owner"]:
            tell(room, {"Name": "room_closed", "RoomId": room_id, "Reason": "host_left"})
            del state["rooms"][room_id]
        else:
            tell(room, {"Name": "room_member_left", "RoomId": room_id, "MemberId": member_id,
                        "Reason": "leave_room"})
        return {"ResKind": 0}
    if path == "/mp/matching2/kick_member":
        room_id, room = room_of(body.get("SessionId"))
        member_id = int(body.get("MemberId", 0))
        if room is None or int(body.get("KickerMemberId", 0)) != room["owner"] or member_id not in room["members"]:
            return 403
        kicked = room["members"].pop(member_id)
        state["inbox"].setdefault(kicked["OnlineId"], []).append(
            {"Name": "room_member_kicked", "RoomId": room_id, "MemberId": member_id,
             "OptData": body.get("OptData", "")})
        tell(room, {"Name": "room_member_left", "RoomId": room_id, "MemberId": member_id, "Reason": "kicked"})
        return {"ResKind": 0}
    if path == "/mp/matching2/heartbeat":
        room_id, room = room_of(body.get("SessionId"))
        return {"InRoom": 1 if room is not None and int(body.get("MemberId", 0)) in room["members"] else 0}
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    timeout = 10

    def setup(self):
        super().setup()
        self.served = 0
        with lock:
            state["connections"] += 1

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        reused = self.served > 0
        self.served += 1
        path = self.path
        with lock:
            state["requests"].append({
                "method": method,
                "path": path,
                "body": body.decode("utf-8", "replace"),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "t": time.monotonic(),
            })
            scripts = state["scripts"].get(path)
            script = scripts.pop(0) if scripts else None
            drop = reused and state["drop_reused"] > 0
            if drop:
                state["drop_reused"] -= 1
            answer = None
            if script is None and state["rooms_on"] and path.startswith("/mp/matching2/"):
                try:
                    request = json.loads(body or b"{}")
                except ValueError:
                    request = {}
                answer = room_call(path, request if isinstance(request, dict) else {})
        if drop:
            self.close_connection = True
            return
        if script is None and path == "/np/events/poll" and self.stalled(body):
            self.reply(503, b'{"Message":"stalled"}')
            return
        if script is not None:
            self.scripted(*script)
        elif answer == 403:
            self.reply(403, b'{"Message":"only the owner kicks"}')
        elif answer is not None:
            self.reply(200, json.dumps(answer).encode())
        elif path == "/np/events/poll":
            self.long_poll(body)
        elif path == "/np/signaling/resolve" and state["players"]:
            self.resolve(body)
        elif path == "/r/null":
            self.reply(200, b"null")
        elif path == "/r/204":
            self.send_response(204)
            self.end_headers()
        elif path == "/r/302":
            self.reply(302, b"", [("Location", "/np/events/poll")])
        elif path == "/r/401m":
            self.reply(401, json.dumps({"Message": "token expired\x1b[2J"}).encode())
        elif path == "/r/401":
            self.reply(401)
        elif path == "/r/500":
            self.reply(500, b'{"Message":"down"}')
        elif path == "/r/text":
            self.reply(200, b"<html>not json</html>")
        elif path == "/r/hold":
            time.sleep(2)
            self.reply(200, b"{}")
        elif path == "/r/flood":
            size = 64 << 20
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"[" * 65536
            try:
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/r/cut":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"cut":"')
            self.wfile.flush()
            self.close_connection = True
        else:
            self.reply(200, json.dumps({"ok": True, "path": path}).encode())

    def resolve(self, body):
        try:
            online_id = json.loads(body or b"{}").get("OnlineId", "")
        except ValueError:
            online_id = ""
        with lock:
            player = state["players"].get(online_id)
        if player is None:
            self.reply(200, json.dumps({"ResKind": 1}).encode())
        else:
            self.reply(200, json.dumps({"ResKind": 0, "Addr": player[0], "Port": player[1]}).encode())

    def stalled(self, body):
        try:
            online_id = json.loads(body or b"{}").get("OnlineId", "")
        except (ValueError, AttributeError):
            return False
        with lock:
            return stalled_locked(online_id)

    def scripted(self, status, delay_ms, text):
        time.sleep(delay_ms / 1000.0)
        if text == "TRICKLE":
            reply = json.dumps({"ResKind": 0, "Padding": "p" * 340}).encode()
            head = ("HTTP/1.1 %d OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                    % (status, len(reply))).encode()
            try:
                for byte in head + reply:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
            return
        if text == "HEADFLOOD":
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                line = b"X-Flood: " + b"f" * 90 + b"\r\n"
                batch = line * 655
                for _ in range((300 << 20) // len(batch)):
                    self.wfile.write(batch)
            except OSError:
                pass
            self.close_connection = True
            return
        if text == "CUT":
            self.send_response(status)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"ResKind":')
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(status, b"" if text == "-" else expand(text).encode())

    def long_poll(self, body):
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        wait_ms = request.get("WaitMs", 0) if isinstance(request, dict) else 0
        online_id = request.get("OnlineId", "") if isinstance(request, dict) else ""
        deadline = time.monotonic() + min(max(wait_ms, 0), 60000) / 1000.0
        with queued:
            generation = state["generation"]
            inbox = state["inbox"].setdefault(online_id, [])
            while (not state["events"] and not inbox and generation == state["generation"] and
                   not stalled_locked(online_id)):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                queued.wait(left)
            stalled = stalled_locked(online_id)
            if generation != state["generation"] or stalled:
                event = None
            else:
                event = state["events"].pop(0) if state["events"] else (inbox.pop(0) if inbox else None)
            waitmax = state["waitmax"]
            nextcursor = state["nextcursor"]
        if stalled:
            self.reply(503, b'{"Message":"stalled"}')
            return
        if isinstance(event, str):
            self.reply(200, event.encode())
            return
        if event is not None:
            reply = dict(event)
            reply.setdefault("HasEvent", 1)
        else:
            reply = {"HasEvent": 0}
            reply["NextCursor"] = nextcursor if nextcursor is not None else request.get("Cursor", 0)
        if waitmax is not None:
            reply.setdefault("WaitMaxMs", waitmax)
        self.reply(200, json.dumps(reply).encode())

    def do_POST(self):
        self.serve("POST")

    def do_GET(self):
        self.serve("GET")


def main():
    cert, key = sys.argv[1], sys.argv[2]
    host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    httpd = ThreadingHTTPServer((host, 0), Handler)
    httpd.daemon_threads = True
    if cert != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # The handshake happens on the connection's own thread, so a stalled client holds no one
        # else.
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    print("PORT %d" % httpd.server_address[1], flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        with lock:
            if words[0] == "log":
                print(json.dumps({"connections": state["connections"], "requests": state["requests"]}),
                      flush=True)
            elif words[0] == "reset":
                state["connections"] = 0
                state["requests"] = []
                state["scripts"] = {}
                state["events"] = []
                state["waitmax"] = None
                state["nextcursor"] = None
                state["rooms_on"] = False
                state["rooms"] = {}
                state["inbox"] = {}
                state["seen"] = {}
                state["stalls"] = {}
                state["generation"] += 1
                queued.notify_all()
                print("ok", flush=True)
            elif words[0] == "rooms":
                state["rooms_on"] = words[1] == "on"
                print("ok", flush=True)
            elif words[0] == "close":
                room_id = int(words[1])
                room = state["rooms"].pop(room_id, None)
                if room is not None:
                    tell(room, {"Name": "room_closed", "RoomId": room_id, "Reason": words[2] if len(words) > 2 else ""})
                print("ok", flush=True)
            elif words[0] == "drop":
                room = state["rooms"].get(int(words[1]))
                if room is not None:
                    room["members"].pop(int(words[2]), None)
                print("ok", flush=True)
            elif words[0] == "stall":
                state["stalls"][words[1]] = time.monotonic() + int(words[2]) / 1000.0
                queued.notify_all()
                print("ok", flush=True)
            elif words[0] == "flood":
                room_id, count, size, viewer = int(words[1]), int(words[2]), int(words[3]), words[4]
                inbox = state["inbox"].setdefault(viewer, [])
                for i in range(count):
                    name = ("m%d" % i) + "x" * max(size - 8, 0)
                    inbox.append({"Name": "room_member_joined", "RoomId": room_id, "MemberId": 2, "OnlineId": name,
                                  "Addr": "127.0.0.1", "Port": 9})
                    inbox.append({"Name": "room_member_left", "RoomId": room_id, "MemberId": 2,
                                  "Reason": "leave_room"})
                queued.notify_all()
                print("ok", flush=True)
            elif words[0] == "seen":
                state["seen"][(words[1], words[2])] = (words[3], int(words[4]))
                print("ok", flush=True)
            elif words[0] == "script":
                text = line.rstrip("\n").split(" ", 4)[4]
                state["scripts"].setdefault(words[1], []).append((int(words[2]), int(words[3]), text))
                print("ok", flush=True)
            elif words[0] == "event":
                state["events"].append(json.loads(line.split(" ", 1)[1]))
                queued.notify_all()
                print("ok", flush=True)
            elif words[0] == "rawevent":
                state["events"].append(expand(line.rstrip("\n").split(" ", 1)[1]))
                queued.notify_all()
                print("ok", flush=True)
            elif words[0] == "waitmax":
                state["waitmax"] = None if words[1] == "none" else int(words[1])
                print("ok", flush=True)
            elif words[0] == "nextcursor":
                state["nextcursor"] = None if words[1] == "same" else int(words[1])
                print("ok", flush=True)
            elif words[0] == "canon":
                value = json.loads(line.split(" ", 1)[1])
                print(json.dumps(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)),
                      flush=True)
            elif words[0] == "b64":
                print(base64.b64encode(bytes.fromhex(words[1] if len(words) > 1 else "")).decode(), flush=True)
            elif words[0] == "player":
                state["players"][words[1]] = (words[2], int(words[3]))
                print("ok", flush=True)
            elif words[0] == "drop_reused":
                state["drop_reused"] = int(words[1])
                print("ok", flush=True)
            else:
                print("unknown", flush=True)


if __name__ == "__main__":
    main()
