#!/usr/bin/python3
"""Starts the download service as an executable other than the host app and asks it for a
download. Prints "eof" when the service closed the connection without answering, "reply" when
it answered, then the service's exit status."""
import json
import socket
import subprocess
import sys

service = sys.argv[1]
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
process = subprocess.Popen([service, "--connection-fd", str(theirs.fileno())], pass_fds=[theirs.fileno()])
theirs.close()
ours.settimeout(20)
try:
    ours.send(json.dumps({"op": "start", "seq": 1, "identifier": "approved-asset:parakeet:model.bin",
                          "assetIdentifier": "parakeet:model.bin", "priority": 0.5,
                          "suspended": False}).encode())
except OSError:
    pass
try:
    data = ours.recv(65536)
    print("eof" if not data else "reply")
except (socket.timeout, OSError):
    print("eof")
ours.close()
print(process.wait(timeout=20))
