"""Sessions a second of Python's smtplib and poplib, one client at a time,
in plain text and after STARTTLS / STLS, with Nagle's algorithm on (as
these clients leave it) and off. A server that sends nothing after the
client's last handshake message makes the client's first command wait for
the delayed ACK (some 40 ms); then the figure with Nagle on falls far below
the one with it off. Run on demand:

    KEST_BIN_DIR=build-rel/bin python3 bench/smtp/starttls_clients.py [SECONDS]

A session: connect, greeting, (EHLO, STARTTLS | STLS), EHLO | CAPA, NOOP,
QUIT."""

import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from kest_instance import KestInstance  # noqa: E402


def nodelay(sock, nagle):
    if not nagle:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def smtp_session(port, context, nagle):
    class Client(smtplib.SMTP):
        def _get_socket(self, host, port, timeout):
            return nodelay(super()._get_socket(host, port, timeout), nagle)
    with Client("127.0.0.1", port, timeout=30) as c:
        c.ehlo("bench")
        if context:
            c.starttls(context=context)
            c.ehlo("bench")
        c.noop()


def pop3_session(port, context, nagle):
    class Client(poplib.POP3):
        def _create_socket(self, timeout):
            return nodelay(super()._create_socket(timeout), nagle)
    pop = Client("127.0.0.1", port, timeout=30)
    try:
        if context:
            pop.stls(context=context)
        pop.capa()
    finally:
        pop.quit()


def rate(seconds, session):
    done, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        session()
        done += 1
    return done / (time.monotonic() - start)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    work = tempfile.mkdtemp(prefix="kest-bench-starttls-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bench.host"],
                   check=True, capture_output=True)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with KestInstance(["tlscertificate " + cert, "tlskey " + key, "tcpidletime 600000"]) as kest:
            print("one client at a time, %.0f s a figure" % seconds)
            for name, session, port in (("smtplib", smtp_session, kest.smtp_port),
                                        ("poplib", pop3_session, kest.pop3_port)):
                plain = rate(seconds, lambda: session(port, None, True))
                with_nagle = rate(seconds, lambda: session(port, context, True))
                without = rate(seconds, lambda: session(port, context, False))
                print("%-8s plain text %6.0f sessions/s; over TLS %6.0f sessions/s with Nagle on, %6.0f with it "
                      "off (plain text / TLS with Nagle: %.2f)" % (name, plain, with_nagle, without,
                                                                   plain / with_nagle))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
