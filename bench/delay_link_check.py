"""What the delay link must pass on besides bytes, checked against a real link process.

    delay_link_check.py <tolvane-delay-link>

Through a link with a small delay to a local server: 8 MiB each way arrive intact and in order,
with the client's end of stream reaching the server only after its bytes (the server answers
after it), and the server's end of stream reaching the client after the answer; a reset by the
server reaches the client as a reset; a server that is not there resets the client. Timing is
the benchmark's business, not this check's.
"""
import socket
import struct
import subprocess
import sys
import threading

link_bin = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def read_all(sock):
    parts = []
    while True:
        b = sock.recv(1 << 20)
        if not b:
            return b"".join(parts)
        parts.append(b)


def start_link(target_port):
    p = subprocess.Popen([link_bin, "0", f"127.0.0.1:{target_port}", "2"], stdout=subprocess.PIPE, text=True)
    return p, int(p.stdout.readline().rsplit(":", 1)[1])


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
link, port = start_link(server.getsockname()[1])
try:
    # Half-close both ways, with 8 MiB each way: the answer is sent only after the end of the request.
    payload = bytes(range(256)) * (32 << 10)
    served = {}

    def answer():
        conn, _ = server.accept()
        served["request"] = read_all(conn)
        conn.sendall(served["request"][::-1])
        conn.close()

    t = threading.Thread(target=answer, daemon=True)
    t.start()
    client = socket.create_connection(("127.0.0.1", port), timeout=30)
    sender = threading.Thread(target=lambda: (client.sendall(payload), client.shutdown(socket.SHUT_WR)), daemon=True)
    sender.start()
    got = read_all(client)
    sender.join(30)
    t.join(30)
    check(served.get("request") == payload, "the request arrives whole, then its end of stream")
    check(got == payload[::-1], "the answer arrives whole, then its end of stream")
    client.close()

    # A reset by the server is a reset for the client, not an orderly end.
    def reset():
        conn, _ = server.accept()
        conn.recv(16)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    t = threading.Thread(target=reset, daemon=True)
    t.start()
    client = socket.create_connection(("127.0.0.1", port), timeout=30)
    client.sendall(b"hello")
    try:
        rest = read_all(client)
        check(False, f"a reset by the server resets the client (it read {rest!r} and an orderly end)")
    except ConnectionResetError:
        check(True, "a reset by the server resets the client")
    t.join(30)
    client.close()
finally:
    link.terminate()
    link.wait()

# Nothing listens behind the link: the client is reset.
unused = socket.socket()
unused.bind(("127.0.0.1", 0))
link, port = start_link(unused.getsockname()[1])
unused.close()
try:
    try:
        # The reset may come before the client's connect has returned (a busy machine): the
        # connect then fails with it.
        client = socket.create_connection(("127.0.0.1", port), timeout=30)
        rest = read_all(client)
        check(False, f"a refused connection resets the client (it read {rest!r} and an orderly end)")
    except ConnectionResetError:
        check(True, "a refused connection resets the client")
finally:
    link.terminate()
    link.wait()

sys.exit(1 if failures else 0)
