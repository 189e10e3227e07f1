"""The administration in a real browser (headless Chromium on loopback):
create a domain and a mailbox with its password and quota through the forms
and log in to it over POP3, change and delete mailboxes, search a domain of
10,000 mailboxes, work the queue (retry one entry, edit, delete, select all),
read the day's log newest first with a filter, see a banner after every
action, and find that another site cannot frame a page. Screenshots of the
main pages are kept under the build directory."""

import glob
import http.server
import os
import poplib
import shutil
import sqlite3
import sys
import threading
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import TimeoutException, WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

from kest_instance import free_port
from webadmin_instance import WebAdminInstance

ARTIFACTS = os.environ.get("KEST_ARTIFACT_DIR", "webadmin-artifacts")
BIG_DOMAIN_MAILBOXES = 10000


def chromedriver():
    return shutil.which("chromedriver") or "/usr/bin/chromedriver"


def fill_big_domain(kest):
    """A domain of 10,000 mailboxes, written into the store's database
    before kest starts (kestctl would take minutes for them); kest makes
    their Maildirs when it opens the store."""
    kest.add_domain("big.test")
    db = sqlite3.connect(os.path.join(kest.dir, "MailBox", "store.db"))
    with db:
        domain = db.execute("SELECT id FROM domains WHERE name = 'big.test'").fetchone()[0]
        db.executemany("INSERT INTO mailboxes(domain_id, name, password) VALUES(?, ?, 'pw')",
                       [(domain, "u%d" % i) for i in range(BIG_DOMAIN_MAILBOXES)])
    db.close()


class AttackerSite:
    """A page of another origin that frames the administration."""

    def __init__(self, framed_url):
        page = ("<html><body><h1>Win a prize</h1><iframe id=\"victim\" src=\"%s\" width=\"900\" height=\"500\">"
                "</iframe></body></html>" % framed_url).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", free_port()), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.kest = WebAdminInstance()
        fill_big_domain(cls.kest)
        cls.kest.start()
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1100,900", "--no-proxy-server", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run"):
            options.add_argument(argument)
        # Chromium sometimes fails to come up on a loaded machine ("session
        # not created"); that says nothing about the pages, so try again.
        for attempt in range(3):
            try:
                cls.browser = webdriver.Chrome(service=Service(chromedriver()), options=options)
                break
            except Exception:
                if attempt == 2:
                    cls.kest.close()
                    raise
        cls.browser.set_page_load_timeout(30)
        # A form's page may still be loading when the next step looks for an
        # element on a loaded machine.
        cls.browser.implicitly_wait(10)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.kest.close()

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(ARTIFACTS, name + ".png"))

    def submit(self, form_xpath, confirm=False):
        self.browser.find_element(By.XPATH, form_xpath + "//input[@type='submit']").click()
        if confirm:
            WebDriverWait(self.browser, 20).until(expected_conditions.alert_is_present()).accept()

    def texts(self, css):
        """The visible texts of the elements css selects, read in one script
        run inside the page: a page replaced between finding an element and
        reading it cannot answer for a node that is gone."""
        return self.browser.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]), e => e.innerText.trim());", css)

    def wait_until(self, condition):
        """Waits for condition while the next page replaces the one before
        (a node or a script run of the page going away is not a failure)."""
        WebDriverWait(self.browser, 20, ignored_exceptions=[WebDriverException]).until(
            lambda d: condition())

    def banner(self, text):
        """Waits for the next page's banner to say text (the page before may
        still be shown with its own banner)."""
        try:
            self.wait_until(lambda: self.texts("p.banner") == [text])
        except TimeoutException:
            self.fail("banner %r, not %r" % (self.texts("p.banner"), text))

    def heading(self, text):
        """Waits until the page shown is the one whose heading holds text."""
        try:
            self.wait_until(lambda: any(text in h for h in self.texts("h1")))
        except TimeoutException:
            self.fail("heading %r, not %r" % (self.texts("h1"), text))

    def type_into(self, element_id, text):
        field = self.browser.find_element(By.ID, element_id)
        field.clear()
        field.send_keys(text)

    def pop3_login(self, user, password):
        client = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=20)
        try:
            client.user(user)
            client.pass_(password)
            return client.stat()[0]
        finally:
            client.quit()

    def test_operator_session(self):
        b = self.browser
        base = self.kest.base
        b.get(base + "/")
        self.assertIn("Domains (1)", b.find_element(By.TAG_NAME, "h1").text)
        self.type_into("dn", "shop.test")
        self.submit("//form[input[@value='CreateDomain']]")
        self.banner("Domain shop.test created.")
        self.shot("domain-created")

        # A mailbox with its password (typed twice) and a quota: it can log in.
        b.find_element(By.LINK_TEXT, "Add mailboxes to shop.test").click()
        password = "it's-a-secret \u00e9t\u00e9"
        self.type_into("mn", "alice")
        self.type_into("mp", password)
        self.type_into("mp2", password)
        self.type_into("mq", "50M")
        self.submit("//form[input[@value='CreateMailBox']]")
        self.banner("Mailbox alice@shop.test created, quota 50.0M.")
        row = b.find_element(By.XPATH, "//tr[td/a[text()='alice']]")
        self.assertIn("0 bytes", row.text)
        self.assertIn("50.0M", row.text)
        self.assertIn("Never", row.text)
        self.assertNotIn("secret", b.page_source)
        self.assertEqual(self.pop3_login("alice@shop.test", password), 0)

        # A second one with mismatched passwords is refused with the reason.
        self.type_into("mn", "bob")
        self.type_into("mp", "one")
        self.type_into("mp2", "two")
        self.submit("//form[input[@value='CreateMailBox']]")
        self.banner("the two passwords differ")
        self.shot("mailbox-refused")
        self.type_into("mn", "bob")
        self.type_into("mp", "bobs-password")
        self.type_into("mp2", "bobs-password")
        self.submit("//form[input[@value='CreateMailBox']]")
        self.banner("Mailbox bob@shop.test created without a quota.")
        self.assertIn("no limit", b.find_element(By.XPATH, "//tr[td/a[text()='bob']]").text)

        # Two messages arrive over SMTP: the table shows their size and count.
        for n in range(2):
            self.kest.deliver("carol@far.test", ["alice@shop.test"], "Subject: %d\r\n\r\n%s\r\n" % (n, "x" * 600))
        b.get(base + "/domain/shop.test/index.html")
        cells = [td.text for td in b.find_elements(By.XPATH, "//tr[td/a[text()='alice']]/td")]
        self.assertRegex(cells[1], r"^\s*[1-3]\.[0-9]K$")  # two messages of 600-odd bytes and their headers
        self.assertEqual(cells[2], "2")
        self.shot("domain")

        # The mailbox page never shows the password; the quota is changed.
        b.find_element(By.LINK_TEXT, "alice").click()
        self.assertEqual(b.find_element(By.ID, "pw").get_attribute("value"), "")
        self.assertEqual(b.find_element(By.ID, "mq").get_attribute("value"), "50M")
        self.type_into("mq", "")
        self.type_into("al", "info, sales")
        self.submit("//form[input[@value='UpdateMailBox']]")
        self.banner("Saved mailbox alice@shop.test: no quota, aliases info, sales.")
        self.assertEqual(self.pop3_login("alice@shop.test", password), 2)
        self.shot("mailbox")

        # bob is deleted after its confirmation page, and can no longer log in.
        b.get(base + "/domain/shop.test/account/bob/index.html")
        self.submit("//form[input[@value='DeleteMailBox']]")
        self.heading("Delete mailbox bob@shop.test?")
        self.shot("mailbox-delete-confirm")
        self.submit("//form[input[@value='DeleteMailBoxConfirm']]")
        self.banner("Mailbox bob@shop.test deleted with its messages.")
        self.assertNotIn(">bob</a>", b.page_source)
        with self.assertRaises(poplib.error_proto):
            self.pop3_login("bob@shop.test", "bobs-password")

        b.get(base + "/index.html")
        row = b.find_element(By.XPATH, "//tr[td/a[text()='shop.test']]")
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[1].text, "1")
        self.assertIn("default", b.find_element(By.XPATH, "//tr[td/a[text()='big.test']]").text)
        self.shot("domains")

        # 10,000 mailboxes: a page of 50, and a search finds one.
        b.get(base + "/domain/big.test/index.html")
        self.assertEqual(b.find_element(By.CSS_SELECTOR, "p.pager").text,
                         "Showing 1\u201350 of 10,000 mailboxes next \u203a")
        self.assertEqual(len(b.find_elements(By.XPATH, "//tr[td/a]")), 50)
        b.find_element(By.LINK_TEXT, "next \u203a").click()
        self.wait_until(lambda: any("Showing 51\u2013100 of 10,000" in p for p in self.texts("p.pager")))
        self.type_into("q", "u9876")
        b.find_element(By.XPATH, "//form[@class='search']//input[@type='submit']").click()
        self.wait_until(lambda: any("matching" in p for p in self.texts("p.pager")))
        self.assertEqual([a.text for a in b.find_elements(By.XPATH, "//tr/td[1]/a")], ["u9876"])
        self.shot("mailbox-search")

        # The queue: age, subject and last error in view; retry one entry now.
        self.kest.add_queue_entry("QueA1B2", "bob@shop.test", "carol@far.test",
                                  b"Subject: Quarterly report\r\n\r\nhello\r\n",
                                  last_error="421 4.7.0 try again later, the server is busy", retries=2,
                                  next_retry=99999.0)
        b.find_element(By.LINK_TEXT, "Queue").click()
        row = b.find_element(By.XPATH, "//tr[td/a[text()='QueA1B2.tmi']]")
        for text in ("bob@shop.test", "carol@far.test", "Quarterly report", "421 4.7.0 try again later"):
            self.assertIn(text, row.text)
        error_cell = row.find_elements(By.TAG_NAME, "td")[8]
        self.assertLessEqual(error_cell.rect["x"] + error_cell.rect["width"], b.execute_script("return innerWidth"),
                             "the last error is in view without scrolling")
        self.shot("queue")

        row.find_element(By.TAG_NAME, "a").click()
        self.heading("Queue entry QueA1B2.tmi")
        self.shot("message")
        self.type_into("qn", "tomorrow")
        self.submit("//form[input[@value='QMessageUpdate']]")
        self.banner("not a date: tomorrow (yy/mm/dd hh:mm:ss)")
        self.type_into("qn", "35/01/02 03:04:05")
        self.submit("//form[input[@value='QMessageUpdate']]")
        self.banner("Saved next retry of QueA1B2.tmi.")
        self.assertIn("35/01/02", b.find_element(By.ID, "nextretry").text)
        self.submit("//form[input[@value='DeleteMessage']]", confirm=True)
        self.banner("Queue entry QueA1B2.tmi deleted.")
        self.assertEqual(glob.glob(os.path.join(self.kest.dir, "Queue", "QueA1B2.*")), [])

        # Retry one entry now (the queue thread takes it at once).
        self.kest.add_queue_entry("QueD0", "bob@shop.test", "dave@far.test", b"Subject: s\r\n\r\nx\r\n",
                                  next_retry=99999.0)
        b.find_element(By.LINK_TEXT, "Queue").click()
        b.find_element(By.XPATH, "//tr[td/a[text()='QueD0.tmi']]//input[@value='Retry now']").click()
        self.banner("Queue entry QueD0.tmi will be tried now.")
        self.assertTrue(self.kest.wait_for_log("Retry Queue QueD0.tmi now."))

        # Select all, then delete the selection.
        for n in range(3):
            self.kest.add_queue_entry("QueC%d" % n, "carl@select.test", "x%d@far.test" % n, b"Subject: s\r\n\r\nx\r\n",
                                      next_retry=99999.0)
        b.get(base + "/queueselect.html?q=select.test")
        b.find_element(By.ID, "all").click()
        self.assertTrue(all(box.is_selected() for box in b.find_elements(By.XPATH, "//input[starts-with(@name,'del')]")))
        self.shot("queue-select")
        b.find_element(By.XPATH, "//input[@value='Delete selected']").click()
        WebDriverWait(b, 20).until(expected_conditions.alert_is_present()).accept()
        self.banner("Deleted 3 entries.")
        self.assertEqual(glob.glob(os.path.join(self.kest.dir, "Queue", "QueC*")), [])

        # The day's log, inside the page frame, newest first, filtered.
        b.find_element(By.LINK_TEXT, "Logs").click()
        self.shot("logs")
        b.find_elements(By.XPATH, "//main//div//a")[0].click()
        lines = b.find_element(By.CSS_SELECTOR, "pre.log").text.splitlines()
        self.assertIn("Child process initialized.", b.page_source)
        self.assertLess(lines.index(next(l for l in lines if "Deleted Multiple Messages." in l)),
                        lines.index(next(l for l in lines if ": CreateMailBox alice@shop.test" in l)), "newest first")
        self.type_into("q", "CreateMailBox")
        b.find_element(By.XPATH, "//form[@class='search']//input[@type='submit']").click()
        WebDriverWait(b, 20).until(lambda d: "with \u201cCreateMailBox\u201d" in d.page_source)
        lines = b.find_element(By.CSS_SELECTOR, "pre.log").text.splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertTrue(lines[0].endswith(": CreateMailBox bob@shop.test"), lines)
        self.assertTrue(lines[1].endswith(": CreateMailBox bob@shop.test failed: the two passwords differ"), lines)
        self.assertTrue(lines[2].endswith(": CreateMailBox alice@shop.test"), lines)
        self.shot("day-log")

        b.set_window_size(420, 800)
        b.get(base + "/domain/shop.test/index.html")
        self.shot("domain-narrow")
        b.set_window_size(1100, 900)

    def test_another_site_cannot_frame_a_page(self):
        attacker = AttackerSite(self.kest.base + "/domain/big.test/domaindeleteconfirm.html")
        try:
            b = self.browser
            b.get(attacker.url)
            self.assertEqual(b.find_element(By.TAG_NAME, "h1").text, "Win a prize")
            b.switch_to.frame(b.find_element(By.ID, "victim"))
            b.implicitly_wait(0)
            try:
                self.assertEqual(b.find_elements(By.XPATH, "//input[@value='DeleteDomainConfirm']"), [])
                self.assertNotIn("Delete domain", b.page_source)
            finally:
                b.implicitly_wait(10)
                b.switch_to.default_content()
            self.shot("framed")
        finally:
            attacker.close()
        self.assertIn("big.test", self.kest.kestctl("domain", "list"))


if __name__ == "__main__":
    if webdriver is None or not os.path.exists(chromedriver()):
        print("selenium or chromedriver is not installed")
        sys.exit(77)
    unittest.main()
