#!/usr/bin/python3
"""The probe: a socket agent that runs in one of the lab's namespaces.

Started with `ip netns exec NS python3 probe.py`, it reads one request per
line on standard input (JSON: {"op": ..., ...}) and answers each with one
JSON line on standard output. Sockets are named by the caller and live until
closed or until the agent ends (at the end of its input). Every wait is
bounded by the request's own timeout.

  udp_open    name [address port] [exclusive]
                                         -> {"local": [address, port]}
  udp_connect name address port          (a connected socket reports port-unreachable)
  udp_send    name address port data
  udp_recv    name timeout               -> {"from": [address, port], "data": ...},
                                            {"timeout": true} or {"refused": true}
  tcp_listen  name [address port]        -> {"local": [...]}
  tcp_connect name address port timeout [local_address local_port]
                                         -> {"connected": true, "local": [...]},
                                            {"refused": true} or {"timeout": true}
  tcp_accept  name timeout               -> {"from": [address, port]} or {"timeout": true}
  tcp_read    name timeout               -> {"data": ...}, {"eof": true}, {"reset": true}
                                            or {"timeout": true}
  close       name
"""

import errno
import json
import select
import socket
import sys
import time

sockets = {}


def shared_port_socket(kind):
    """A socket that may share its local port with the agent's other sockets."""
    sock = socket.socket(socket.AF_INET, kind)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    return sock


def udp_open(request):
    # exclusive: a plain socket, as most programs open one, that shares its port with nobody.
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM) if request.get("exclusive") \
        else shared_port_socket(socket.SOCK_DGRAM)
    sock.bind((request.get("address", "0.0.0.0"), request.get("port", 0)))
    sockets[request["name"]] = sock
    return {"local": list(sock.getsockname())}


def udp_connect(request):
    sockets[request["name"]].connect((request["address"], request["port"]))
    return {}


def udp_send(request):
    sock = sockets[request["name"]]
    data = request.get("data", "probe").encode()
    try:
        if "address" in request:
            sock.sendto(data, (request["address"], request["port"]))
        else:
            sock.send(data)
    except ConnectionRefusedError:
        return {"refused": True}
    return {}


def udp_recv(request):
    sock = sockets[request["name"]]
    deadline = time.monotonic() + request["timeout"]
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return {"timeout": True}
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        try:
            data, sender = sock.recvfrom(2048)
        except ConnectionRefusedError:
            return {"refused": True}
        return {"from": list(sender), "data": data.decode(errors="replace")}


def tcp_listen(request):
    sock = shared_port_socket(socket.SOCK_STREAM)
    sock.bind((request.get("address", "0.0.0.0"), request.get("port", 0)))
    sock.listen(8)
    sockets[request["name"]] = sock
    return {"local": list(sock.getsockname())}


def tcp_connect(request):
    sock = shared_port_socket(socket.SOCK_STREAM)
    sock.bind((request.get("local_address", "0.0.0.0"), request.get("local_port", 0)))
    sock.setblocking(False)
    sockets[request["name"]] = sock
    code = sock.connect_ex((request["address"], request["port"]))
    if code not in (0, errno.EINPROGRESS):
        return {"refused": True} if code == errno.ECONNREFUSED else {"error": errno.errorcode[code]}
    _, writable, _ = select.select([], [sock], [], request["timeout"])
    if not writable:
        return {"timeout": True}
    code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    if code == errno.ECONNREFUSED:
        return {"refused": True}
    if code:
        return {"error": errno.errorcode.get(code, str(code))}
    return {"connected": True, "local": list(sock.getsockname())}


def tcp_accept(request):
    sock = sockets[request["name"]]
    ready, _, _ = select.select([sock], [], [], request["timeout"])
    if not ready:
        return {"timeout": True}
    connection, peer = sock.accept()
    sockets[request["name"] + "/accepted"] = connection
    return {"from": list(peer)}


def tcp_read(request):
    sock = sockets[request["name"]]
    sock.setblocking(True)
    sock.settimeout(request["timeout"])
    try:
        data = sock.recv(1)
    except socket.timeout:
        return {"timeout": True}
    except ConnectionResetError:
        return {"reset": True}
    return {"data": data.decode(errors="replace")} if data else {"eof": True}


def close(request):
    sock = sockets.pop(request["name"], None)
    if sock:
        sock.close()
    return {}


OPERATIONS = {"udp_open": udp_open, "udp_connect": udp_connect, "udp_send": udp_send,
              "udp_recv": udp_recv, "tcp_listen": tcp_listen, "tcp_connect": tcp_connect,
              "tcp_accept": tcp_accept, "tcp_read": tcp_read, "close": close}


def main():
    for line in sys.stdin:
        request = json.loads(line)
        try:
            answer = OPERATIONS[request["op"]](request)
        except OSError as error:
            answer = {"error": errno.errorcode.get(error.errno, str(error))}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
