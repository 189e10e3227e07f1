"""relayhost and relayhostauth against aiosmtpd smarthosts on loopback: a
login over STARTTLS on port 587 and over TLS from the first byte on 465,
a refused login (the entry waits with the reason), and never a login in
plain text."""
import os
import ssl
import tempfile
import unittest

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from kest_instance import KestInstance
from mail_clients import make_certificate
from smtp_receiver import Recorder, wait

HOST = "127.0.%d.%d" % (80 + os.getpid() % 40, 10 + (os.getpid() // 40) % 200)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"joe" and auth_data.password == b"s3cret pass"
    return AuthResult(success=ok, handled=False)  # handled=True would mean: the reply was sent already


class RelayHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kest-relayhost-")
        cert, key = make_certificate(cls.tmp, "smarthost.test")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        cls.submission = Recorder()
        cls.smtps = Recorder()
        cls.servers = [
            Controller(cls.submission, hostname=HOST, port=587, tls_context=context, require_starttls=True,
                       authenticator=authenticator, auth_required=True, ready_timeout=10),
            Controller(cls.smtps, hostname=HOST, port=465, ssl_context=context, authenticator=authenticator,
                       auth_required=True, auth_require_tls=False, ready_timeout=10),
        ]
        for server in cls.servers:
            server.start()

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()

    def relay_through(self, port, login, recipient):
        kest = KestInstance(["serverhostname mail.kest.test", "relayhost %s:%d" % (HOST, port),
                             "relayhostauth " + login])
        kest.start()
        kest.add_domain("local.test")
        kest.add_mailbox("joe@local.test", "secret")
        kest.relay("joe@local.test", "secret", [recipient], b"Subject: via smarthost\r\n\r\nhello\r\n")
        return kest

    def test_login_over_starttls_and_over_implicit_tls(self):
        for port, recorder in ((587, self.submission), (465, self.smtps)):
            with self.subTest(port=port):
                recipient = "far%d@elsewhere.test" % port
                kest = self.relay_through(port, "joe s3cret pass", recipient)
                try:
                    self.assertTrue(wait(lambda: recorder.received(recipient)), kest.log()[-3000:])
                    message = recorder.received(recipient)[0]
                    self.assertTrue(message.content.endswith(b"Subject: via smarthost\r\n\r\nhello\r\n"))
                    log = kest.log()
                    self.assertIn("MAIL TLS started with %s: TLSv1.3" % HOST, log)
                    if port == 587:
                        self.assertTrue(message.encrypted)
                        self.assertLess(log.index("TLS started with"), log.index("AUTH PLAIN"))
                    self.assertIn("MAIL Out: AUTH PLAIN ********", log)
                    self.assertNotIn("s3cret", log)
                finally:
                    kest.close()

    def test_refused_login_leaves_the_entry_waiting(self):
        kest = self.relay_through(587, "joe wrong", "refused@elsewhere.test")
        try:
            self.assertTrue(wait(lambda: "retries 1" in kest.kestctl("queue", "list")), kest.log()[-3000:])
            name = kest.kestctl("queue", "list").split()[0]
            self.assertIn("The relay host refused the login: 5.7.8 Authentication credentials invalid",
                          kest.kestctl("queue", "show", name))
            self.assertEqual(self.submission.received("refused@elsewhere.test"), [])
        finally:
            kest.close()


if __name__ == "__main__":
    unittest.main()
