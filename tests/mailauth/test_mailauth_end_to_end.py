"""Mail authentication end to end on loopback: the real kest with its checks
on, asking the scripted DNS server of tests/support for SPF, DKIM, DMARC and
block list records; python3-dkim signing what Kest verifies and verifying
what Kest signed; aiosmtpd receiving what Kest relays; kestctl's records,
checks and doctor."""
import html
import os
import re
import shutil
import smtplib
import ssl
import stat
import subprocess
import threading
import time
import unittest
import urllib.request

from kest_instance import KestInstance, free_port
from mailauth_world import (CLEAN, DNS, ED25519_RECORD, LISTED, NET, RECEIVER, ROAMING, RSA_RECORD, SUBMITTER, ZONES,
                            auth_results, dkimverify, message, reversed_ip, send, signed, zone_txt_records)
from scripted_dns import ScriptedDns
from smtp_receiver import receiver, wait

LOOP = [["l%d.spf.test" % i, "TXT", "v=spf1 include:l%d.spf.test -all" % (i + 1)] for i in range(12)]
RECORDS = LOOP + [
    # SPF, one domain a result.
    ["pass.spf.test", "TXT", "v=spf1 ip4:%s -all" % CLEAN],
    ["fail.spf.test", "TXT", "v=spf1 -all"],
    ["softfail.spf.test", "TXT", "v=spf1 ~all"],
    ["neutral.spf.test", "TXT", "v=spf1 ?all"],
    ["none.spf.test", "A", CLEAN],
    ["loop.spf.test", "TXT", "v=spf1 include:l0.spf.test -all"],
    ["syntax.spf.test", "TXT", "v=spf1 ip4:999.0.0.1 -all"],
    ["mx.spf.test", "TXT", "v=spf1 mx -all"], ["mx.spf.test", "MX", 10, "mail.mx.spf.test"],
    ["mail.mx.spf.test", "A", CLEAN],
    # DMARC: aligned by SPF only, by DKIM only, relaxed and strict, and each policy.
    ["spfonly.test", "TXT", "v=spf1 ip4:%s -all" % CLEAN], ["_dmarc.spfonly.test", "TXT", "v=DMARC1; p=reject"],
    ["_dmarc.dkimonly.test", "TXT", "v=DMARC1; p=reject"],
    ["_dmarc.signed.test", "TXT", "v=DMARC1; p=none"], ["test._domainkey.signed.test", "TXT", RSA_RECORD],
    ["brisbane._domainkey.dkimonly.test", "TXT", ED25519_RECORD], ["test._domainkey.dkimonly.test", "TXT", RSA_RECORD],
    ["relaxed.test", "TXT", "v=spf1 ip4:%s -all" % CLEAN], ["_dmarc.relaxed.test", "TXT", "v=DMARC1; p=reject"],
    ["strict.test", "TXT", "v=spf1 ip4:%s -all" % CLEAN], ["_dmarc.strict.test", "TXT", "v=DMARC1; p=reject; aspf=s"],
    ["reject.test", "TXT", "v=spf1 -all"], ["_dmarc.reject.test", "TXT", "v=DMARC1; p=reject"],
    ["quarantine.test", "TXT", "v=spf1 -all"], ["_dmarc.quarantine.test", "TXT", "v=DMARC1; p=quarantine"],
    ["none.test", "TXT", "v=spf1 -all"], ["_dmarc.none.test", "TXT", "v=DMARC1; p=none"],
    # Block lists: bl.test lists LISTED; refusing.test refuses to answer.
    ["%s.bl.test" % reversed_ip(LISTED), "A", "127.0.0.2"], ["%s.bl.test" % reversed_ip(ROAMING), "A", "127.0.0.2"],
    ["%s.refusing.test" % reversed_ip(CLEAN), "A", "127.255.255.254"],
    ["%s.refusing.test" % reversed_ip(LISTED), "A", "127.255.255.254"],
    # The hosted domain, its relay target and this host.
    ["local.test", "MX", 10, "mail.local.test"], ["mail.local.test", "A", "127.0.0.1"],
    ["local.test", "TXT", "v=spf1 mx -all"], ["_dmarc.local.test", "TXT", "v=DMARC1; p=quarantine"],
    ["1.0.0.127.in-addr.arpa", "PTR", "mail.local.test"],
    ["remote.test", "MX", 10, "mx.remote.test"], ["mx.remote.test", "A", RECEIVER],
]
CONFIG = {"zone": ZONES, "records": RECORDS, "silent": ["silent.spf.test", "slow.test"]}


class MailAuthentication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = ScriptedDns(DNS, CONFIG).start()
        cls.receiver, cls.recorder = receiver(RECEIVER)
        cls.kest = KestInstance(
            ["serverhostname mail.local.test", "gateway " + DNS, "mailauthchecks on", "dnsbl bl.test",
             "dnsbl refusing.test", "tlscertificate kest-cert.pem", "tlskey kest-key.pem",
             "whitelist 127.0.0.1", "listen smtps 127.0.0.1:%d" % cls.free_port()],
            env={"KEST_DNS_WAIT_MS": "300", "KEST_MAILAUTH_WAIT_MS": "2000"})
        cls.kest.kestctl("tls", "selfsigned", "mail.local.test")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "HTML"),
                        os.path.join(cls.kest.dir, "HTML"))
        cls.added = cls.kest.kestctl("domain", "add", "local.test")
        cls.kest.kestctl("mailbox", "add", "bob@local.test", "secret")
        cls.kest.kestctl("mailbox", "add", "joe@local.test", "secret")
        cls.kest.start()
        cls.records = cls.kest.kestctl("dns", "records", "local.test")
        for owner, value in zone_txt_records(cls.records).items():
            if "._domainkey." in owner:
                cls.dns.add(owner, "TXT", value)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        cls.receiver.stop()
        cls.dns.stop()

    @staticmethod
    def free_port():
        return free_port()

    def stored(self):
        return self.kest.stored_messages("local.test", "bob")

    def deliver(self, source, sender, data, helo="mx.outside.test"):
        """Sends to bob from an outside address; (code, text, the new stored message or None)."""
        before = len(self.stored())
        code, text = send(self.kest, source, sender, ["bob@local.test"], data, helo)
        after = self.stored()
        return code, text, after[-1] if len(after) > before else None

    def relayed(self, subject):
        """Joe relays a message through Kest (from 127.0.0.1, authorised) to
        the loopback receiver; the bytes that arrived."""
        data = message("Joe <joe@local.test>", subject).replace(b"To: bob@local.test", b"To: x@remote.test")
        self.kest.deliver("joe@local.test", ["x@remote.test"], data)
        self.assertTrue(wait(lambda: any(subject.encode() in m.content for m in self.recorder.received("x@remote.test"))),
                        self.kest.log())
        return [m.content for m in self.recorder.received("x@remote.test") if subject.encode() in m.content][-1]

    # -------------------------------------------------------------- DKIM

    def test_relayed_mail_verifies_with_the_published_records_for_both_algorithms(self):
        self.assertIn("made DKIM keys for local.test", self.added)
        got = self.relayed("relayed both")
        self.assertEqual(len(re.findall(rb"(?m)^DKIM-Signature:", got)), 2, got)
        self.assertIn(b"a=rsa-sha256", got)
        self.assertIn(b"a=ed25519-sha256", got)
        self.assertIn(b"h=from:to:subject:date:message-id:from;", got)
        # The DNS server publishes what `kestctl dns records` printed (setUpClass).
        self.assertEqual(dkimverify(got, DNS), [True, True])
        # A body or a signed header changed on the way fails, for both.
        self.assertEqual(dkimverify(got.replace(b"Hello Bob", b"Hello Rob"), DNS), [False, False])
        self.assertEqual(dkimverify(got.replace(b"Subject: relayed both", b"Subject: relayed all"), DNS), [False, False])

    def test_local_submission_is_signed_as_it_will_be_sent(self):
        # Bare LF line ends and a line longer than SMTP allows: the queue sends
        # CR LF lines of at most 998 characters, and the signatures must cover those.
        data = (b"From: Joe <joe@local.test>\nTo: x@remote.test\nSubject: submitted long\n"
                b"Date: Sat, 12 Dec 2026 10:00:00 +0000\nMessage-ID: <long@local.test>\n\n"
                b"Hello Bob,\n" + b"0123456789" * 150 + b"\n.dot line\nbye\n")
        out = subprocess.run([os.path.join(self.kest.dir, "kestctl"), "send", "--from", "joe@local.test",
                              "--to", "x@remote.test", "-"], input=data, cwd=self.kest.dir, env=self.kest.env,
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(wait(lambda: any(b"submitted long" in m.content for m in self.recorder.received("x@remote.test"))),
                        self.kest.log())
        got = [m.content for m in self.recorder.received("x@remote.test") if b"submitted long" in m.content][-1]
        self.assertEqual(len(re.findall(rb"(?m)^DKIM-Signature:", got)), 2, got)
        self.assertEqual(dkimverify(got, DNS), [True, True])

    def test_keys_are_private_and_rotation_and_off_take_effect_at_once(self):
        keys = os.path.join(self.kest.dir, "DKIM")
        self.assertEqual(stat.S_IMODE(os.stat(keys).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(keys, "local.test")).st_mode), 0o700)
        for name in os.listdir(os.path.join(keys, "local.test")):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(keys, "local.test", name)).st_mode), 0o600, name)
        out = self.kest.kestctl("dkim", "rotate", "local.test")
        rotated = zone_txt_records(out)
        self.assertEqual(len(rotated), 2, out)
        for owner, value in rotated.items():
            self.dns.add(owner, "TXT", value)
        got = self.relayed("after rotation")
        self.assertTrue(all("._domainkey." in owner and "s=%s;" % owner.split(".")[0] in got.decode() for owner in rotated))
        self.assertEqual(dkimverify(got, DNS), [True, True])
        self.kest.kestctl("dkim", "off", "local.test")
        try:
            self.assertNotIn(b"DKIM-Signature", self.relayed("signing off"))
        finally:
            self.kest.kestctl("dkim", "on", "local.test")
        self.assertIn(b"DKIM-Signature", self.relayed("signing on again"))

    def test_mail_signed_by_python_dkim_verifies_in_kest(self):
        for ed25519, canon in ((False, (b"relaxed", b"relaxed")), (True, (b"relaxed", b"relaxed")),
                               (False, (b"simple", b"simple"))):
            data = signed(message("Ann <ann@dkimonly.test>", "signed %s %s" % (ed25519, canon[0].decode())),
                          "dkimonly.test", "brisbane" if ed25519 else "test", ed25519, canon)
            code, text, stored = self.deliver(CLEAN, "ann@dkimonly.test", data)
            self.assertEqual(code, 250, text)
            results = auth_results(stored)
            self.assertEqual(len(results), 1, stored)
            self.assertIn("dkim=pass", results[0])
            self.assertIn("header.d=dkimonly.test", results[0])
            self.assertIn("dmarc=pass", results[0])  # aligned by DKIM alone: dkimonly.test has no SPF
            self.assertIn("spf=none", results[0])
        # kestctl reaches the same verdict on the stored file.
        path = max((os.path.join(r, f) for r, _, fs in os.walk(os.path.join(self.kest.dir, "MailBox")) for f in fs
                    if "new" in r and "bob" in r.lower()), key=os.path.getmtime)
        out = self.kest.kestctl("dkim", "verify", path)
        self.assertRegex(out, r"dkim=pass d=dkimonly.test s=test a=rsa-sha256")
        self.assertIn("spf=none", out)
        self.assertIn("dmarc=pass", out)

    def test_tampered_and_unknown_signatures_fail_with_their_results(self):
        data = signed(message("Ann <ann@signed.test>", "tampered"), "signed.test", "test")
        cases = [
            ("intact", data, "dkim=pass header.d=signed.test"),
            ("body", data.replace(b"Hello Bob", b"Hello Rob"), "dkim=fail (the body hash did not verify)"),
            ("header", data.replace(b"Subject: tampered", b"Subject: tampered!"), "dkim=fail (the signature did not verify)"),
            ("no key", data.replace(b"s=test", b"s=nokey"), "dkim=permerror (no key record at nokey._domainkey.signed.test)"),
            ("expired", signed(message("Ann <ann@signed.test>", "expired"), "signed.test", "test", expired=True),
             "dkim=fail (the signature has expired)"),
        ]
        for name, bad, wanted in cases:
            code, text, stored = self.deliver(CLEAN, "ann@signed.test", bad)
            self.assertEqual(code, 250, name + ": " + text)
            self.assertIn(wanted, auth_results(stored)[0], name)

    # -------------------------------------------------------------- SPF

    def test_spf_results_from_a_table_of_records(self):
        rows = [
            ("pass.spf.test", "pass"), ("fail.spf.test", "fail"), ("softfail.spf.test", "softfail"),
            ("neutral.spf.test", "neutral"), ("none.spf.test", "none"), ("nowhere.spf.test", "none"),
            ("loop.spf.test", "permerror"), ("syntax.spf.test", "permerror"), ("mx.spf.test", "pass"),
            ("silent.spf.test", "temperror"),
        ]
        for domain, result in rows:
            out = self.kest.kestctl("spf", "check", CLEAN, "mx.outside.test", "someone@" + domain)
            self.assertTrue(out.startswith("spf=%s\n" % result), domain + ": " + out)
        self.assertIn("more than 10 DNS lookups",
                      self.kest.kestctl("spf", "check", CLEAN, "h.test", "a@loop.spf.test"))
        self.assertIn("explanation: fail.spf.test does not allow %s to send its mail" % CLEAN,
                      self.kest.kestctl("spf", "check", CLEAN, "h.test", "a@fail.spf.test"))
        # The null sender: the HELO name is checked.
        self.assertTrue(self.kest.kestctl("spf", "check", CLEAN, "pass.spf.test", "<>").startswith("spf=pass"))

    # -------------------------------------------------------------- DMARC

    def test_dmarc_alignment_and_policies(self):
        rows = [
            # sender (MAIL FROM), From, expected reply, A-R parts, spam mark
            ("a@spfonly.test", "a@spfonly.test", 250, ["spf=pass", "dkim=none", "dmarc=pass"], False),
            ("bounce@relaxed.test", "a@news.relaxed.test", 250, ["spf=pass", "dmarc=pass"], False),
            ("bounce@strict.test", "a@news.strict.test", 550, [], False),
            ("a@reject.test", "a@reject.test", 550, [], False),
            ("a@quarantine.test", "a@quarantine.test", 250, ["spf=fail", "dmarc=fail"], True),
            ("a@none.test", "a@none.test", 250, ["spf=fail", "dmarc=fail", "p=none"], False),
        ]
        for sender, author, wanted, parts, marked in rows:
            code, text, stored = self.deliver(CLEAN, sender, message(author, "dmarc " + author))
            self.assertEqual(code, wanted, "%s: %s" % (author, text))
            if wanted == 550:
                self.assertTrue(text.startswith("5.7.1 Message refused: the DMARC policy of "), text)
                self.assertIsNone(stored, author)
                continue
            results = auth_results(stored)[0]
            for part in parts:
                self.assertIn(part, results, author)
            self.assertEqual(b"X-Spam-Flag: YES" in stored, marked, author)

    def test_forged_results_in_our_name_are_removed_and_others_kept(self):
        extra = ("Authentication-Results: mail.local.test; dkim=pass header.d=bank.test\r\n"
                 "Authentication-Results: other.example; spf=pass\r\n")
        code, text, stored = self.deliver(CLEAN, "a@spfonly.test", message("a@spfonly.test", "forged results", extra))
        self.assertEqual(code, 250, text)
        results = auth_results(stored)
        self.assertEqual(len(results), 2, stored)
        self.assertTrue(results[0].startswith("mail.local.test; spf=pass"), results)
        self.assertTrue(results[1].startswith("other.example;"), results)

    def test_a_silent_dns_server_delays_one_session_only_and_then_451(self):
        outcome = {}

        def slow():
            start = time.time()
            outcome["slow"] = send(self.kest, CLEAN, "a@slow.test", ["bob@local.test"], message("a@slow.test", "slow"))
            outcome["seconds"] = time.time() - start

        thread = threading.Thread(target=slow)
        thread.start()
        time.sleep(0.3)
        start = time.time()
        code, text, _ = self.deliver(CLEAN, "a@spfonly.test", message("a@spfonly.test", "meanwhile"))
        self.assertEqual(code, 250, text)
        self.assertLess(time.time() - start, 1.5)
        thread.join(30)
        self.assertEqual(outcome["slow"][0], 451, outcome)
        self.assertTrue(outcome["slow"][1].startswith("4.7.0 "), outcome)
        self.assertGreaterEqual(outcome["seconds"], 1.9)

    # -------------------------------------------------------------- block lists

    def test_block_lists(self):
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30, source_address=(LISTED, 0)) as c:
            c.ehlo("listed.test")
            c.mail("a@spfonly.test")
            code, text = c.rcpt("bob@local.test")
        self.assertEqual(code, 554)
        self.assertEqual(text.decode(), "5.7.1 Service unavailable; client [%s] blocked using bl.test" % LISTED)
        # refusing.test's 127.255.255.254 is no listing: CLEAN's mail is taken, and it is logged once.
        code, text, stored = self.deliver(CLEAN, "a@spfonly.test", message("a@spfonly.test", "clean peer"))
        self.assertEqual(code, 250, text)
        self.assertEqual(self.kest.log().count("Block list refuses to answer (counted as not listed): refusing.test"), 1)

    def test_logged_in_and_white_listed_peers_are_never_looked_up(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        port = int(re.search(r"listen smtps 127.0.0.1:(\d+)", open(os.path.join(self.kest.dir, "kest.cfg")).read()).group(1))
        with smtplib.SMTP_SSL("127.0.0.1", port, timeout=30, context=context, source_address=(SUBMITTER, 0)) as c:
            c.login("joe@local.test", "secret")
            c.sendmail("joe@local.test", ["bob@local.test"], message("joe@local.test", "submitted"))
        # On the plain port, from an address bl.test lists: STARTTLS and a login before MAIL.
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30, source_address=(ROAMING, 0)) as c:
            c.starttls(context=context)
            c.login("joe@local.test", "secret")
            self.assertEqual(c.sendmail("joe@local.test", ["bob@local.test"], message("joe@local.test", "logged in")), {})
        self.kest.deliver("a@spfonly.test", ["bob@local.test"], message("a@spfonly.test", "white listed"))
        names = [q["name"].lower() for q in self.dns.questions]
        for peer in (SUBMITTER, ROAMING, "127.0.0.1"):
            asked = ["%s.%s" % (reversed_ip(peer), bl) in names for bl in ("bl.test", "refusing.test")]
            self.assertEqual(asked, [False, False], names)

    # -------------------------------------------------------------- records and doctor

    def test_dns_records_and_doctor(self):
        out = self.records
        self.assertRegex(out, r"(?m)^local\.test\.\s+IN\s+MX\s+10 mail\.local\.test\.$")
        self.assertRegex(out, r'(?m)^local\.test\.\s+IN\s+TXT\s+"v=spf1 mx -all"')
        self.assertRegex(out, r'(?m)^_dmarc\.local\.test\.\s+IN\s+TXT\s+"v=DMARC1; p=quarantine; adkim=r; aspf=r"')
        self.assertIn("p=reject", out)  # the comment on moving on
        rsa = [v for k, v in zone_txt_records(out).items() if "k=rsa" in v][0]
        self.assertGreater(len(rsa), 255)
        self.assertRegex(out, r'\( "v=DKIM1; k=rsa; p=[^"]{237}"\n\t"[^"]+" \)')
        # The web administration's domain page shows the same records.
        page = urllib.request.urlopen("http://127.0.0.1:%d/domain/local.test/index.html" % self.kest.web_port,
                                      timeout=30).read().decode()
        shown = html.unescape(re.search(r"<pre>(.*?)</pre>", page, re.S).group(1))
        self.assertEqual(zone_txt_records(shown), zone_txt_records(self.kest.kestctl("dns", "records", "local.test")))

        doctor = subprocess.run([os.path.join(self.kest.dir, "kestctl"), "doctor", "local.test"], cwd=self.kest.dir,
                                env=self.kest.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(doctor.returncode, 0, doctor.stdout + doctor.stderr)
        for line in ("MX     ok", "SPF    ok", "DKIM   ok", "DMARC  ok", "PTR    ok"):
            self.assertIn(line, doctor.stdout)

        # A domain that publishes nothing: each missing record is named.
        self.kest.kestctl("domain", "add", "bare.test")
        doctor = subprocess.run([os.path.join(self.kest.dir, "kestctl"), "doctor", "bare.test"], cwd=self.kest.dir,
                                env=self.kest.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(doctor.returncode, 1, doctor.stdout)
        for what in ("MX     PROBLEM", "SPF    PROBLEM", "DKIM   PROBLEM", "DMARC  PROBLEM"):
            self.assertIn(what, doctor.stdout)
        # A DNS server that refuses: unknown, never a problem of the domain.
        self.kest.kestctl("domain", "add", "down.example")
        doctor = subprocess.run([os.path.join(self.kest.dir, "kestctl"), "doctor", "down.example"],
                                cwd=self.kest.dir, env=self.kest.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(doctor.returncode, 3, doctor.stdout)
        self.assertNotIn("PROBLEM", doctor.stdout)
        self.assertIn("MX     unknown", doctor.stdout)


class OtherSettings(unittest.TestCase):
    """Instances of their own: the checks off, dmarcreject off, a DNS server
    that cannot be reached."""
    @classmethod
    def setUpClass(cls):
        cls.dns = ScriptedDns(DNS, CONFIG).start()

    @classmethod
    def tearDownClass(cls):
        cls.dns.stop()

    def test_checks_off_replies_and_stored_bytes_are_as_without_mail_authentication(self):
        with KestInstance(["serverhostname mail.local.test", "gateway " + DNS]) as kest:  # mailauthchecks off
            kest.kestctl("domain", "add", "local.test")
            kest.kestctl("mailbox", "add", "bob@local.test", "secret")
            data = message("a@reject.test", "checks off")
            code, text = send(kest, CLEAN, "a@reject.test", ["bob@local.test"], data)
            # The reply counts the data as sent: the stuffed dot and the final "." line.
            self.assertEqual((code, text), (250, "Message received %d bytes" % (len(data) + 4)))
            stored = kest.stored_messages("local.test", "bob")[0]
            head = (r"Return-Path: <a@reject\.test>\r\nReceived: from %s \(\[%s\] helo=mx\.outside\.test\)\r\n"
                    r"\tby mail\.local\.test \(Kest Mail Server\) with ESMTP\r\n\tid [0-9A-F]+-1\r\n\tfor bob@local\.test; "
                    r"\w\w\w, \d\d \w\w\w \d{4} \d\d:\d\d:\d\d -0000\r\n" % (re.escape(CLEAN), re.escape(CLEAN)))
            self.assertRegex(stored.decode(), "^" + head + re.escape(data.decode()) + "$")
            self.assertFalse([q for q in self.dns.questions if "reject.test" in q["name"]])

    def test_dmarcreject_off_marks_and_an_unreachable_dns_server_is_unknown_to_the_doctor(self):
        with KestInstance(["serverhostname mail.local.test", "gateway " + DNS, "mailauthchecks on",
                           "dmarcreject off"], env={"KEST_DNS_WAIT_MS": "300"}) as kest:
            kest.kestctl("domain", "add", "local.test")
            kest.kestctl("mailbox", "add", "bob@local.test", "secret")
            code, text = send(kest, CLEAN, "a@reject.test", ["bob@local.test"], message("a@reject.test", "no reject"))
            self.assertEqual(code, 250, text)
            stored = kest.stored_messages("local.test", "bob")[0]
            self.assertIn("dmarc=fail", auth_results(stored)[0])
            self.assertIn(b"X-Spam-Flag: YES", stored)

            # Nothing answers at NET.54: every record is unknown, none a problem.
            config = os.path.join(kest.dir, "kest.cfg")
            with open(config, newline="") as f:
                text = f.read()
            with open(config, "w", newline="") as f:
                f.write(text.replace("gateway " + DNS, "gateway " + NET + "54"))
            doctor = subprocess.run([os.path.join(kest.dir, "kestctl"), "doctor", "local.test"], cwd=kest.dir,
                                    env=kest.env, capture_output=True, text=True, timeout=120)
            self.assertEqual(doctor.returncode, 3, doctor.stdout + doctor.stderr)
            self.assertNotIn("PROBLEM", doctor.stdout)
            for what in ("MX", "SPF", "DKIM", "DMARC", "PTR"):
                self.assertRegex(doctor.stdout, r"(?m)^%s\s+unknown" % what)


if __name__ == "__main__":
    unittest.main()
