#!/usr/bin/python3
"""A minimal ICE peer on aioice (Debian's python3-aioice), the second ICE stack
of the comparison, built like ice_peer.c: one component over IPv4, host and
server-reflexive candidates from one STUN server, and aioice's own nomination
and pacing. Each peer writes its credentials and candidates to a file once
gathering is done and reads the peer's file when it appears (every 2 ms).
Once the checks are done it sends a small message at once and then once a
second, as the client sends its time.

    aioice_peer.py controlling|controlled STUN_ADDRESS[:PORT] OWN_FILE PEER_FILE SECONDS

Every line starts with the milliseconds since the start, in the words of
ice_peer.c, so that the comparison reads both alike. Ends after SECONDS with
status 0 when data came from the peer, else 1; at once with 1 when the checks
fail. Runs on Debian's python3, where the module is installed."""

import asyncio
import json
import os
import sys
import time

import aioice

DEFAULT_STUN_PORT = 3478
PEER_FILE_POLL_S = 0.002
SEND_INTERVAL_S = 1.0
START = time.monotonic()


def event(text):
    print(f"{(time.monotonic() - START) * 1000:.3f} {text}", flush=True)


def describe(candidate):
    return f"{candidate.host}:{candidate.port} {candidate.type}"


def write_own_file(path, connection):
    # Written beside its final name and renamed, so that the peer never reads half a file.
    text = json.dumps({"username": connection.local_username, "password": connection.local_password,
                       "candidates": [candidate.to_sdp() for candidate in connection.local_candidates]})
    with open(path + ".partial", "w") as partial:
        partial.write(text)
    os.rename(path + ".partial", path)


async def read_peer_file(path):
    while True:
        try:
            with open(path) as peer:
                return json.load(peer)
        except FileNotFoundError:
            await asyncio.sleep(PEER_FILE_POLL_S)


async def receive(connection, state):
    while True:
        data = await connection.recv()
        label = "first data from peer:" if state["received"] == 0 else "data from peer:"
        state["received"] += 1
        event(f"{label} {data[:64].decode(errors='replace')}")


async def send(connection, state):
    while True:
        state["sent"] += 1
        event(f"sending message {state['sent']}")
        await connection.send(f"message {state['sent']}".encode())
        await asyncio.sleep(SEND_INTERVAL_S)


def watch_nomination(connection):
    """Says, at the first check it sends, whether it nominates (USE-CANDIDATE):
    what the stack really does, read from its requests rather than assumed."""
    build_request = connection.build_request

    def watched(pair, nominate):
        request = build_request(pair, nominate=nominate)
        if not watched.told:
            watched.told = True
            event("first check: " + ("USE-CANDIDATE (aggressive nomination)"
                                     if "USE-CANDIDATE" in request.attributes else "no USE-CANDIDATE"))
        return request
    watched.told = False
    connection.build_request = watched


async def run(controlling, stun, own_file, peer_file, state):
    connection = aioice.Connection(ice_controlling=controlling, stun_server=stun, use_ipv6=False)
    watch_nomination(connection)
    tasks = []
    try:
        await connection.gather_candidates()
        event(f"gathering done: {len(connection.local_candidates)} local candidates")
        for candidate in connection.local_candidates:
            event(f"local candidate {describe(candidate)}")
        write_own_file(own_file, connection)
        peer = await read_peer_file(peer_file)
        connection.remote_username = peer["username"]
        connection.remote_password = peer["password"]
        for line in peer["candidates"]:
            await connection.add_remote_candidate(aioice.Candidate.from_sdp(line))
        await connection.add_remote_candidate(None)
        event(f"peer candidates read: {len(peer['candidates'])}")
        try:
            await connection.connect()
        except ConnectionError as error:
            event(f"state failed: {error}")
            return
        event("state connected")
        # aioice keeps the nominated pair to itself: these are its endpoints.
        pair = connection._nominated.get(1)
        if pair is not None:
            event(f"selected pair {describe(pair.local_candidate)} -> {describe(pair.remote_candidate)}")
        # aioice hands out data only once its checks are done (recv raises
        # before); what came earlier waits in its queue until then.
        tasks.append(asyncio.ensure_future(receive(connection, state)))
        tasks.append(asyncio.ensure_future(send(connection, state)))
        await asyncio.Event().wait()
    finally:
        for task in tasks:
            task.cancel()
        await connection.close()


def usage():
    sys.stderr.write("Usage: aioice_peer.py controlling|controlled STUN_ADDRESS[:PORT] "
                     "OWN_FILE PEER_FILE SECONDS\n")
    sys.exit(2)


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("controlling", "controlled"):
        usage()
    host, _, port = sys.argv[2].partition(":")
    try:
        stun = (host, int(port) if port else DEFAULT_STUN_PORT)
        seconds = int(sys.argv[5])
    except ValueError:
        usage()
    if seconds <= 0 or not 0 < stun[1] < 65536:
        usage()
    event(f"start, {sys.argv[1]}, aioice {aioice.__version__}")
    state = {"sent": 0, "received": 0}
    try:
        asyncio.run(asyncio.wait_for(
            run(sys.argv[1] == "controlling", stun, sys.argv[3], sys.argv[4], state), seconds))
    except asyncio.TimeoutError:
        pass
    event(f"end: {state['sent']} sent, {state['received']} received")
    sys.exit(0 if state["received"] else 1)


if __name__ == "__main__":
    main()
