#!/usr/bin/env python3
"""TLS 1.3 over real sockets for the capture tests, from Python's ssl module.

usage: tls_pair.py server CERT KEY ADDRESS... | tls_pair.py client ADDRESS...

The server accepts one connection on port 443 of each address, reads a request and answers
20000 bytes. The client connects to port 443 of each address in turn (retrying for 10 s
while the server comes up), sends a request and reads the whole answer."""
import socket, ssl, sys, time

ANSWER = 20000


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def server(cert, key, addresses):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    listeners = []
    for a in addresses:
        s = socket.socket(family(a), socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a, 443))
        s.listen(1)
        listeners.append(s)
    print("listening", flush=True)
    for s in listeners:
        s.settimeout(20)
        conn, _ = s.accept()
        with ctx.wrap_socket(conn, server_side=True) as t:
            t.recv(4096)
            t.sendall(b"a" * ANSWER)
        s.close()


def client(addresses):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    # A test peer with a certificate made for the test: nothing to verify it against.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for a in addresses:
        deadline = time.time() + 10
        while True:
            try:
                raw = socket.create_connection((a, 443), timeout=5)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        with ctx.wrap_socket(raw) as t:
            assert t.version() == "TLSv1.3", t.version()
            t.sendall(b"GET / HTTP/1.1\r\nHost: peer\r\n\r\n")
            got = 0
            while got < ANSWER:
                chunk = t.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
            assert got == ANSWER, got


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        client(sys.argv[2:])
    print("done", flush=True)
