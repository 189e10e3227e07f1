"""The real kest under conditions a stranger or a busy machine creates: a
store held busy by another process while a message is stored, and a client
that sends without ever reading the replies. Clients are Python's smtplib
and plain sockets."""

import os
import smtplib
import socket
import sqlite3
import sys
import threading
import time
import unittest

from kest_instance import KestInstance

MESSAGE = b"Subject: busy\r\n\r\nstored while the store was busy\r\n"


class BusyStore(unittest.TestCase):
    """Another process holds the store's database write lock. A delivery then
    waits on it; meanwhile the other connections must be served, the waiting
    connection must not be dropped as idle, and it must be told to retry."""

    def test_delivery_waiting_on_a_busy_store(self):
        with KestInstance(["tcpidletime 2000"]) as kest:
            kest.kestctl("domain", "add", "example.com")
            kest.kestctl("mailbox", "add", "joe@example.com", "secret")
            with smtplib.SMTP("127.0.0.1", kest.smtp_port, timeout=30) as warm:  # the store is open
                warm.helo("warm")
                warm.mail("ann@foreign.test")
                self.assertEqual(warm.rcpt("joe@example.com")[0], 250)
            db = sqlite3.connect(os.path.join(kest.dir, "MailBox", "store.db"), timeout=1, isolation_level=None)
            db.execute("BEGIN IMMEDIATE")
            outcome = {}

            def send():
                try:
                    with smtplib.SMTP("127.0.0.1", kest.smtp_port, timeout=60) as client:
                        client.sendmail("ann@foreign.test", ["joe@example.com"], MESSAGE)
                    outcome["code"] = 250
                except smtplib.SMTPResponseException as e:
                    outcome["code"] = e.smtp_code
                except (smtplib.SMTPServerDisconnected, OSError) as e:
                    outcome["error"] = repr(e)

            sender = threading.Thread(target=send)
            sender.start()
            time.sleep(2.5)  # the delivery is waiting; the store's next look at the database is due
            started = time.monotonic()
            with smtplib.SMTP("127.0.0.1", kest.smtp_port, timeout=30) as other:
                other.helo("other")
                other.mail("ann@foreign.test")
                code, _ = other.rcpt("joe@example.com")
            waited = time.monotonic() - started
            sender.join(40)
            db.execute("ROLLBACK")
            db.close()

            self.assertEqual(code, 250)
            self.assertLess(waited, 5, "the other connection waited for the busy store")
            self.assertNotIn("error", outcome, outcome)
            self.assertIn(outcome.get("code"), (250, 451), outcome)
            self.assertNotIn("Idle time expired", kest.log())
            if outcome["code"] == 451:
                self.assertEqual(kest.stored_messages("example.com", "joe"), [])


class NeverReads(unittest.TestCase):
    """A client that pipelines commands and never reads the replies: the
    server stops reading it once its replies pile up, and drops it when they
    make no progress for the idle time."""

    def test_client_that_never_reads(self):
        with KestInstance(["tcpidletime 2000"]) as kest:
            sock = socket.create_connection(("127.0.0.1", kest.smtp_port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(3)
            flood = b"NOOP\r\n" * (48 * 1024 * 1024 // 6)  # 48 MB of commands: far beyond every buffer
            sent = 0
            try:
                while sent < len(flood):
                    sent += sock.send(flood[sent:sent + 65536])
            except (socket.timeout, OSError):
                pass
            self.assertLess(sent, len(flood), "the server read every command without the replies being taken")
            self.assertTrue(kest.wait_for_log("Idle time expired... Disconnecting", 20))
            sock.close()
            with smtplib.SMTP("127.0.0.1", kest.smtp_port, timeout=10) as client:
                self.assertEqual(client.noop()[0], 250)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
