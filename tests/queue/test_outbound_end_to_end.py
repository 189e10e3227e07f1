"""Outbound delivery end to end, on loopback only: the real kest, Debian's
nsd serving MX and A records that point at loopback addresses, and
aiosmtpd receiving on port 25 of loopback addresses."""
import os
import signal
import subprocess
import tempfile
import time
import unittest

from kest_instance import KestInstance
from smtp_receiver import receiver, wait

NSD = "/usr/sbin/nsd"
DNS = "127.0.53.21"
MX_A = "127.0.25.1"
MX_B = "127.0.25.2"
ZONE = """$ORIGIN test.
$TTL 3600
@ IN SOA ns.test. admin.test. 1 3600 600 86400 3600
@ IN NS ns.test.
ns IN A 127.0.53.21
remote IN MX 10 mx.remote.test.
mx.remote IN A 127.0.25.1
static IN MX 10 mx.remote.test.
zeros IN MX 10 a.nowhere.test.
zeros IN MX 20 b.nowhere.test.
zeros IN MX 30 mx.remote.test.
allzero IN MX 10 a.nowhere.test.
"""


# A relayed message arrives as it was received: nothing is added at its end.
TRAILER = b""




class OutboundEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kest-out-nsd-")
        with open(os.path.join(cls.tmp, "zone"), "w") as f:
            f.write(ZONE)
        with open(os.path.join(cls.tmp, "conf"), "w") as f:
            f.write('server:\n  ip-address: %s\n  port: 53\n  username: ""\n  chroot: ""\n  database: ""\n'
                    '  zonesdir: "%s"\n  pidfile: "%s/pid"\n  xfrdfile: "%s/xfrd"\n  zonelistfile: "%s/list"\n'
                    '  logfile: "%s/log"\n  server-count: 1\n  do-ip6: no\nremote-control:\n  control-enable: no\n'
                    'zone:\n  name: "test."\n  zonefile: "%s/zone"\n' % ((DNS,) + (cls.tmp,) * 6))
        cls.nsd = subprocess.Popen([NSD, "-d", "-c", os.path.join(cls.tmp, "conf")])
        cls.a, cls.ra = receiver(MX_A)
        cls.b, cls.rb = receiver(MX_B)
        # One connection per domain: the entries of a domain ride on it.
        cls.kest = KestInstance(["serverhostname mail.local.test", "gateway " + DNS, "tcpidletime 3000",
                                 "maxdomainconnections 1"])
        with open(os.path.join(cls.kest.dir, "StaticRoutes.txt"), "w") as f:
            f.write("static.test %s\n" % MX_B)
        os.symlink("kestctl", os.path.join(cls.kest.dir, "sendmail"))
        cls.kest.start()
        cls.kest.kestctl("domain", "add", "local.test")
        cls.kest.kestctl("mailbox", "add", "joe@local.test", "secret")

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        cls.a.stop()
        cls.b.stop()
        cls.nsd.send_signal(signal.SIGTERM)
        cls.nsd.wait(10)

    def relay(self, recipients, message):
        self.kest.relay("joe@local.test", "secret", recipients, message)

    def received(self, recorder, recipient):
        return recorder.received(recipient)

    def test_1_relayed_whole_and_same_connection_for_the_same_domain(self):
        message = b"From: joe@local.test\r\nTo: x@remote.test\r\nSubject: out\r\n\r\n" + (
                   b"line one\r\n.\r\n.leading dot\r\n" + b"z" * 70 + b"\r\n") * 80 + b"end\r\n"
        self.relay(["x@remote.test", "y@remote.test"], message)
        self.assertTrue(wait(lambda: self.received(self.ra, "x@remote.test") and
                             self.received(self.ra, "y@remote.test")), self.kest.log())
        x = self.received(self.ra, "x@remote.test")[0]
        y = self.received(self.ra, "y@remote.test")[0]
        self.assertEqual(x[1], "joe@local.test")
        self.assertEqual(x[0], y[0], "the second entry went over a new connection")
        # Byte for byte as sent, then the line the stored terminating "." became
        # and the empty line before the client's own terminator.
        expected = message + TRAILER
        self.assertTrue(x[3].startswith(b"Return-Path: <joe@local.test>\r\nReceived: "), x[3][:200])
        self.assertTrue(x[3].endswith(expected), x[3][-200:])
        self.assertIn("MAIL ...Next message", self.kest.log())
        self.assertIn("MX Records found: mx.remote.test. [127.0.25.1]", self.kest.log())
        self.assertTrue(wait(lambda: "0 entries" in self.kest.kestctl("queue", "list")))

    def test_2_missing_domain_returned_and_static_route(self):
        notices = len(self.kest.stored_messages("local.test", "joe"))
        self.relay(["nobody@missing.test", "s@static.test"], b"Subject: two\r\n\r\nbody\r\n")
        self.assertTrue(wait(lambda: self.received(self.rb, "s@static.test")), self.kest.log())
        # NXDOMAIN is for good: the message goes back to its sender at once.
        reason = "DNS Failure on missing.test. The domain does not exist (NXDOMAIN)."
        self.assertTrue(wait(lambda: len(self.kest.stored_messages("local.test", "joe")) > notices, 60), self.kest.log())
        notice = self.kest.stored_messages("local.test", "joe")[-1]
        self.assertIn(b"Subject: Returned Mail", notice)
        self.assertIn(b"This message had permanent fatal error: " + reason.encode(), notice)
        self.assertIn("MAIL " + reason, self.kest.log())
        self.assertIn("0 entries", self.kest.kestctl("queue", "list"))

    def test_3_kestctl_send_and_sendmail(self):
        out = subprocess.run([os.path.join(self.kest.dir, "kestctl"), "send", "--from", "joe@local.test",
                              "--to", "joe@local.test", "--to", "far@remote.test", "-"],
                             input=b"Subject: sent\n\n.dot\nbody\n", env=self.kest.env, capture_output=True,
                             timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(wait(lambda: self.received(self.ra, "far@remote.test")), self.kest.log())
        sent = self.received(self.ra, "far@remote.test")[0]
        self.assertEqual(sent[1], "joe@local.test")
        self.assertTrue(sent[3].startswith(b"Return-Path: <joe@local.test>\r\nReceived: from local user id 0\r\n"),
                        sent[3])
        self.assertTrue(sent[3].endswith(b"\r\nSubject: sent\r\n\r\n.dot\r\nbody\r\n"), sent[3])
        local = self.kest.stored_messages("local.test", "joe")
        self.assertTrue(any(m.endswith(b"Subject: sent\r\n\r\n.dot\r\nbody\r\n") for m in local), local)

        mail = b"To: Far <far2@remote.test>\nBcc: hidden@remote.test\nSubject: cron\n\n.\nreport\n"
        out = subprocess.run([os.path.join(self.kest.dir, "sendmail"), "-t", "-oi", "-odi"], input=mail,
                             env=self.kest.env, capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(wait(lambda: self.received(self.ra, "far2@remote.test") and
                             self.received(self.ra, "hidden@remote.test")), self.kest.log())
        got = self.received(self.ra, "far2@remote.test")[0]
        self.assertEqual(got[1], "root@mail.local.test")
        self.assertTrue(got[3].endswith(b"\r\nTo: Far <far2@remote.test>\r\nSubject: cron\r\n\r\n.\r\nreport\r\n"),
                        got[3])

    def test_4_receiver_down_then_retry(self):
        self.a.stop()
        try:
            self.relay(["late@remote.test"], b"Subject: late\r\n\r\nlate\r\n")
            self.assertTrue(wait(lambda: "Connection failed to 127.0.25.1" in self.kest.log()), self.kest.log())
        finally:
            self.__class__.a, self.__class__.ra = receiver(MX_A)
        self.assertIn("late@remote.test", self.kest.kestctl("queue", "list"))
        self.kest.kestctl("queue", "retry")
        self.assertTrue(wait(lambda: self.received(self.ra, "late@remote.test")), self.kest.log())

    def test_5_crash_during_delivery_loses_nothing(self):
        self.ra.delay = 3
        self.relay(["crash@remote.test"], b"Subject: crash\r\n\r\ncrash\r\n")
        self.assertTrue(wait(lambda: self.kest.log().count("Out: DATA sent") >= 1 and
                             "crash@remote.test" in self.kest.log()))
        time.sleep(0.5)
        child = subprocess.run(["pgrep", "-P", str(self.kest.process.pid)], capture_output=True, text=True)
        for pid in child.stdout.split():
            os.kill(int(pid), signal.SIGKILL)
        self.ra.delay = 0
        before = self.kest.log().count("Child process initialized.")
        self.kest.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait(lambda: self.kest.log().count("Child process initialized.") > before))
        self.kest.kestctl("queue", "retry")
        self.assertTrue(wait(lambda: self.received(self.ra, "crash@remote.test") and
                             "0 entries" in self.kest.kestctl("queue", "list")), self.kest.log())

    def test_6_address_cache_saved_and_reloaded(self):
        starts = self.kest.log().count("Child process initialized.")
        self.kest.stop()
        with open(os.path.join(self.kest.dir, "CachedIPs.dat"), "rb") as f:
            cache = f.read()
        self.assertEqual(len(cache) % 272, 0)
        self.assertIn(b"\x0bremote.test", cache)
        self.kest.start()
        self.assertTrue(wait(lambda: self.kest.log().count("Child process initialized.") > starts))
        self.relay(["again@remote.test"], b"Subject: again\r\n\r\nagain\r\n")
        self.assertTrue(wait(lambda: self.received(self.ra, "again@remote.test")), self.kest.log())
        self.assertIn("Using cached IP for again@remote.test: 127.0.25.1", self.kest.log())

    def test_7_manual_route_and_candidates_of_zeros(self):
        # The receiver at the exchanger is down; the entry waits. A manual
        # route written into its record then wins over DNS.
        self.a.stop()
        try:
            # A failure of this attempt, not one an earlier test logged: the
            # receiver must not come back before the entry has been tried.
            failed = self.kest.log().count("Connection failed to 127.0.25.1")
            self.relay(["manual@remote.test"], b"Subject: manual\r\n\r\nmanual\r\n")
            self.assertTrue(wait(lambda: self.kest.log().count("Connection failed to 127.0.25.1") > failed
                                 and "manual@remote.test" in self.kest.kestctl("queue", "list")))
        finally:
            self.__class__.a, self.__class__.ra = receiver(MX_A)
        name = self.kest.kestctl("queue", "list").split()[0]
        with open(os.path.join(self.kest.dir, "Queue", name), "r+b") as f:
            f.seek(528)
            f.write(b"\x0c 127.0.25.2 ")
        self.kest.kestctl("queue", "retry", name)
        self.assertTrue(wait(lambda: self.received(self.rb, "manual@remote.test")), self.kest.log())
        self.assertIn("Manual Resolution set for manual@remote.test as 127.0.25.2", self.kest.log())
        # Exchangers without addresses are passed over; none at all ends the attempt.
        self.relay(["z@zeros.test", "n@allzero.test"], b"Subject: zeros\r\n\r\nzeros\r\n")
        self.assertTrue(wait(lambda: self.received(self.ra, "z@zeros.test"), 90), self.kest.log())
        self.assertIn("MX Records found: a.nowhere.test. [0.0.0.0], b.nowhere.test. [0.0.0.0], "
                      "mx.remote.test. [127.0.25.1]", self.kest.log())
        # An exchanger without an address is a failure for now, with its reason.
        self.assertTrue(wait(lambda: "MX Records found: a.nowhere.test. [0.0.0.0]\r\n" in self.kest.log(), 90))
        self.assertTrue(wait(lambda: "retries 1" in self.kest.kestctl("queue", "list")), self.kest.log())
        listing = self.kest.kestctl("queue", "list")
        self.assertIn("n@allzero.test", listing)
        name = listing.split()[0]
        self.assertIn("Last error:  No usable address for the mail exchangers of allzero.test: a.nowhere.test.: "
                      "The name does not exist (NXDOMAIN).", self.kest.kestctl("queue", "show", name))
        self.kest.kestctl("queue", "delete", name)


if __name__ == "__main__":
    unittest.main()
