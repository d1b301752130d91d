#!/usr/bin/env python3
"""A scripted game server for whole runs of the runtime, with its own framing (struct) and its own
message encoder (python3-protobuf over the same schema). It serves any number of connections on
127.0.0.1: a probe (ServerInfo, then the peer hangs up) or a session (login checked against the
accounts, which share one password and token, the token and feature replies, then every request
recorded and answered by a small table). It checks every frame it receives (type, size, packet ids counting from
1). It prints its port on the first line of standard output, one line per event after it
("login <account> ok", "login <account> refused", "request <command>", "fault <why>"), and ends
when SESSIONS sessions (default 1) have ended or after the time limit, with status 0 when no frame
was wrong. ACCOUNT may name several accounts ("a,b,c"; account ids 31337, 31338, ... in that
order); FRIENDS gives their friends ("a:b+c;b:a").
Online-id lookups answer from DIRECTORY ("name=account,..."); any other name is not found. Score
records (31) go on one board that starts with "leader" at 9000 and answers range rankings (34). Title
storage variables and data are kept per owner and slot: multi-slot set (203) and get (204),
add-and-get (205), data write (201) and read (202), the variables of listed users (210, one row per
user in order) and of the caller's friends whose slot is set (212: the caller too when asked,
sorted by date or value, paged from the start offset, with the count of all of them); title small
storage slot 2 holds TSS_CONTENT (214). With
PUSH ("service|data type|data|key=value,..."), the session is sent one WebApiPushEvent notification
right after the server-features reply ("push sent" on standard output). MATCHING2 "1" announces
matchmaking in the feature reply (default off). With ROOM_NOTICES "1" the session is sent, right before
the server-features reply, a member-joined room event and a room message for matchmaking context 7 of
room 4242 ("room notices sent").

Usage: scripted_game_server.py PYTHON_DIR ACCOUNT PASSWORD TOKEN [LIMIT_SECONDS [DIRECTORY [PUSH [FRIENDS
[SESSIONS [MATCHING2 [ROOM_NOTICES]]]]]]]"""
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
from pelonet import pelonet_pb2 as pb  # noqa: E402

ACCOUNTS = sys.argv[2].split(",")
ACCOUNT = ACCOUNTS[0]
ACCOUNT_IDS = dict((name, 31337 + i) for i, name in enumerate(ACCOUNTS))
PASSWORD, TOKEN = sys.argv[3:5]
LIMIT = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0
DIRECTORY = dict((entry.split("=")[0], int(entry.split("=")[1]))
                 for entry in (sys.argv[6].split(",") if len(sys.argv) > 6 and sys.argv[6] else []))
PUSH = sys.argv[7].split("|") if len(sys.argv) > 7 and sys.argv[7] else None
FRIENDS = dict((entry.split(":")[0], entry.split(":")[1].split("+"))
               for entry in (sys.argv[8].split(";") if len(sys.argv) > 8 and sys.argv[8] else []))
SESSIONS = int(sys.argv[9]) if len(sys.argv) > 9 else 1
MATCHING2 = len(sys.argv) > 10 and sys.argv[10] == "1"
ROOM_NOTICES = len(sys.argv) > 11 and sys.argv[11] == "1"
HEADER = struct.Struct("<BHIQ")  # type, command, total size, packet id
REQUEST, REPLY, NOTIFICATION, SERVER_INFO = 0, 1, 2, 3
MAX_TOTAL = 0x800000
LOGIN, GET_SERVER_FEATURES, SET_CLIENT_VERSION, GET_TOKEN, LOOKUP = 0, 12, 13, 39, 41
RECORD_SCORE, GET_SCORE_RANGE = 31, 34
TUS_SET_VARIABLES, TUS_GET_VARIABLES, TUS_ADD_AND_GET = 203, 204, 205
TUS_SET_DATA, TUS_GET_DATA, TSS_GET_DATA = 201, 202, 214
TUS_GET_MULTI_USER_VARIABLE, TUS_GET_FRIENDS_VARIABLE = 210, 212
TSS_CONTENT = bytes(range(32, 127)) * 2  # 190 bytes
WEB_API_PUSH_EVENT = 17
ROOM_EVENT, ROOM_MESSAGE = 10, 11

lock = threading.Lock()
faults = []
session_ended = threading.Event()
sessions_ended = [0]
board = [("leader", 9000, "top")]  # (npid, score, comment), kept ranked by score
variables = {}  # (owner, slot) -> (value, old value, date)
clock = [0]  # the date of the last change
data_slots = {}  # (owner, slot) -> (bytes, info)


def event(line):
    with lock:
        print(line, flush=True)


def fault(why):
    with lock:
        faults.append(why)
    event("fault " + why)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(kind, command, packet_id, payload=b""):
    return HEADER.pack(kind, command, HEADER.size + len(payload), packet_id) + payload


def blob(message):
    body = message.SerializeToString()
    return struct.pack("<I", len(body)) + body


class Frames:
    """Reads the peer's frames and checks each one."""

    def __init__(self, conn):
        self.conn = conn
        self.next_id = 1

    def read(self):
        header = recv_exact(self.conn, HEADER.size)
        if header is None:
            return None
        kind, command, total, packet_id = HEADER.unpack(header)
        if total < HEADER.size or total > MAX_TOTAL:
            fault("frame size %d" % total)
            return None
        payload = recv_exact(self.conn, total - HEADER.size)
        if payload is None:
            fault("connection ended inside a frame of command %d" % command)
            return None
        if kind != REQUEST:
            fault("frame of type %d" % kind)
        if packet_id != self.next_id:
            fault("packet id %d where %d was due" % (packet_id, self.next_id))
        self.next_id = packet_id + 1
        return command, packet_id, payload


def message_of(payload):
    if len(payload) < 4:
        return None
    (length,) = struct.unpack_from("<I", payload)
    return payload[4:4 + length] if len(payload) >= 4 + length else None


def text(value):
    data = value.encode()
    return struct.pack("<I", len(data)) + data


def push_event(service, data_type, data, pairs):
    """A WebApiPushEvent payload: no label, sender or addressee of its own."""
    payload = text(service) + struct.pack("<I", 0) + text(data_type) + text(data) + text("") + text("")
    items = [pair.split("=", 1) for pair in pairs.split(",") if pair]
    payload += struct.pack("<I", len(items))
    for key, value in items:
        payload += text(key) + text(value)
    return payload + struct.pack("<QQ", 0, 0)


def score_reply(command, payload):
    """Commands 31 and 34; their payload is the 12-byte communication id, then the message."""
    body = message_of(payload[12:]) if len(payload) >= 12 else None
    if body is None:
        fault("score command %d without a message" % command)
        return b"\x01"
    with lock:
        if command == RECORD_SCORE:
            request = pb.RecordScoreRequest()
            request.ParseFromString(body)
            board.append((ACCOUNT, request.score, request.comment))
            board.sort(key=lambda row: -row[1])
            rank = 1 + next(i for i, row in enumerate(board) if row[0] == ACCOUNT and row[1] == request.score)
            return b"\x00" + struct.pack("<I", rank)
        request = pb.GetScoreRangeRequest()
        request.ParseFromString(body)
        reply = pb.GetScoreResponse(lastsortdate=1, totalrecord=len(board))
        first = max(request.startrank, 1) - 1
        for i, (npid, score, comment) in enumerate(board[first:first + request.numranks]):
            reply.rankarray.add(npId=npid, rank=first + i + 1, score=score, recorddate=1000 + i)
            if request.withcomment:
                reply.commentArray.append(comment)
        return b"\x00" + blob(reply)


def owner_of(npid, account, vuser):
    """A virtual user by name, an account by id (an online id names its account)."""
    if vuser:
        return "v:" + vuser
    if account:
        return account
    return ACCOUNT_IDS.get(npid, npid)


def name_of(owner):
    for name, account in ACCOUNT_IDS.items():
        if account == owner:
            return name
    return owner[2:] if str(owner).startswith("v:") else str(owner)


def add_variable(reply, owner, slot):
    value, old, date = variables.get((owner, slot), (0, 0, 0))
    reply.variables.add(ownerNpId=name_of(owner), set=(owner, slot) in variables, variable=value, oldvariable=old,
                        lastchangeddate=date, owneraccountid=owner if isinstance(owner, int) else 0)


def users_reply(command, body, me):
    """Commands 210 and 212: slot variables of listed users, or a sorted page of friends."""
    reply = pb.TusVariableResponse()
    if command == TUS_GET_MULTI_USER_VARIABLE:
        request = pb.TusGetMultiUserVariableRequest()
        request.ParseFromString(body)
        owners = ([owner_of(npid, 0, "") for npid in request.ownerNpIds] +
                  [owner_of("", 0, vuser) for vuser in request.virtualUsers] +
                  [owner_of("", account, "") for account in request.owneraccountids])
        for owner in owners:
            add_variable(reply, owner, request.slotid)
        return reply
    request = pb.TusGetFriendsVariableRequest()
    request.ParseFromString(body)
    names = FRIENDS.get(me, []) + ([me] if request.includeself else [])
    owners = [owner_of(name, 0, "") for name in names if (owner_of(name, 0, ""), request.slotid) in variables]
    by_value = request.sorttype in (3, 4)
    owners.sort(key=lambda o: variables[(o, request.slotid)][0 if by_value else 2],
                reverse=request.sorttype in (1, 3))
    for owner in owners[request.startoffset:request.startoffset + request.max]:
        add_variable(reply, owner, request.slotid)
    reply.total = len(owners)
    return reply


def tus_reply(command, payload, me):
    """Commands 201 to 205, 210, 212 and 214; their payload is the 12-byte communication id, then the
    message."""
    body = message_of(payload[12:]) if len(payload) >= 12 else None
    if body is None:
        fault("title storage command %d without a message" % command)
        return b"\x01"
    if command == TSS_GET_DATA:
        request = pb.TssGetDataRequest()
        request.ParseFromString(body)
        content = TSS_CONTENT if request.slotid == 2 else b""
        first = min(request.offset, len(content)) if request.hasoffset else 0
        last = min(request.lastbyte + 1, len(content)) if request.haslastbyte else len(content)
        reply = pb.TssGetDataResponse(statuscodetype=1 if first > 0 or last < len(content) else 0,
                                      lastmodified=1002, contentlength=len(content),
                                      data=content[first:max(first, last)])
        return b"\x00" + blob(reply)
    if command in (TUS_GET_MULTI_USER_VARIABLE, TUS_GET_FRIENDS_VARIABLE):
        with lock:
            return b"\x00" + blob(users_reply(command, body, me))
    request = {TUS_SET_VARIABLES: pb.TusSetMultiSlotVariableRequest,
               TUS_GET_VARIABLES: pb.TusGetMultiSlotVariableRequest,
               TUS_ADD_AND_GET: pb.TusAddAndGetVariableRequest,
               TUS_SET_DATA: pb.TusSetDataRequest,
               TUS_GET_DATA: pb.TusGetDataRequest}[command]()
    request.ParseFromString(body)
    owner = owner_of(request.ownerNpId, request.owneraccountid, request.virtualUser)

    def row(reply, slot):
        add_variable(reply, owner, slot)

    with lock:
        if command == TUS_SET_DATA:
            data_slots[(owner, request.slotid)] = (request.data, request.info)
            return b"\x00"
        if command == TUS_GET_DATA:
            reply = pb.TusGetDataResponse()
            reply.status.ownerNpId = name_of(owner)
            reply.status.owneraccountid = owner if isinstance(owner, int) else 0
            if (owner, request.slotid) in data_slots:
                data, info = data_slots[(owner, request.slotid)]
                reply.status.set = True
                reply.status.datasize = len(data)
                reply.status.info = info
                reply.data = data
            return b"\x00" + blob(reply)
        if command == TUS_SET_VARIABLES:
            for slot, value in zip(request.slotids, request.values):
                clock[0] += 1
                variables[(owner, slot)] = (value, variables.get((owner, slot), (0,))[0], clock[0])
            return b"\x00"
        reply = pb.TusVariableResponse()
        if command == TUS_ADD_AND_GET:
            old = variables.get((owner, request.slotid), (0,))[0]
            clock[0] += 1
            variables[(owner, request.slotid)] = (old + request.invalue, old, clock[0])
            row(reply, request.slotid)
        else:
            for slot in request.slotids:
                row(reply, slot)
        return b"\x00" + blob(reply)


def serve(conn):
    conn.sendall(frame(SERVER_INFO, 0, 0, struct.pack("<I", 1)))
    frames = Frames(conn)
    first = frames.read()
    if first is None:
        return False  # a probe
    command, packet_id, payload = first
    login = pb.LoginRequest()
    body = message_of(payload)
    if command != LOGIN or body is None:
        fault("first frame is no login")
        return True
    login.ParseFromString(body)
    if login.npid not in ACCOUNT_IDS or login.password != PASSWORD or login.token != TOKEN:
        event("login %s refused" % login.npid)
        conn.sendall(frame(REPLY, LOGIN, packet_id, b"\x08"))
        return True
    event("login %s ok" % login.npid)
    me = login.npid
    reply = pb.LoginReply(avatar_url="https://avatars.test/run.png", user_id=ACCOUNT_IDS[me],
                          friends=[pb.FriendEntry(npid="runfriend", online=True)])
    conn.sendall(frame(REPLY, LOGIN, packet_id, b"\x00" + blob(reply)))
    while True:
        got = frames.read()
        if got is None:
            return True
        command, packet_id, payload = got
        event("request %d" % command)
        if command == GET_TOKEN:
            token = pb.GetTokenReply(token="RUN-BEARER-" + "7" * 12, user_id=ACCOUNT_IDS[me], npid=me)
            conn.sendall(frame(REPLY, command, packet_id, b"\x00" + blob(token)))
        elif command == GET_SERVER_FEATURES:
            features = pb.ServerFeaturesReply(matching2_enabled=MATCHING2, trophies_enabled=True)
            if ROOM_NOTICES:
                # Before the features reply: the client handles them while it still signs in, so
                # before the game goes on.
                joined = pb.NotifyRoomEvent(ctx_id=7, room_id=4242, event=0x1101,
                                            member=pb.MatchingRoomMemberData(npid="stranger", member_id=3))
                message = pb.NotifyRoomMessage(ctx_id=7, room_id=4242, src_member_id=3, cast_type=1, msg=b"hello")
                conn.sendall(frame(NOTIFICATION, ROOM_EVENT, 0, blob(joined)))
                conn.sendall(frame(NOTIFICATION, ROOM_MESSAGE, 0, blob(message)))
                event("room notices sent")
            conn.sendall(frame(REPLY, command, packet_id, b"\x00" + blob(features)))
            if PUSH is not None:
                conn.sendall(frame(NOTIFICATION, WEB_API_PUSH_EVENT, 0, push_event(*PUSH)))
                event("push sent")
        elif command == SET_CLIENT_VERSION:
            pass
        elif command in (TUS_SET_VARIABLES, TUS_GET_VARIABLES, TUS_ADD_AND_GET, TUS_SET_DATA, TUS_GET_DATA,
                         TSS_GET_DATA, TUS_GET_MULTI_USER_VARIABLE, TUS_GET_FRIENDS_VARIABLE):
            conn.sendall(frame(REPLY, command, packet_id, tus_reply(command, payload, me)))
        elif command in (RECORD_SCORE, GET_SCORE_RANGE):
            conn.sendall(frame(REPLY, command, packet_id, score_reply(command, payload)))
        elif command == LOOKUP:
            request = pb.LookupOnlineIdRequest()
            body = message_of(payload)
            if body is not None:
                request.ParseFromString(body)
            if body is not None and request.npid in DIRECTORY:
                found = pb.LookupOnlineIdReply(account_id=DIRECTORY[request.npid], npid=request.npid)
                conn.sendall(frame(REPLY, command, packet_id, b"\x00" + blob(found)))
            else:
                conn.sendall(frame(REPLY, command, packet_id, b"\x1a"))  # NotFound
        else:
            conn.sendall(frame(REPLY, command, packet_id, b"\x21"))  # Unsupported


def session(conn):
    conn.settimeout(LIMIT)
    try:
        was_session = serve(conn)
    except OSError as error:
        fault("socket error %s" % error)
        was_session = True
    conn.close()
    if was_session:
        with lock:
            sessions_ended[0] += 1
            if sessions_ended[0] >= SESSIONS:
                session_ended.set()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.1)
    print(listener.getsockname()[1], flush=True)
    end = time.monotonic() + LIMIT
    while not session_ended.is_set() and time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=session, args=(conn,), daemon=True).start()
    listener.close()
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
