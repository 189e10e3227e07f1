"""The SMTP client with "outboundstarttls on", on loopback only: aiosmtpd
receivers on port 25 of loopback addresses (reached through static
routes), one offering STARTTLS with a test certificate, one offering it
with a handshake that cannot succeed (the client must deliver in plain text
over a new connection), one not offering it."""
import os
import shutil
import sys
import tempfile
import ssl
import unittest

from kest_instance import KestInstance
from mail_clients import make_certificate
from smtp_receiver import receiver, wait

GOOD, BROKEN, PLAIN = "127.0.25.11", "127.0.25.12", "127.0.25.13"




class OutboundStartTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kest-out-tls-")
        cert, key = make_certificate(cls.tmp, "mx.test")
        good = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        good.load_cert_chain(cert, key)
        # Offers STARTTLS, then can agree on no protocol the client speaks.
        broken = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        broken.load_cert_chain(cert, key)
        broken.minimum_version = ssl.TLSVersion.TLSv1
        broken.maximum_version = ssl.TLSVersion.TLSv1_1
        cls.receivers = {GOOD: receiver(GOOD, good), BROKEN: receiver(BROKEN, broken), PLAIN: receiver(PLAIN)}
        cls.kest = KestInstance(["serverhostname mail.local.test", "outboundstarttls on", "tcpidletime 3000"])
        with open(os.path.join(cls.kest.dir, "StaticRoutes.txt"), "w") as f:
            f.write("good.test %s\nbroken.test %s\nplain.test %s\n" % (GOOD, BROKEN, PLAIN))
        cls.kest.start()
        cls.kest.kestctl("domain", "add", "local.test")
        cls.kest.kestctl("mailbox", "add", "joe@local.test", "secret")
        if not cls.kest.wait_for_log("Mail-Queueing system started", 30):
            raise RuntimeError("the queue thread did not start:\n" + cls.kest.log())

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        for controller, _ in cls.receivers.values():
            controller.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def send(self, recipient):
        self.kest.relay("joe@local.test", "secret", [recipient],
                        b"Subject: to " + recipient.encode() + b"\r\n\r\nover the wire\r\n")

    def received(self, address, recipient):
        return self.receivers[address][1].received(recipient)

    def test_delivery_per_peer(self):
        # (receiver, recipient, delivered encrypted, what the log must say)
        cases = [
            (GOOD, "a@good.test", True, "TLS started with %s: TLSv1.3" % GOOD),
            (BROKEN, "b@broken.test", False, "TLS failed with %s: " % BROKEN),
            (PLAIN, "c@plain.test", False, None),
        ]
        for address, recipient, encrypted, logged in cases:
            with self.subTest(recipient=recipient):
                self.send(recipient)
                self.assertTrue(wait(lambda: self.received(address, recipient)), self.kest.log()[-3000:])
                message = self.received(address, recipient)[0]
                self.assertEqual(message.encrypted, encrypted)
                self.assertIn(b"over the wire\r\n", message.content)
                if logged:
                    self.assertIn(logged, self.kest.log())
        log = self.kest.log()
        self.assertIn("trying again in plain text", log)
        self.assertNotIn("TLS started with %s" % PLAIN, log)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
