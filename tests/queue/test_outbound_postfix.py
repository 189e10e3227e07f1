"""Postfix (Debian's package) as the real receiving peer: a private instance
of our own (its own configuration, queue and data directories, two smtpd
listeners on 127.0.0.1 ports of its own, one offering STARTTLS), so nothing
of a system instance is touched or started. Relayed mail must arrive
byte for byte as sent, over plain text and over STARTTLS, with no warning
in Postfix's log. Skipped (77) where Postfix is not installed or cannot
start."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from kest_instance import KestInstance, free_port
from mail_clients import make_certificate
from smtp_receiver import wait

POSTFIX = "/usr/sbin/postfix"
POSTCONF = "/usr/sbin/postconf"
SKIP = 77


def postfix_command(conf, *args):
    # Postfix reports to syslog only; a pseudo-terminal lets it say why.
    return subprocess.run(["script", "-qc", " ".join([POSTFIX, "-c", conf] + list(args)), "/dev/null"],
                          capture_output=True, text=True, timeout=60)


class PrivatePostfix:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kest-postfix-")
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "conf")
        self.mail = os.path.join(self.dir, "mail")
        self.log = os.path.join(self.dir, "postfix.log")
        for sub in ("conf", "queue", "data", "mail"):
            os.mkdir(os.path.join(self.dir, sub))
        shutil.chown(os.path.join(self.dir, "data"), "postfix")
        shutil.chown(self.mail, 65534, 65534)
        self.tls_port, self.plain_port = free_port(), free_port()
        cert, key = make_certificate(self.dir, "mx.postfix.test")
        with open(os.path.join(self.conf, "vmailbox"), "w") as f:
            f.write("rcpt@tls.test tls.test/rcpt/\nrcpt@plain.test plain.test/rcpt/\n")
        strict = ""
        if "smtpd_forbid_bare_newline" in subprocess.run([POSTCONF, "-d"], capture_output=True, text=True).stdout:
            strict = "smtpd_forbid_bare_newline = yes\n"
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write("""compatibility_level = 3.6
queue_directory = {d}/queue
data_directory = {d}/data
myhostname = mx.postfix.test
mydestination =
local_transport = error:no local delivery
alias_maps =
alias_database =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = reject_unauth_destination
smtpd_data_restrictions = reject_unauth_pipelining
virtual_mailbox_domains = tls.test, plain.test
virtual_mailbox_maps = texthash:{d}/conf/vmailbox
virtual_mailbox_base = {d}/mail
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_minimum_uid = 100
default_transport = error:no outbound delivery from this test instance
smtp_dns_support_level = disabled
maillog_file = {d}/postfix.log
maillog_file_prefixes = {d}
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
smtpd_tls_loglevel = 1
{strict}""".format(d=self.dir, cert=cert, key=key, strict=strict))
        shutil.copy("/etc/postfix/master.cf.proto", os.path.join(self.conf, "master.cf"))
        postconf = [POSTCONF, "-c", self.conf]
        subprocess.run(postconf + ["-M#", "smtp/inet"], check=True)
        subprocess.run(postconf + ["-M", "127.0.0.1:%d/inet=127.0.0.1:%d inet n - n - - smtpd" %
                                   (self.tls_port, self.tls_port)], check=True)
        subprocess.run(postconf + ["-M", "127.0.0.1:%d/inet=127.0.0.1:%d inet n - n - - smtpd "
                                   "-o smtpd_tls_security_level=none" % (self.plain_port, self.plain_port)],
                       check=True)
        subprocess.run(postconf + ["-F", "*/*/chroot = n"], check=True)

    def start(self):
        result = postfix_command(self.conf, "start")
        deadline = time.time() + 20
        while time.time() < deadline and not self.listening():
            time.sleep(0.2)
        return self.listening(), result.stdout

    def listening(self):
        out = subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout
        return ":%d " % self.tls_port in out and ":%d " % self.plain_port in out

    def stop(self):
        postfix_command(self.conf, "stop")
        shutil.rmtree(self.dir, ignore_errors=True)

    def delivered(self, domain):
        paths = sorted(glob.glob(os.path.join(self.mail, domain, "rcpt", "new", "*")))
        out = []
        for path in paths:
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def log_text(self):
        try:
            with open(self.log, "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def message_for(domain):
    long_line = b"L" * 1500
    return (b"Date: Sun, 13 Dec 2026 08:00:00 +0000\r\nMessage-ID: <%s@kest.test>\r\n"
            b"From: a@outside.test\r\nTo: rcpt@%s\r\nSubject: to postfix\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
            b"\r\nfirst line\r\n.\r\n.leading dot\r\n..two dots\r\ncaf\xc3\xa9\r\n" % (domain, domain)
            + long_line + b"\r\nlast line\r\n")


def as_stored(message):
    """What Postfix's Maildir holds of the message as Kest sends it: lines
    over 998 characters folded with a blank, LF line ends."""
    lines = []
    for line in message.split(b"\r\n")[:-1]:
        while len(line) > 998:
            lines.append(line[:998])
            line = b" " + line[998:]
        lines.append(line)
    return b"\n".join(lines) + b"\n"


class OutboundToPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = PrivatePostfix()
        up, said = cls.postfix.start()
        if not up:
            print("Postfix did not start: %s\n%s" % (said, cls.postfix.log_text()))
            cls.postfix.stop()
            sys.exit(SKIP)
        cls.kest = KestInstance(["serverhostname mail.kest.test", "outboundstarttls on"])
        cls.kest.start()
        for domain, port in (("tls.test", cls.postfix.tls_port), ("plain.test", cls.postfix.plain_port)):
            cls.kest.add_domain(domain)
            cls.kest.kestctl("domain", "set", domain, "relayto", "127.0.0.1:%d" % port)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        cls.postfix.stop()

    def test_relayed_byte_exact_without_warnings(self):
        for domain, tls in (("tls.test", True), ("plain.test", False)):
            with self.subTest(domain=domain):
                message = message_for(domain.encode())
                encrypted = self.kest.log().count("TLS started with 127.0.0.1")
                self.kest.deliver("a@outside.test", ["rcpt@" + domain], message)
                self.assertTrue(wait(lambda: self.postfix.delivered(domain), 60),
                                self.kest.log()[-3000:] + self.postfix.log_text()[-3000:])
                stored = self.postfix.delivered(domain)[0]
                self.assertTrue(stored.endswith(as_stored(message)), stored[-600:])
                self.assertIn(b"\tby mail.kest.test (Kest Mail Server) with ESMTP\n", stored)
                self.assertEqual(self.kest.log().count("TLS started with 127.0.0.1") - encrypted, 1 if tls else 0)
        log = self.postfix.log_text()
        self.assertIn("Anonymous TLS connection established from localhost[127.0.0.1]", log)
        warnings = [line for line in log.splitlines() if "warning" in line and "postfix-script" not in line]
        self.assertEqual(warnings, [], "Postfix warned:\n" + "\n".join(warnings))
        self.assertIn("0 entries", self.kest.kestctl("queue", "list"))


if __name__ == "__main__":
    unittest.main()
