"""The administration in a real browser (headless Chromium on loopback):
create a domain and a mailbox through the forms, see them listed, open a
queued message, change its next retry, delete it, and read the day's log.
Screenshots of the main pages are kept under the build directory."""

import glob
import os
import shutil
import sys
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

from webadmin_instance import WebAdminInstance

ARTIFACTS = os.environ.get("KEST_ARTIFACT_DIR", "webadmin-artifacts")


def chromedriver():
    return shutil.which("chromedriver") or "/usr/bin/chromedriver"


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.kest = WebAdminInstance().start()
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

    def submit(self, form_xpath):
        self.browser.find_element(By.XPATH, form_xpath + "//input[@type='submit']").click()

    def test_operator_session(self):
        b = self.browser
        base = self.kest.base
        b.get(base + "/")
        self.assertIn("Domains (0)", b.find_element(By.TAG_NAME, "h1").text)
        b.find_element(By.ID, "dn").send_keys("shop.test")
        self.submit("//form[input[@value='CreateDomain']]")
        self.assertIn("Domain shop.test created", b.page_source)
        self.shot("domain-created")

        b.find_element(By.LINK_TEXT, "Add mailboxes to shop.test").click()
        b.find_element(By.ID, "mn").send_keys("alice")
        self.submit("//form[input[@value='CreateMailBox']]")
        row = b.find_element(By.XPATH, "//tr[td/a[text()='alice']]")
        self.assertIn("0 bytes", row.text)
        self.assertIn("Never", row.text)

        # Two messages arrive over SMTP: the table shows their size and count.
        for n in range(2):
            self.kest.deliver("bob@far.test", ["alice@shop.test"], "Subject: %d\r\n\r\n%s\r\n" % (n, "x" * 600))
        b.get(base + "/domain/shop.test/index.html")
        cells = [td.text for td in b.find_elements(By.XPATH, "//tr[td/a[text()='alice']]/td")]
        self.assertRegex(cells[1], r"^\s*[1-3]\.[0-9]K$")  # two messages of 600-odd bytes and their headers
        self.assertEqual(cells[2], "2")
        self.shot("domain")

        b.get(base + "/index.html")
        row = b.find_element(By.XPATH, "//tr[td/a[text()='shop.test']]")
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[1].text, "1")
        self.shot("domains")

        self.kest.add_queue_entry("QueA1B2", "bob@shop.test", "carol@far.test", b"Subject: hi\r\n\r\nhello\r\n",
                                  last_error="421 try later", retries=2)
        b.find_element(By.LINK_TEXT, "Queue").click()
        row = b.find_element(By.XPATH, "//tr[td/a[text()='QueA1B2.tmi']]")
        for text in ("bob@shop.test", "carol@far.test", "421 try later"):
            self.assertIn(text, row.text)
        self.shot("queue")

        row.find_element(By.TAG_NAME, "a").click()
        self.assertIn("Queue entry QueA1B2.tmi", b.find_element(By.TAG_NAME, "h1").text)
        self.shot("message")
        b.find_element(By.ID, "qn").send_keys("35/01/02 03:04:05")
        self.submit("//form[input[@value='QMessageUpdate']]")
        row = WebDriverWait(b, 20).until(lambda d: [r for r in d.find_elements(
            By.XPATH, "//tr[td/a[text()='QueA1B2.tmi']]") if "35/01/02" in r.text])[0]

        row.find_element(By.TAG_NAME, "a").click()
        self.submit("//form[input[@value='DeleteMessage']]")
        WebDriverWait(b, 20).until(expected_conditions.alert_is_present()).accept()
        b.implicitly_wait(0)
        WebDriverWait(b, 20).until(lambda d: not d.find_elements(By.XPATH, "//a[text()='QueA1B2.tmi']"))
        b.implicitly_wait(10)
        self.assertEqual(glob.glob(os.path.join(self.kest.dir, "Queue", "QueA1B2.*")), [])

        b.find_element(By.LINK_TEXT, "Logs").click()
        self.shot("logs")
        b.find_elements(By.XPATH, "//main//a")[-1].click()
        self.assertIn("Deleted Queue QueA1B2.tmi.", b.page_source)
        self.assertIn(": CreateMailBox alice@shop.test", b.page_source)
        self.shot("day-log")

        b.set_window_size(420, 800)
        b.get(base + "/domain/shop.test/index.html")
        self.shot("domain-narrow")


if __name__ == "__main__":
    if webdriver is None or not os.path.exists(chromedriver()):
        print("selenium or chromedriver is not installed")
        sys.exit(77)
    unittest.main()
