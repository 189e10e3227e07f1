"""IMAP on the real kest with Python's imaplib, a client we did not write:
a table of conversations, one row per extension the server offers (IDLE,
UIDPLUS, MOVE, SPECIAL-USE, NAMESPACE, ID, ENABLE, LITERAL+, CHILDREN,
UNSELECT) and for the common commands; each step is an imaplib call, the
status it must return and a pattern its data must hold. Raw sockets send
what imaplib cannot: literals split across packets, pipelined commands,
IDLE. With a certificate: STARTTLS, imaps, and logins refused before TLS."""

import base64
import imaplib
import os
import re
import shutil
import smtplib
import socket
import ssl
import tempfile
import time
import unittest

from kest_instance import KestInstance, free_port
from mail_clients import make_certificate

PASSWORD = "s3cret"
DOMAIN = "example.com"
MULTIPART = (b"From: Ann <ann@example.net>\r\nTo: joe@example.com\r\nSubject: =?utf-8?q?caf=C3=A9?= menu\r\n"
             b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
             b"--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsoup of the day\r\n"
             b"--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n--b--\r\n")
PLAIN = b"From: bob@example.net\r\nSubject: plain one\r\n\r\nhello world\r\n"


def flatten(data):
    parts = []
    for item in data or []:
        if isinstance(item, tuple):
            parts.extend(x for x in item if isinstance(x, bytes))
        elif isinstance(item, bytes):
            parts.append(item)
    return b" ".join(parts)


def untagged(name):
    """A step that looks at the untagged responses imaplib kept."""
    return ("response", (name,))


# Each row: (name, steps); a step is (method, arguments, status, pattern).
ROWS = [
    ("capabilities and CHILDREN with SPECIAL-USE", [
        ("capability", (), "OK", rb"IMAP4rev1 LITERAL\+ SASL-IR ID ENABLE IDLE NAMESPACE UIDPLUS MOVE SPECIAL-USE "
                                 rb"CHILDREN UNSELECT APPENDLIMIT=\d+ AUTH=PLAIN"),
        ("login", ("{user}", PASSWORD), "OK", rb"Logged in"),
        ("list", (), "OK", rb'\(\\HasNoChildren\) "\." "INBOX".*\\Drafts.*\\Junk.*\\Sent\) "\." "Sent".*\\Trash'),
        ("create", ("Work.Kest",), "OK", rb"CREATE completed"),
        ("list", ('""', "Work*"), "OK", rb'\(\\HasChildren\) "\." "Work" \(\\HasNoChildren\) "\." "Work\.Kest"'),
        ("list", ('""', "%"), "OK", rb'^(?!.*Work\.Kest)'),
    ]),
    ("NAMESPACE, ID and ENABLE", [
        ("login", ("{user}", PASSWORD), "OK", rb""),
        ("namespace", (), "OK", rb'\(\(\"\" \"\.\"\)\) NIL NIL'),
        ("xatom", ("ID", '("name" "imaplib")'), "OK", rb""),
        untagged("ID") + ("ID", rb'\("name" "Kest Mail Server"\)'),
        ("enable", ("CONDSTORE",), "OK", rb""),
    ]),
    ("UIDPLUS and MOVE", [
        ("login", ("{user}", PASSWORD), "OK", rb""),
        ("append", ("INBOX", r"(\Seen)", None, PLAIN), "OK", rb"\[APPENDUID \d+ \d+\]"),
        ("select", ("INBOX",), "OK", rb"^3$"),
        ("uid", ("COPY", "1:*", "Trash"), "OK", rb""),
        untagged("COPYUID") + ("COPYUID", rb"^\d+ \d+:\d+ \d+:\d+$"),
        ("uid", ("MOVE", "1:*", "Junk"), "OK", rb""),
        ("status", ("Junk", "(MESSAGES UIDNEXT)"), "OK", rb'"Junk" \(MESSAGES 3 UIDNEXT \d+\)'),
        ("select", ("Junk",), "OK", rb"^3$"),
        ("store", ("1:2", "+FLAGS", r"(\Deleted)"), "OK", rb"\\Deleted"),
        ("uid", ("SEARCH", "DELETED"), "OK", rb"^\d+ \d+$"),
        ("expunge", (), "OK", rb"^2 1$"),
        ("search", (None, "ALL"), "OK", rb"^1$"),
    ]),
    ("UNSELECT keeps what CLOSE removes", [
        ("login", ("{user}", PASSWORD), "OK", rb""),
        ("select", ("INBOX",), "OK", rb"^2$"),
        ("store", ("1", "+FLAGS", r"(\Deleted)"), "OK", rb""),
        ("unselect", (), "OK", rb""),
        ("select", ("INBOX",), "OK", rb"^2$"),
        ("close", (), "OK", rb""),
        ("status", ("INBOX", "(MESSAGES)"), "OK", rb"MESSAGES 1"),
    ]),
    ("fetching structure, parts and ranges", [
        ("login", ("{user}", PASSWORD), "OK", rb""),
        ("select", ("INBOX",), "OK", rb""),
        ("fetch", ("1", "(BODYSTRUCTURE)"), "OK",
         rb'\(\("TEXT" "PLAIN" \("CHARSET" "utf-8"\) NIL NIL "7BIT" 15 1 NIL NIL NIL NIL\)'
         rb'\("IMAGE" "PNG" NIL NIL NIL "BASE64" 8 NIL NIL NIL NIL\) "MIXED" \("BOUNDARY" "b"\) NIL NIL NIL\)'),
        ("fetch", ("1", "(BODY.PEEK[1] BODY.PEEK[2.MIME] BODY.PEEK[]<0.5>)"), "OK",
         rb"soup of the day.*Content-Type: image/png.*Retur"),
        ("fetch", ("1", "(ENVELOPE)"), "OK", rb'"=\?utf-8\?q\?caf=C3=A9\?= menu" \(\("Ann" NIL "ann" "example\.net"\)\)'),
        ("fetch", ("1", "(FLAGS)"), "OK", rb"FLAGS \(\\Recent\)"),
        ("fetch", ("1", "(RFC822.TEXT)"), "OK", rb"soup"),
        ("fetch", ("1", "(FLAGS)"), "OK", rb"FLAGS \(\\Seen \\Recent\)"),
    ]),
    ("searching headers, text and flags", [
        ("login", ("{user}", PASSWORD), "OK", rb""),
        ("select", ("INBOX",), "OK", rb""),
        ("search", (None, "FROM", "ann"), "OK", rb"^1$"),
        ("search", (None, "SUBJECT", "plain"), "OK", rb"^2$"),
        ("search", (None, "OR", "BODY", "SOUP", "TEXT", "WORLD"), "OK", rb"^1 2$"),
        ("search", (None, "HEADER", "Content-Type", "multipart"), "OK", rb"^1$"),
        ("search", (None, "SINCE", "1-Jan-2020", "UNSEEN", "LARGER", "100"), "OK", rb"^1 2$"),
        ("search", (None, "BEFORE", "1-Jan-2020"), "OK", rb"^$"),
        ("search", (None, "UID", "1:*", "NOT", "SEEN"), "OK", rb"^1 2$"),
    ]),
    ("folders: rename, delete, subscriptions, status", [
        ("login", ("{user}", PASSWORD), "OK", rb""),
        ("create", ("Lists",), "OK", rb""),
        ("rename", ("Lists", "Archive.Lists"), "OK", rb""),
        ("list", ('""', "Archive*"), "OK", rb'"Archive".*"Archive\.Lists"'),
        ("subscribe", ("Archive.Lists",), "OK", rb""),
        ("lsub", ('""', "*"), "OK", rb'"INBOX".*"Archive\.Lists"'),
        ("delete", ("Archive",), "NO", rb"CANNOT"),
        ("delete", ("Archive.Lists",), "OK", rb""),
        ("status", ("INBOX", "(MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)"), "OK",
         rb'"INBOX" \(MESSAGES 2 RECENT 2 UIDNEXT \d+ UIDVALIDITY \d+ UNSEEN 2\)'),
        ("select", ("Nowhere",), "NO", rb"NONEXISTENT"),
    ]),
]


class ImapClientTest(unittest.TestCase):
    CONFIG = ()

    @classmethod
    def setUpClass(cls):
        cls.imap_port = free_port()
        cls.kest = KestInstance(["listen imap 127.0.0.1:%d" % cls.imap_port] + list(cls.CONFIG)).start()
        cls.kest.add_domain(DOMAIN)
        cls.users = 0

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def new_user(self, messages=(MULTIPART, PLAIN)):
        type(self).users += 1
        user = "user%d@%s" % (self.users, DOMAIN)
        self.kest.add_mailbox(user, PASSWORD)
        for message in messages:
            with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30) as client:
                client.sendmail("ann@example.net", [user], message)
        return user

    def play(self, name, steps, user, client):
        for method, arguments, status, pattern in steps:
            arguments = tuple(a.replace("{user}", user) if isinstance(a, str) else a for a in arguments)
            typ, data = getattr(client, method)(*arguments)
            got = flatten(data)
            where = "%s: %s%r -> %s %r" % (name, method, arguments, typ, got[:300])
            self.assertEqual(typ, status, where)
            self.assertRegex(got, re.compile(pattern, re.S), where)

    def test_rows(self):
        for name, steps in ROWS:
            with self.subTest(name):
                user = self.new_user()
                client = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
                try:
                    self.play(name, steps, user, client)
                finally:
                    client.shutdown()

    def test_kestctl_status_tries_the_imap_address(self):
        self.assertIn("imap 127.0.0.1:%d: accepts connections" % self.imap_port, self.kest.kestctl("status"))

    def test_authenticate_plain_and_uids_shared_with_pop3(self):
        import poplib
        user = self.new_user()
        client = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
        client.authenticate("PLAIN", lambda _: ("\0%s\0%s" % (user, PASSWORD)).encode())
        client.select("INBOX")
        typ, data = client.uid("SEARCH", None, "ALL")
        uids = data[0].split()
        client.logout()
        pop = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=30)
        pop.user(user)
        pop.pass_(PASSWORD)
        self.assertEqual([line.split()[1] for line in pop.uidl()[1]], uids)
        pop.quit()

    def raw(self, user=None):
        sock = socket.create_connection(("127.0.0.1", self.imap_port), timeout=20)
        reader = sock.makefile("rb")
        self.assertTrue(reader.readline().startswith(b"* OK [CAPABILITY"))
        if user:
            sock.sendall(("l LOGIN %s %s\r\n" % (user, PASSWORD)).encode())
            self.assertIn(b"l OK", reader.readline())
        return sock, reader

    def until(self, reader, tag):
        lines = []
        while True:
            line = reader.readline()
            lines.append(line)
            if line.startswith(tag + b" ") or not line:
                return lines

    def test_literal_plus_split_across_packets(self):
        user = self.new_user(())
        sock, reader = self.raw(user)
        message = b"Subject: in pieces\r\n\r\n" + b"x" * 3000 + b"\r\n"
        command = b"a APPEND INBOX (\\Flagged) {%d+}\r\n" % len(message) + message + b"\r\n"
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for at in range(0, len(command), 997):
            sock.sendall(command[at:at + 997])
            time.sleep(0.01)
        self.assertRegex(self.until(reader, b"a")[-1], rb"^a OK \[APPENDUID \d+ \d+\]")
        sock.sendall(b"s SELECT INBOX\r\nf FETCH 1 (FLAGS BODY.PEEK[TEXT])\r\n")
        self.until(reader, b"s")
        fetched = b"".join(self.until(reader, b"f"))
        self.assertIn(b"\\Flagged", fetched)
        self.assertIn(b"x" * 3000, fetched)
        sock.close()

    def test_pipelined_commands(self):
        user = self.new_user()
        sock, reader = self.raw()
        sock.sendall(("l LOGIN %s %s\r\ns SELECT INBOX\r\n" % (user, PASSWORD)).encode() +
                     b"".join(b"f%d FETCH 1:2 (UID RFC822.SIZE)\r\n" % i for i in range(50)) + b"z LOGOUT\r\n")
        self.assertIn(b"l OK", self.until(reader, b"l")[-1])
        self.assertIn(b"s OK", self.until(reader, b"s")[-1])
        for i in range(50):
            lines = self.until(reader, b"f%d" % i)
            self.assertEqual(len(lines), 3, lines)
            self.assertIn(b"OK FETCH completed", lines[-1])
        self.assertEqual(self.until(reader, b"z")[-1], b"z OK LOGOUT completed\r\n")
        sock.close()

    def test_idle_hears_of_new_mail(self):
        user = self.new_user(())
        sock, reader = self.raw(user)
        sock.sendall(b"s SELECT INBOX\r\n")
        self.until(reader, b"s")
        sock.sendall(b"i IDLE\r\n")
        self.assertEqual(reader.readline(), b"+ idling\r\n")
        started = time.time()
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30) as client:
            client.sendmail("ann@example.net", [user], PLAIN)
        delivered = time.time()
        self.assertEqual(reader.readline(), b"* 1 EXISTS\r\n")
        self.assertLess(time.time() - delivered, 1.0, "delivery took %.2f s" % (delivered - started))
        self.assertEqual(reader.readline(), b"* 1 RECENT\r\n")
        sock.sendall(b"DONE\r\n")
        self.assertEqual(reader.readline(), b"i OK IDLE terminated\r\n")
        sock.close()


class ImapTlsTest(unittest.TestCase):
    """With a certificate: STARTTLS and imaps; no login in plain text."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kest-imap-tls-")
        cert, key = make_certificate(cls.work)
        cls.imap_port, cls.imaps_port = free_port(), free_port()
        cls.kest = KestInstance(["listen imap 127.0.0.1:%d" % cls.imap_port, "listen imaps 127.0.0.1:%d" % cls.imaps_port,
                                 "tlscertificate " + cert, "tlskey " + key]).start()
        cls.kest.add_domain(DOMAIN)
        cls.kest.add_mailbox("joe@" + DOMAIN, PASSWORD)
        cls.context = ssl.create_default_context(cafile=cert)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_login_needs_starttls(self):
        client = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
        self.assertIn("STARTTLS", client.capabilities)
        self.assertIn("LOGINDISABLED", client.capabilities)
        self.assertNotIn("AUTH=PLAIN", client.capabilities)
        typ, data = client._simple_command("LOGIN", "joe@" + DOMAIN, PASSWORD)
        self.assertEqual(typ, "NO")
        self.assertIn(b"PRIVACYREQUIRED", flatten(data))
        typ, _ = client.starttls(ssl_context=self.context)
        self.assertEqual(typ, "OK")
        client.capability()
        self.assertNotIn("STARTTLS", client.capabilities)
        self.assertIn("AUTH=PLAIN", client.capabilities)
        self.assertEqual(client.login("joe@" + DOMAIN, PASSWORD)[0], "OK")
        client.logout()
        self.assertTrue(self.kest.wait_for_log("TLS started: TLSv1."))

    def test_imaps_from_the_first_byte(self):
        client = imaplib.IMAP4_SSL("127.0.0.1", self.imaps_port, ssl_context=self.context, timeout=30)
        self.assertNotIn("STARTTLS", client.capabilities)
        self.assertIn("AUTH=PLAIN", client.capabilities)
        self.assertEqual(client.login("joe@" + DOMAIN, PASSWORD)[0], "OK")
        self.assertEqual(client.select("INBOX")[0], "OK")
        client.logout()

    def test_commands_sent_behind_starttls_are_dropped(self):
        sock = socket.create_connection(("127.0.0.1", self.imap_port), timeout=20)
        reader = sock.makefile("rb")
        reader.readline()
        sock.sendall(b"t STARTTLS\r\nx LOGIN joe@example.com s3cret\r\n")
        self.assertEqual(reader.readline(), b"t OK Begin TLS negotiation now\r\n")
        tls = self.context.wrap_socket(sock, server_hostname="mail.test")
        tls_reader = tls.makefile("rb")
        tls.sendall(b"n NOOP\r\n")
        self.assertEqual(tls_reader.readline(), b"n OK NOOP completed\r\n", "the injected LOGIN must not run")
        tls.close()


if __name__ == "__main__":
    unittest.main()
