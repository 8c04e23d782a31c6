"""A client that is refused in a loop: each connection sends a request and is
kept open, unread, so that the server lingers on it; at most 900 are held.
Usage: python3 refuse_in_a_loop.py PORT SECONDS  (prints the connections made)"""

import socket
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
held, sent = [], 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        held.append(s)
        sent += 1
    except OSError:
        pass
    if len(held) > 900:
        held.pop(0).close()
print(sent)
