"""The web administration's refusals and escaping, driven by curl: outside
text shown escaped, cross-site forms and other host names refused, paths
that leave the page and log directories refused, the input bound, the page
after a failed domain deletion, and the administrator's login over plain
HTTP and TLS."""

import glob
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest

from kest_instance import free_port
from mail_clients import make_certificate
from webadmin_instance import WebAdminInstance, curl


class WebAdminCurlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kest = WebAdminInstance().start()
        if not cls.kest.wait_for_log("WebAdmin Server attached to"):
            raise RuntimeError(cls.kest.log())
        cls.base = cls.kest.base

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def post(self, data, *extra):
        return curl("--data-raw", data, *extra, self.base + "/index.html")

    def test_outside_text_is_escaped(self):
        self.kest.add_queue_entry("QueE5C4", "<b>x^domainname</b>@evil.test", "victim@nowhere.test",
                                  b"Subject: t\r\n\r\nhi\r\n", last_error="550 <i>no</i>")
        status, _, body = curl(self.base + "/queue.html")
        self.assertEqual(status, 200)
        self.assertIn("&lt;b&gt;x^domainname&lt;/b&gt;@evil.test", body)
        self.assertIn("550 &lt;i&gt;no&lt;/i&gt;", body)
        self.assertNotIn("<b>x", body)
        status, _, body = curl(self.base + "/msgQueE5C4.tmi")
        self.assertEqual(status, 200)
        self.assertIn("&lt;b&gt;x^domainname&lt;/b&gt;@evil.test", body)
        # A created domain name with markup is refused by the store or shown escaped.
        self.post("Action=CreateDomain&DomainName=%3Cscript%3Ea.test")
        _, _, body = curl(self.base + "/index.html")
        self.assertNotIn("<script>a.test", body)

    def test_log_page_escapes_markup(self):
        curl(self.base + "/%3Cimg%20src=x%3E&amp;.html")
        log_name = os.path.basename(sorted(glob.glob(os.path.join(self.kest.dir, "logs", "*.log")))[-1])
        status, _, body = curl(self.base + "/logs/" + log_name)
        self.assertEqual(status, 200)
        self.assertIn("WebAdmin Server attached to", body)
        self.assertIn("%3Cimg%20src=x%3E&amp;amp;.html", body)
        self.assertNotIn("<img", body)
        status, _, body = curl(self.base + "/logs.html")
        self.assertIn('<a href="logs/%s">' % log_name, body)

    def test_cross_site_post_is_refused(self):
        for header in ("Origin: http://attacker.test", "Referer: http://attacker.test/page.html", "Origin: null"):
            status, _, _ = self.post("Action=CreateDomain&DomainName=csrf.test", "-H", header)
            self.assertEqual(status, 403, header)
        status, _, body = self.post("Action=CreateDomain&DomainName=same.test",
                                    "-H", "Origin: http://127.0.0.1:%d" % self.kest.web_port)
        self.assertEqual(status, 200)
        self.assertIn("Domain same.test created", body)
        self.assertNotIn("CreateDomain csrf.test", self.kest.log())

    def test_other_host_name_is_refused(self):
        for method in ([], ["--data-raw", "Action=CreateDomain&DomainName=rebind.test"]):
            status, _, _ = curl(*method, "-H", "Host: rebind.attacker.test", self.base + "/index.html")
            self.assertEqual(status, 421)
        for host in ("localhost:1", "127.0.0.1"):
            status, _, _ = curl("-H", "Host: " + host, self.base + "/index.html")
            self.assertEqual(status, 200, host)
        self.assertNotIn("CreateDomain rebind.test", self.kest.log())

    def test_paths_outside_the_pages_are_refused(self):
        for path in ("/../kest.cfg", "/%2e%2e/kest.cfg", "/logs/../kest.cfg", "/logs/%2E%2E/kest.cfg",
                     "/..%5ckest.cfg", "/index.html%00.jpg", "/./index.html"):
            status, _, body = curl("--path-as-is", self.base + path)
            self.assertEqual(status, 404, path)
            self.assertIn("The requested URL ", body)
            self.assertNotIn(self.kest.dir, body)
            self.assertNotIn("listen smtp", body)

    def test_input_bound(self):
        with socket.create_connection(("127.0.0.1", self.kest.web_port), timeout=20) as s:
            s.sendall(b"POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n")
            chunk = b"x" * 65536
            answer = b""
            try:
                for _ in range(40):
                    s.sendall(chunk)
            except OSError:
                pass
            s.settimeout(10)
            try:
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    answer += data
            except OSError:
                pass
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 Payload Too Large\r\n"), answer[:100])
        self.assertTrue(self.kest.wait_for_log("Request too large; disconnecting."))
        status, _, _ = curl(self.base + "/index.html")
        self.assertEqual(status, 200)

    def test_failed_domain_deletion_shows_the_error(self):
        status, _, body = self.post("Action=DeleteDomainConfirm&DomainName=never.test")
        self.assertEqual(status, 404)
        self.assertIn("Domain never.test was not deleted", body)
        self.assertIn('<p class="error">no domain never.test</p>', body)
        self.assertTrue(self.kest.wait_for_log(": Domain never.test delete failed: Error "))

    def test_kestctl_queue_names_stay_in_the_queue(self):
        outside = os.path.join(self.kest.dir, "outside")
        os.makedirs(outside, exist_ok=True)
        for name, content in (("Que77.tmi", b"V" * 1041), ("Que77.tmp", b"secret body\r\n")):
            with open(os.path.join(outside, name), "wb") as f:
                f.write(content)
        for verb in ("show", "delete", "retry"):
            for name in (os.path.join(outside, "Que77.tmi"), "../outside/Que77.tmi"):
                result = subprocess.run([os.path.join(self.kest.dir, "kestctl"), "queue", verb, name],
                                        cwd=self.kest.dir, env=self.kest.env, capture_output=True, text=True,
                                        timeout=60)
                self.assertNotEqual(result.returncode, 0, (verb, name))
                self.assertIn("not a queue entry name", result.stderr)
                self.assertNotIn("secret body", result.stdout)
        with open(os.path.join(outside, "Que77.tmi"), "rb") as f:
            self.assertEqual(f.read(), b"V" * 1041)
        self.assertTrue(os.path.exists(os.path.join(outside, "Que77.tmp")))

    def test_return_and_warn_store_notices(self):
        self.kest.add_domain("home.test")
        self.kest.add_mailbox("ann@home.test", "secret")
        body = b"Return-Path: <ann@home.test>\r\nFrom: ann@home.test\r\nSubject: s\r\n\r\nhello\r\n.\r\n"
        self.kest.add_queue_entry("QueA1", "ann@home.test", "far@nowhere.test", body, next_retry=99999.0)
        status, _, _ = self.post("Action=qmessagewarn&QFileName=QueA1.tmi&QWarning=slow+peer")
        self.assertEqual(status, 200)
        self.assertTrue(os.path.exists(os.path.join(self.kest.dir, "Queue", "QueA1.tmi")))
        status, _, _ = self.post("Action=qmessagereturn&QFileName=QueA1.tmi&QLastError=550+gone")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(os.path.join(self.kest.dir, "Queue", "QueA1.tmi")))
        notices = self.kest.stored_messages("home.test", "ann")
        self.assertEqual(len(notices), 2, notices)
        self.assertIn(b"Subject: Temporary Error\r\n", notices[0])
        self.assertIn(b"This message had temporary error: slow", notices[0])
        self.assertIn(b"Subject: Returned Mail\r\n", notices[1])
        self.assertIn(b"This message had permanent fatal error: 550", notices[1])
        self.assertIn(b"hello\r\n", notices[1])


class AdminLoginTest(unittest.TestCase):
    """With an administrator password set, every page asks for a login; the
    session cookie is HttpOnly, SameSite=Strict, random and, over TLS,
    Secure; after a wrong password, logins from the address are answered
    later each time, right ones too."""

    PASSWORD = "it's a long secret"

    @classmethod
    def setUpClass(cls):
        cls.tls_port = free_port()
        cls.kest = WebAdminInstance(["tlscertificate cert.pem", "tlskey key.pem",
                                     "listen webas 127.0.0.1:%d" % cls.tls_port])
        make_certificate(cls.kest.dir)
        cls.kest.start()
        if not cls.kest.wait_for_log("WebAdmin Server attached to 127.0.0.1:%d (TLS)" % cls.tls_port):
            raise RuntimeError(cls.kest.log())
        cls.base = cls.kest.base
        cls.tls_base = "https://127.0.0.1:%d" % cls.tls_port

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()

    def set_password(self, password):
        result = subprocess.run([os.path.join(self.kest.dir, "kestctl"), "admin", "passwd"], input=password + "\n",
                                cwd=self.kest.dir, env=self.kest.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def login(self, password, base=None, *extra):
        data = "Action=Login&AdminPassword=" + password.replace("'", "%27").replace(" ", "+")
        return curl("-k", "--data-raw", data, *extra, (base or self.base) + "/index.html")

    def session_of(self, headers):
        found = re.search(r"^Set-Cookie: kest_session=([0-9a-f]{32}); Path=/; Max-Age=43200; HttpOnly; "
                          r"SameSite=Strict(; Secure)?\r?$", headers, re.M)
        self.assertTrue(found, headers)
        return found.group(1), bool(found.group(2))

    def test_login_session_and_logout(self):
        self.set_password(self.PASSWORD)
        path = os.path.join(self.kest.dir, "kest-admin.passwd")
        with open(path) as f:
            stored = f.read()
        self.assertTrue(stored.startswith("pbkdf2-sha256$"), stored)
        self.assertNotIn("secret", stored)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        for page in ("/", "/index.html", "/queue.html", "/msgQue1.tmi", "/logs.html"):
            status, headers, _ = curl(self.base + page)
            self.assertEqual(status, 303, page)
            self.assertIn("Location: /login.html", headers)
        status, _, body = curl(self.base + "/login.html")
        self.assertEqual(status, 200)
        self.assertIn('name="AdminPassword"', body)
        status, _, _ = self.post_action("Action=CreateDomain&DomainName=nologin.test")
        self.assertEqual(status, 303)
        self.assertNotIn("CreateDomain nologin.test", self.kest.log())

        delays = []
        for attempt in range(2):
            started = time.monotonic()
            status, _, body = self.login("it\"s a long secret")
            delays.append(time.monotonic() - started)
            self.assertEqual(status, 403)
            self.assertIn("Wrong password.", body)
        self.assertGreater(delays[1], 0.9)
        self.assertTrue(self.kest.wait_for_log("Wrong administrator password.", occurrences=2))
        self.assertTrue(self.kest.wait_for_log("Login failure from 127.0.0.1 (HTTP): admin", occurrences=2))

        # After failures the right password waits as long as a wrong one
        # would: the time of the answer does not tell them apart.
        started = time.monotonic()
        status, headers, _ = self.login(self.PASSWORD)
        self.assertGreater(time.monotonic() - started, 1.9)
        self.assertEqual(status, 303)
        token, secure = self.session_of(headers)
        self.assertFalse(secure)
        cookie = ("-b", "kest_session=" + token)
        status, _, body = curl(*cookie, self.base + "/index.html")
        self.assertEqual(status, 200)
        self.assertIn('value="Logout"', body)
        status, _, body = self.post_action("Action=CreateDomain&DomainName=login.test", *cookie)
        self.assertIn("Domain login.test created.", body)
        status, _, _ = curl("-b", "kest_session=" + "0" * 32, self.base + "/index.html")
        self.assertEqual(status, 303)

        status, headers, body = self.post_action("Action=Logout", *cookie)
        self.assertIn("Set-Cookie: kest_session=; Path=/; Max-Age=0", headers)
        self.assertIn("Logged out.", body)
        status, _, _ = curl(*cookie, self.base + "/index.html")
        self.assertEqual(status, 303)

        # Over TLS the cookie is Secure; a new password ends the sessions.
        status, headers, _ = self.login(self.PASSWORD, self.tls_base)
        self.assertEqual(status, 303)
        token, secure = self.session_of(headers)
        self.assertTrue(secure)
        status, _, _ = curl("-k", "-b", "kest_session=" + token, self.tls_base + "/index.html")
        self.assertEqual(status, 200)
        self.set_password("another long secret")
        status, _, _ = curl("-k", "-b", "kest_session=" + token, self.tls_base + "/index.html")
        self.assertEqual(status, 303)

        # Without a password the white list alone admits again.
        subprocess.run([os.path.join(self.kest.dir, "kestctl"), "admin", "nopasswd"], cwd=self.kest.dir,
                       env=self.kest.env, check=True, capture_output=True, timeout=60)
        status, _, _ = curl(self.base + "/index.html")
        self.assertEqual(status, 200)

    def post_action(self, data, *extra):
        return curl("--data-raw", data, *extra, self.base + "/index.html")


if __name__ == "__main__":
    if not shutil.which("curl"):
        print("curl is not installed")
        sys.exit(77)
    unittest.main()
