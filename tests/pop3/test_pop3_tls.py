"""POP3 over TLS on the real kest, driven by clients we did not write:
poplib's stls() and POP3_SSL, openssl s_client -starttls pop3, fetchmail in
its default configuration (which insists on TLS) and mpop with TLS on (it
never sends a password in plain text), over STLS and on the pop3s port. The
server refuses logins in plain text with pop3requiretls on, so a client that
skipped TLS would fail. Raw sockets show the refusals: STLS twice or after
login, USER and PASS before TLS, and commands injected behind STLS; CAPA's
reply in one TLS record; and no stall after the handshake for poplib, which
keeps Nagle's algorithm on. A certificate is made for each run."""

import os
import poplib
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from kest_instance import KestInstance, free_port
from mail_clients import (RecordCountingTls, assert_no_stall_with_nagle, make_certificate, run_fetchmail,
                          without_nagle)

PASSWORD = "s3cret"
MESSAGE = b"Subject: over tls\r\n\r\nfirst line\r\n.\r\nlast line\r\n"


class LineSocket:
    """A POP3 client on a raw socket, in plain text until wrap()."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.file = self.sock.makefile("rb")

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def capa(self):
        """CAPA's capability lines and the closing line."""
        first = self.command("CAPA")
        if first != "+OK Capability list follows":
            return [first]
        lines = [self.line()]
        while lines[-1] not in (".", ""):
            lines.append(self.line())
        return lines

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def command(self, text):
        self.send(text + "\r\n")
        return self.line()

    def wrap(self, context):
        self.sock = context.wrap_socket(self.sock, server_hostname="mail.test")
        self.file = self.sock.makefile("rb")

    def close(self):
        self.sock.close()


class Pop3Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="kest-pop3-tls-")
        cls.cert, cls.key = make_certificate(cls.certdir)
        cls.context = ssl.create_default_context(cafile=cls.cert)
        tls_lines = ["tlscertificate " + cls.cert, "tlskey " + cls.key]
        # A certificate alone: STLS offered, logins in plain text still taken.
        cls.pop3s_port = free_port()
        cls.kest = KestInstance(tls_lines + ["listen pop3s 127.0.0.1:%d" % cls.pop3s_port]).start()
        # With pop3requiretls on: no login before TLS.
        cls.strict_pop3s_port = free_port()
        cls.strict = KestInstance(tls_lines + ["pop3requiretls on",
                                               "listen pop3s 127.0.0.1:%d" % cls.strict_pop3s_port]).start()
        for kest in (cls.kest, cls.strict):
            kest.add_domain("example.com")
            for user in ("joe", "fred", "max", "raw"):
                kest.add_mailbox("%s@example.com" % user, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        cls.strict.close()
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def test_poplib_stls_and_pop3_ssl(self):
        self.kest.deliver("ann@foreign.test", ["joe@example.com"], MESSAGE)
        pop = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=30)
        try:
            self.assertEqual(pop.capa(), {"USER": [], "UIDL": [], "TOP": [], "STLS": []})
            pop.stls(context=self.context)
            self.assertEqual(pop.capa(), {"USER": [], "UIDL": [], "TOP": []})
            pop.user("joe@example.com")
            pop.pass_(PASSWORD)
            self.assertEqual(pop.stat()[0], 1)
            _, lines, _ = pop.retr(1)
            self.assertTrue(b"\r\n".join(lines).endswith(MESSAGE.rstrip(b"\r\n")), lines)
            _, lines, _ = pop.top(1, 1)
            self.assertEqual(lines[-2:], [b"", b"first line"])
        finally:
            pop.quit()

        pop = poplib.POP3_SSL("127.0.0.1", self.pop3s_port, timeout=30, context=self.context)
        try:
            self.assertEqual(pop.getwelcome(), b"+OK POP3 Kest Mail Server Ready")
            self.assertEqual(pop.capa(), {"USER": [], "UIDL": [], "TOP": []})
            pop.user("joe@example.com")
            pop.pass_(PASSWORD)
            self.assertEqual(pop.stat()[0], 1)
            with self.assertRaisesRegex(poplib.error_proto, "-ERR TLS already active"):
                pop._shortcmd("STLS")
            pop.dele(1)
        finally:
            pop.quit()
        self.assertEqual(self.kest.stored_messages("example.com", "joe"), [])
        self.assertIn("TLS started: TLS", self.kest.log())
        self.assertNotIn(PASSWORD, self.kest.log())

    def test_capa_in_one_record(self):
        c = LineSocket(self.kest.pop3_port)
        try:
            c.line()
            self.assertEqual(c.command("STLS"), "+OK Begin TLS negotiation")
            tls = RecordCountingTls(c.sock, self.context)
            tls.command(b"STAT\r\n", lambda reply: reply.endswith(b"\r\n"))  # after the session ticket
            reply, records = tls.command(b"CAPA\r\n", lambda reply: reply.endswith(b"\r\n.\r\n"))
            self.assertEqual(reply, b"+OK Capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n")
            self.assertEqual(records, 1)
        finally:
            c.close()

    def test_no_stall_after_stls_with_nagle(self):
        """poplib leaves Nagle's algorithm on."""
        port, context = self.kest.pop3_port, self.context

        def session(nagle):
            class Client(poplib.POP3):
                def _create_socket(self, timeout):
                    sock = super()._create_socket(timeout)
                    return sock if nagle else without_nagle(sock)
            pop = Client("127.0.0.1", port, timeout=30)
            try:
                pop.stls(context=context)
                pop.capa()
            finally:
                pop.quit()

        assert_no_stall_with_nagle(self, session)

    def test_openssl_s_client_starttls_pop3(self):
        self.strict.deliver("ann@foreign.test", ["raw@example.com"], MESSAGE)
        result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.strict.pop3_port,
                                 "-starttls", "pop3", "-CAfile", self.cert, "-verify_return_error",
                                 "-crlf", "-quiet", "-ign_eof"],
                                input="CAPA\nUSER raw@example.com\nPASS %s\nSTAT\nQUIT\n" % PASSWORD,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:5], ["+OK Capability list follows", "USER", "UIDL", "TOP", "."], result.stdout)
        self.assertIn("+OK pass accepted", lines)
        self.assertIn("+OK 1 ", result.stdout)

    def test_refusals_and_injection_behind_stls(self):
        self.strict.deliver("ann@foreign.test", ["raw@example.com"], MESSAGE)
        c = LineSocket(self.strict.pop3_port)
        try:
            self.assertEqual(c.line(), "+OK POP3 Kest Mail Server Ready")
            self.assertEqual(c.capa(), ["UIDL", "TOP", "STLS", "."])
            self.assertEqual(c.command("USER raw@example.com"), "-ERR Log in over TLS only: use STLS first")
            self.assertEqual(c.command("PASS " + PASSWORD), "-ERR Log in over TLS only: use STLS first")
            self.assertEqual(c.command("STAT"), "-ERR Not logged in.")
            # A command sent in the same packet behind STLS, in plain text,
            # must never run as if sent under TLS.
            c.send("STLS\r\nCAPA\r\n")
            self.assertEqual(c.line(), "+OK Begin TLS negotiation")
            c.wrap(self.context)
            self.assertEqual(c.command("NOOP"), "-ERR Not logged in")
            self.assertEqual(c.capa(), ["USER", "UIDL", "TOP", "."])
            self.assertEqual(c.command("STLS"), "-ERR TLS already active")
            self.assertEqual(c.command("USER raw@example.com"), "+OK User name accepted.")
            self.assertEqual(c.command("PASS " + PASSWORD), "+OK pass accepted")
            self.assertEqual(c.command("STLS"), "-ERR TLS already active")
            self.assertEqual(c.command("QUIT"), "+OK")
        finally:
            c.close()

        # Without pop3requiretls: no STLS after login, and a name given
        # before STLS counts no more after it.
        c = LineSocket(self.kest.pop3_port)
        try:
            c.line()
            self.assertEqual(c.command("USER raw@example.com"), "+OK User name accepted.")
            self.assertEqual(c.command("PASS " + PASSWORD), "+OK pass accepted")
            self.assertEqual(c.capa(), ["USER", "UIDL", "TOP", "."])
            self.assertEqual(c.command("STLS"), "-ERR STLS only before login")
            self.assertEqual(c.command("QUIT"), "+OK")
        finally:
            c.close()
        c = LineSocket(self.kest.pop3_port)
        try:
            c.line()
            self.assertEqual(c.command("USER raw@example.com"), "+OK User name accepted.")
            self.assertEqual(c.command("STLS"), "+OK Begin TLS negotiation")
            c.wrap(self.context)
            self.assertEqual(c.command("PASS " + PASSWORD), "-ERR Bad user name or password")
            self.assertEqual(c.command("QUIT"), "+OK")
        finally:
            c.close()

    def test_fetchmail_default_configuration(self):
        if not shutil.which("fetchmail"):
            self.skipTest("fetchmail is not installed (scripts/deps.sh test installs it)")
        for i in range(2):
            self.strict.deliver("ann@foreign.test", ["fred@example.com"], MESSAGE.replace(b"tls", b"tls %d" % i))
        work = tempfile.mkdtemp(prefix="kest-fetchmail-tls-")
        try:
            status, transcript, collected = run_fetchmail(work, self.strict.pop3_port, "fred@example.com", PASSWORD,
                                                          mda_options="no rewrite", args=["--nosslcertck"])
            self.assertEqual(status, 0, transcript)
            self.assertIn("POP3> STLS", transcript)
            self.assertEqual(len(collected), 2, transcript)
            for got in collected:
                self.assertIn(b"first line", got)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(self.strict.stored_messages("example.com", "fred"), [])

    def test_mpop_default_configuration_with_stls_and_pop3s(self):
        if not shutil.which("mpop"):
            self.skipTest("mpop is not installed (scripts/deps.sh test installs it)")
        work = tempfile.mkdtemp(prefix="kest-mpop-tls-")
        try:
            # mpop turns TLS on only when told, and then starts it with STLS
            # unless tls_starttls is off; it never sends a password in plain
            # text.
            for name, port, extra in (("stls", self.strict.pop3_port, "tls on\n"),
                                      ("pop3s", self.strict_pop3s_port, "tls on\ntls_starttls off\n")):
                self.strict.deliver("ann@foreign.test", ["max@example.com"], MESSAGE)
                out = os.path.join(work, "out-" + name)
                os.mkdir(out)
                rc = os.path.join(work, "mpoprc-" + name)
                with open(rc, "w") as f:
                    f.write("account kest\nhost 127.0.0.1\nport %d\n%stls_certcheck off\nuser max@example.com\n"
                            "password %s\nuidls_file %s\ndelivery maildir %s\n"
                            % (port, extra, PASSWORD, os.path.join(work, "uidls-" + name), out))
                os.chmod(rc, 0o600)
                for sub in ("new", "cur", "tmp"):
                    os.mkdir(os.path.join(out, sub))
                result = subprocess.run(["mpop", "-C", rc, "-d", "kest"], capture_output=True, timeout=120,
                                        env=dict(os.environ, HOME=work))
                transcript = (result.stdout + result.stderr).decode(errors="replace")
                self.assertEqual(result.returncode, 0, transcript)
                if name == "stls":
                    self.assertIn("STLS", transcript)
                self.assertEqual(len(os.listdir(os.path.join(out, "new"))), 1, transcript)
                self.assertEqual(self.strict.stored_messages("example.com", "max"), [], "mpop deletes by default")
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
