"""A kest instance with the page set, for the web administration's Python
tests: the white list holds 127.0.0.1 and the pages are copied in."""

import os
import shutil
import struct
import subprocess
import time

from kest_instance import KestInstance

HTML_DIR = os.environ.get("KEST_HTML_DIR", "")


class WebAdminInstance(KestInstance):
    def __init__(self, config_lines=()):
        super().__init__(["whitelist 127.0.0.1", "serverhostname localhost"] + list(config_lines))
        shutil.copytree(HTML_DIR, os.path.join(self.dir, "HTML"))
        self.base = "http://127.0.0.1:%d" % self.web_port

    def add_queue_entry(self, name, sender, recipient, body, last_error="", retries=0, next_retry=0.0):
        """Writes a queue entry as the queue keeps it: the body file, then
        the 1041-byte index record (little-endian doubles, 256-byte counted
        strings, the retry count), written under another name and renamed,
        so the queue thread never reads it half written."""
        def counted(text):
            data = text.encode("latin-1")[:255]
            return bytes([len(data)]) + data + bytes(255 - len(data))
        queue = os.path.join(self.dir, "Queue")
        with open(os.path.join(queue, name + ".tmp"), "wb") as f:
            f.write(body)
        # Queued now (days since 1899-12-30): an entry older than the
        # queue's lifetime would be returned as soon as the queue saw it.
        date_sent = time.time() / 86400.0 + 25569.0
        record = (struct.pack("<dd", date_sent, next_retry) + counted(recipient) + counted(sender) +
                  counted("") + counted(last_error) + bytes([retries]))
        with open(os.path.join(queue, name + ".new"), "wb") as f:
            f.write(record)
        os.rename(os.path.join(queue, name + ".new"), os.path.join(queue, name + ".tmi"))


def curl(*args):
    """Runs curl with the arguments; returns (status, headers, body)."""
    result = subprocess.run(["curl", "-s", "-S", "-i", "--max-time", "20"] + list(args),
                            capture_output=True, timeout=60)
    raw = result.stdout.decode("latin-1")
    head, _, body = raw.partition("\r\n\r\n")
    status = int(head.split(" ")[1]) if head.startswith("HTTP/") else 0
    return status, head, body
