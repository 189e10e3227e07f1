"""Outbound delivery as DNS decides it, end to end on loopback only: the
real kest, the scripted DNS server of tests/support (which forges, floods,
fails and stays silent on demand) as its gateway, and aiosmtpd receivers on
port 25 of loopback addresses. The addresses are derived from the process
id, so that runs at the same time do not meet."""
import os
import smtplib
import time
import unittest

from kest_instance import KestInstance
from scripted_dns import ScriptedDns
from smtp_receiver import receiver, wait

NET = "127.0.%d." % (100 + os.getpid() % 100)
DNS = NET + "53"          # the forger sends from the next address up
REAL = NET + "25"
AONLY = NET + "26"
ATTACKER = NET + "66"
RECORDS = [
    ["forged.test", "MX", 10, "mx.forged.test"], ["mx.forged.test", "A", REAL], ["evil.test", "A", ATTACKER],
    ["flood.test", "MX", 10, "mx.forged.test"],
    ["aonly.test", "A", AONLY],
    ["nullmx.test", "MX", 0, "."],
]
CONFIG = {
    "zone": "test", "records": RECORDS, "servfail": ["fail.test"], "silent": ["silent.test"],
    "forge": {"kinds": ["wrong-id", "other-port", "other-address", "containing-question", "other-type"],
              "a": ATTACKER, "mx": "evil.test", "names": ["forged.test", "mx.forged.test"]},
    "junk": {"rate": 1000, "seconds": 5, "names": ["flood.test", "mx.forged.test"]},
    "delay_ms": 300,  # forged answers and junk come first
}


class OutboundDns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = ScriptedDns(DNS, CONFIG).start()
        cls.receivers = {address: receiver(address) for address in (REAL, AONLY, ATTACKER)}
        cls.kest = KestInstance(["serverhostname mail.local.test", "gateway " + DNS, "tcpidletime 3000"])
        cls.kest.start()
        cls.kest.kestctl("domain", "add", "local.test")
        cls.kest.kestctl("mailbox", "add", "joe@local.test", "secret")

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        for controller, _ in cls.receivers.values():
            controller.stop()
        cls.dns.stop()

    def relay(self, recipients, subject):
        self.kest.relay("joe@local.test", "secret", recipients, "Subject: %s\r\n\r\nbody\r\n" % subject)

    def received(self, address, recipient):
        return self.receivers[address][1].received(recipient)

    def notices(self):
        return self.kest.stored_messages("local.test", "joe")

    def entry(self, recipient):
        """The `queue show` text of the entry for recipient, or None."""
        for line in self.kest.kestctl("queue", "list").splitlines():
            if recipient in line:
                return self.kest.kestctl("queue", "show", line.split()[0])
        return None

    def test_forged_answers_never_change_where_mail_goes(self):
        self.relay(["x@forged.test"], "forged")
        self.assertTrue(wait(lambda: self.received(REAL, "x@forged.test")), self.kest.log())
        self.assertFalse(self.received(ATTACKER, "x@forged.test"))
        self.assertIn("MX Records found: mx.forged.test. [%s]" % REAL, self.kest.log())
        self.assertNotIn(ATTACKER, self.kest.log())

    def test_junk_flood_does_not_delay_a_delivery(self):
        start = time.time()
        self.relay(["y@flood.test"], "flood")
        self.assertTrue(wait(lambda: self.received(REAL, "y@flood.test"), 15), self.kest.log())
        # The answers come 300 ms after the question, the junk for 5 s after it.
        self.assertLess(time.time() - start, 10)

    def test_permanent_outcomes_go_back_and_the_domain_itself_is_the_exchanger_without_mx(self):
        before = len(self.notices())
        self.relay(["a@aonly.test", "n@nullmx.test", "m@missing.test"], "outcomes")
        self.assertTrue(wait(lambda: self.received(AONLY, "a@aonly.test")), self.kest.log())
        self.assertTrue(wait(lambda: len(self.notices()) >= before + 2), self.kest.log())
        notices = b"".join(self.notices()[before:])
        for reason in (b"Domain nullmx.test does not accept mail (null MX).",
                       b"DNS Failure on missing.test. The domain does not exist (NXDOMAIN)."):
            self.assertIn(b"This message had permanent fatal error: " + reason, notices)
        self.assertIsNone(self.entry("n@nullmx.test"))
        self.assertIsNone(self.entry("m@missing.test"))

    def test_temporary_outcomes_wait_with_the_reason(self):
        self.relay(["f@fail.test"], "servfail")
        self.assertTrue(wait(lambda: "Retries:     1" in (self.entry("f@fail.test") or "")), self.kest.log())
        self.assertIn("Last error:  DNS Failure on fail.test. The DNS server %s answered SERVFAIL (server failure)."
                      % DNS, self.entry("f@fail.test"))

    def test_silent_dns_fails_by_its_deadline_while_other_mail_goes(self):
        self.relay(["s@silent.test", "b@aonly.test"], "silent")
        self.assertTrue(wait(lambda: self.received(AONLY, "b@aonly.test")), self.kest.log())
        failure = "DNS Failure on silent.test. No answer from the DNS server %s within 2 s." % DNS
        self.assertNotIn(failure, self.kest.log().split("Caching aonly.test.")[0])
        self.assertTrue(wait(lambda: "Retries:     1" in (self.entry("s@silent.test") or "")), self.kest.log())
        self.assertIn("Last error:  " + failure, self.entry("s@silent.test"))

    def test_recipient_without_domain_is_refused_at_rcpt(self):
        with self.assertRaises(smtplib.SMTPRecipientsRefused) as refused:
            self.relay(["nodomain"], "nodomain")
        code, text = refused.exception.recipients["nodomain"]
        self.assertEqual((code, text), (553, b"5.1.3 The recipient address has no domain."))

    def test_zz_every_question_had_its_own_id(self):
        questions = [q for q in self.dns.questions if not q["tcp"]]
        self.assertGreaterEqual(len(questions), 10)
        self.assertEqual(len({q["id"] for q in questions}), len(questions))
        self.assertGreater(len({q["port"] for q in questions}), 1)


if __name__ == "__main__":
    unittest.main()
