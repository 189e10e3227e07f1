"""Helpers for the tests that run mail clients we did not write against the
real kest: a test certificate, one fetchmail run, and a test class with a
running kest, its mailboxes, and the check that a message arrived whole."""

import email.message
import email.policy
import os
import re
import smtplib
import socket
import ssl
import statistics
import subprocess
import time
import unittest

from kest_instance import KestInstance


def make_certificate(directory, host="mail.test"):
    """A self-signed P-256 certificate and key for host (and 127.0.0.1),
    written as cert.pem and key.pem in directory."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % host],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def make_rsa_certificate(directory, host="mail.test"):
    """The same with an RSA key (what most certificate authorities issue),
    as rsa-cert.pem and rsa-key.pem."""
    cert, key = os.path.join(directory, "rsa-cert.pem"), os.path.join(directory, "rsa-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % host],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class RecordCountingTls:
    """TLS over a connected socket through memory buffers, so that a test
    sees the records a reply comes in. Starts the handshake at once (after
    STARTTLS / STLS, or on an implicit-TLS port)."""

    APPLICATION_DATA = 23

    def __init__(self, sock, context, hostname="mail.test"):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=hostname)
        self.raw = b""
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._receive()
        self._flush()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed the connection")
        self.raw += data
        self.incoming.write(data)

    def command(self, line, complete):
        """Sends line and reads until complete(reply bytes); returns the
        reply and the number of application-data records it took."""
        self.raw = b""
        self.tls.write(line)
        self._flush()
        reply = b""
        while not complete(reply):
            try:
                reply += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self._receive()
        return reply, self.records(self.raw, self.APPLICATION_DATA)

    @staticmethod
    def records(raw, content_type):
        count, at = 0, 0
        while at + 5 <= len(raw):
            if raw[at] == content_type:
                count += 1
            at += 5 + int.from_bytes(raw[at + 3:at + 5], "big")
        return count


def smtp_reply_complete(reply):
    """A whole SMTP reply: its last line has a blank after the code."""
    lines = reply.split(b"\r\n")
    return len(lines) > 1 and lines[-1] == b"" and len(lines[-2]) >= 4 and lines[-2][3:4] == b" "


def median_seconds(session, times=10):
    """The median time of a session run `times` times."""
    spent = []
    for _ in range(times):
        start = time.perf_counter()
        session()
        spent.append(time.perf_counter() - start)
    return statistics.median(spent)


def without_nagle(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def assert_no_stall_with_nagle(test, session):
    """session(nagle) runs one client session with Nagle's algorithm on or
    off. A server that sends nothing after the client's last handshake
    message makes the client's first command wait for the delayed ACK, some
    40 ms a session with Nagle on; without that stall the two are alike."""
    with_nagle = median_seconds(lambda: session(True))
    without = median_seconds(lambda: session(False))
    test.assertLess(with_nagle, 2 * without + 0.01,
                    "%.1f ms a session with Nagle, %.1f ms without" % (with_nagle * 1000, without * 1000))


def run_fetchmail(work, port, user, password, rc_options="", mda_options="no stripcr no rewrite", args=()):
    """One fetchmail run in the foreground; each message goes to its own
    file in work/out, numbered in the order fetchmail hands them over.
    Returns (exit status, transcript, the messages collected in order)."""
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    mda = os.path.join(work, "mda.sh")
    with open(mda, "w") as f:
        f.write('#!/bin/sh\nn=$(ls "%s" | wc -l)\ncat > "%s/$((n + 1))-$$"\n' % (out, out))
    os.chmod(mda, 0o755)
    rc = os.path.join(work, "fetchmailrc")
    with open(rc, "w") as f:
        f.write('poll 127.0.0.1 port %d proto pop3 timeout 120 %s\n'
                '  user "%s" there with password "%s"\n'
                '  mda "%s" %s\n' % (port, rc_options, user, password, mda, mda_options))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=work, FETCHMAILHOME=work)
    # Its own pid file: as root, fetchmail would otherwise share one with
    # every other run on the machine and refuse to run beside them.
    result = subprocess.run(["fetchmail", "-f", rc, "--idfile", os.path.join(work, "ids"), "--nosyslog",
                             "--pidfile", os.path.join(work, "fetchmail.pid"),
                             "--nodetach", "-d0", "-v", "--invisible"] + list(args),
                            capture_output=True, env=env, timeout=300)
    collected = []
    for name in sorted(os.listdir(out), key=lambda n: int(n.split("-")[0])):
        with open(os.path.join(out, name), "rb") as f:
            collected.append(f.read())
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace"), collected


# Return-Path and the four lines of the Received block the server puts in
# front of every stored message.
ADDED_LINES = re.compile(rb"\AReturn-Path: <[^>]*>\r\nReceived: [^\r]*\r\n(\t[^\r]*\r\n){3}")
# Lines that a careless server would end the response at or mangle.
AWKWARD_BODY = "First line\n.\n.starts with a dot\n..two dots\n. dot and blank\nlast line\n"
PASSWORD = "s3cret"


def message(subject, body):
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    msg["From"] = "ann@foreign.test"
    msg["To"] = "joe@example.com"
    msg["Subject"] = subject
    msg.set_content(body)
    return msg


class MailboxClientTest(unittest.TestCase):
    """One real kest for the class with CONFIG, the domain example.com and
    a mailbox for each of USERS (password PASSWORD)."""
    CONFIG = ()
    USERS = ()

    @classmethod
    def setUpClass(cls):
        cls.kest = KestInstance(list(cls.CONFIG)).start()
        cls.kest.kestctl("domain", "add", "example.com")
        for user in cls.USERS:
            cls.kest.kestctl("mailbox", "add", "%s@example.com" % user, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def send(self, msg, to):
        """Sends msg over SMTP; returns its bytes as sent."""
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=60) as client:
            self.assertEqual(client.send_message(msg, to_addrs=[to]), {})
        return msg.as_bytes()

    def assert_as_sent(self, collected, sent):
        """collected is sent behind the lines the server adds."""
        added = ADDED_LINES.match(collected)
        self.assertIsNotNone(added, collected[:400])
        self.assertEqual(collected[added.end():], sent)
