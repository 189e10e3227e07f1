"""IMAP on the real kest with mail programs we did not write, each in its
default set-up (TLS on, checking the test certificate): isync's mbsync
pulls and pushes (flags and new mail both ways) and a second run changes
nothing; offlineimap3 does the same over imaps; neomutt, in a terminal
from script, reads, flags, saves to a new folder and deletes; getmail6
collects and the next run collects nothing new; curl lists, fetches,
searches and uploads. And a Maildir written the way mutt and other
programs write it (LF line ends, new/ to cur/ with flags) keeps its UIDs,
also across a restart of the server."""

import glob
import imaplib
import json
import os
import poplib
import shutil
import smtplib
import ssl
import subprocess
import tempfile
import time
import unittest

from kest_instance import KestInstance, free_port
from mail_clients import make_certificate

PASSWORD = "s3cret"
DOMAIN = "example.com"
BODY = "first line\n.\n.starts with a dot\nlast line\n"


def need(*programs):
    missing = [p for p in programs if not shutil.which(p)]
    if missing:
        raise unittest.SkipTest("%s not installed (scripts/deps.sh test installs it)" % ", ".join(missing))


class RealClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kest-imap-clients-")
        # Some clients match only names, not addresses, against the certificate.
        cls.cert, key = make_certificate(cls.work, host="127.0.0.1")
        cls.imap_port, cls.imaps_port = free_port(), free_port()
        cls.kest = KestInstance(["listen imap 127.0.0.1:%d" % cls.imap_port, "listen imaps 127.0.0.1:%d" % cls.imaps_port,
                                 "tlscertificate " + cls.cert, "tlskey " + key]).start()
        cls.kest.add_domain(DOMAIN)
        cls.context = ssl.create_default_context(cafile=cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.kest.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.user = "%s@%s" % (self._testMethodName[5:15].replace("_", ""), DOMAIN)
        self.kest.add_mailbox(self.user, PASSWORD)
        self.dir = os.path.join(self.work, self._testMethodName)
        os.makedirs(self.dir)

    def deliver(self, subject, body=BODY):
        message = "From: Ann <ann@example.net>\r\nSubject: %s\r\n\r\n%s" % (subject, body.replace("\n", "\r\n"))
        with smtplib.SMTP("127.0.0.1", self.kest.smtp_port, timeout=30) as client:
            client.sendmail("ann@example.net", [self.user], message)

    def imap(self):
        client = imaplib.IMAP4_SSL("127.0.0.1", self.imaps_port, ssl_context=self.context, timeout=30)
        client.login(self.user, PASSWORD)
        return client

    def server_state(self):
        """{folder: [(uid, flags, subject)]} as the server shows it."""
        client = self.imap()
        state = {}
        for line in client.list()[1]:
            name = line.decode().rsplit(' "." ', 1)[1].strip('"')
            count = int(client.select(name, readonly=True)[1][0])
            messages = []
            if count:
                for item in client.fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1]:
                    if isinstance(item, tuple):
                        head = item[0].decode()
                        uid = int(head.split("UID ")[1].split()[0])
                        flags = head.split("FLAGS (")[1].split(")")[0].replace("\\Recent", "").split()
                        messages.append((uid, sorted(flags), item[1].decode().strip()))
            state[name] = messages
        client.logout()
        return state

    def run_tool(self, command, **kwargs):
        result = subprocess.run(command, capture_output=True, timeout=300, env=dict(os.environ, HOME=self.dir),
                                **kwargs)
        output = (result.stdout + result.stderr).decode(errors="replace")
        self.assertEqual(result.returncode, 0, output[-3000:])
        return output

    @staticmethod
    def maildir_state(root):
        """{relative path: content} of every message file under root."""
        files = {}
        for path in glob.glob(os.path.join(root, "**", "*"), recursive=True):
            if os.path.isfile(path) and os.path.basename(os.path.dirname(path)) in ("new", "cur"):
                with open(path, "rb") as f:
                    files[os.path.relpath(path, root)] = f.read()
        return files

    # ------------------------------------------------------------ mbsync

    def test_mbsync_pulls_and_pushes_and_a_second_run_changes_nothing(self):
        need("mbsync")
        for i in range(3):
            self.deliver("pulled %d" % i)
        mail = os.path.join(self.dir, "mail")
        os.makedirs(mail)
        rc = os.path.join(self.dir, "mbsyncrc")
        with open(rc, "w") as f:
            f.write("IMAPAccount kest\nHost 127.0.0.1\nPort %d\nUser %s\nPass %s\nCertificateFile %s\n\n"
                    "IMAPStore remote\nAccount kest\n\n"
                    "MaildirStore local\nPath %s/\nInbox %s/INBOX\nSubFolders Verbatim\n\n"
                    "Channel kest\nFar :remote:\nNear :local:\nPatterns *\nCreate Both\nExpunge Both\nSyncState *\n"
                    % (self.imap_port, self.user, PASSWORD, self.cert, mail, mail))
        sync = ["mbsync", "-c", rc, "-a"]
        self.run_tool(sync)
        pulled = self.maildir_state(os.path.join(mail, "INBOX"))
        self.assertEqual(len(pulled), 3)
        self.assertTrue(all(b"\n.starts with a dot\n" in content for content in pulled.values()))
        # Push: a flag set here, a message written into Sent, a new folder.
        first = sorted(glob.glob(os.path.join(mail, "INBOX", "*", "*")))[0]
        os.rename(first, os.path.join(mail, "INBOX", "cur", os.path.basename(first).split(":2,")[0] + ":2,FS"))
        for folder, name in (("Sent", "1700000000.1_1.host:2,S"), ("Projects", "1700000000.1_2.host:2,")):
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(mail, folder, sub), exist_ok=True)
            with open(os.path.join(mail, folder, "cur", name), "wb") as f:
                f.write(b"From: me@example.com\nSubject: pushed to %s\n\nwritten here\n" % folder.encode())
        time.sleep(1.1)  # mbsync waits for a directory modified within the last second
        self.run_tool(sync)
        server = self.server_state()
        self.assertEqual([m[2] for m in server["Sent"]], ["Subject: pushed to Sent"])
        self.assertEqual(server["Sent"][0][1], ["\\Seen"])
        self.assertEqual([m[2] for m in server["Projects"]], ["Subject: pushed to Projects"])
        self.assertEqual(server["INBOX"][0][1], ["\\Flagged", "\\Seen"])
        # And back: a flag set on the server reaches the Maildir.
        client = self.imap()
        client.select("INBOX")
        client.store("2", "+FLAGS", "(\\Answered)")
        client.logout()
        time.sleep(1.1)
        self.run_tool(sync)
        self.assertEqual(len(glob.glob(os.path.join(mail, "INBOX", "*", "*:2,R*"))), 1)
        # A second run with nothing new changes nothing on either side.
        before_local, before_server = self.maildir_state(mail), self.server_state()
        time.sleep(1.1)
        self.run_tool(sync)
        self.assertEqual(self.maildir_state(mail), before_local)
        self.assertEqual(self.server_state(), before_server)

    # ------------------------------------------------------- offlineimap

    def test_offlineimap_pulls_and_pushes_over_imaps(self):
        need("offlineimap")
        for i in range(2):
            self.deliver("offline %d" % i)
        mail = os.path.join(self.dir, "mail")
        rc = os.path.join(self.dir, "offlineimaprc")
        with open(rc, "w") as f:
            f.write("[general]\naccounts = kest\nmetadata = %s/meta\n\n"
                    "[Account kest]\nlocalrepository = local\nremoterepository = remote\n\n"
                    "[Repository local]\ntype = Maildir\nlocalfolders = %s\n\n"
                    "[Repository remote]\ntype = IMAP\nremotehost = 127.0.0.1\nremoteport = %d\nremoteuser = %s\n"
                    "remotepass = %s\nsslcacertfile = %s\n" % (self.dir, mail, self.imaps_port, self.user, PASSWORD, self.cert))
        sync = ["offlineimap", "-c", rc, "-o", "-u", "basic"]
        self.run_tool(sync)
        self.assertEqual(len(self.maildir_state(os.path.join(mail, "INBOX"))), 2)
        with open(os.path.join(mail, "Drafts", "new", "1700000000.2_1.host"), "wb") as f:
            f.write(b"From: me@example.com\nSubject: a draft\n\nnot sent yet\n")
        output = self.run_tool(sync)
        self.assertIn("local:Drafts -> remote:Drafts", output)
        self.assertEqual([m[2] for m in self.server_state()["Drafts"]], ["Subject: a draft"])
        before_local, before_server = self.maildir_state(mail), self.server_state()
        output = self.run_tool(sync)
        self.assertNotIn("Copy message", output)
        self.assertEqual(self.maildir_state(mail), before_local)
        self.assertEqual(self.server_state(), before_server)

    # ------------------------------------------------------------ neomutt

    def test_neomutt_reads_flags_saves_and_deletes(self):
        need("neomutt", "script")
        for i in range(3):
            self.deliver("mutt %d" % i)
        certs = os.path.join(self.dir, "certs")
        shutil.copy(self.cert, certs)
        muttrc = os.path.join(self.dir, "muttrc")
        with open(muttrc, "w") as f:
            f.write('set folder="imap://%s@127.0.0.1:%d/"\nset imap_pass="%s"\nset spoolfile="+INBOX"\n'
                    'set certificate_file="%s"\nset quit=yes\nset delete=yes\nset confirmcreate=no\n'
                    'set confirmappend=no\nset mark_old=no\nset move=no\nset record=""\n'
                    % (self.user.replace("@", "%40"), self.imap_port, PASSWORD, certs))
        keys = ("<display-message><exit><next-entry><flag-message><next-entry><save-message>=Archive<enter>"
                "<first-entry><delete-message><sync-mailbox><quit>")
        command = "neomutt -n -F %s -e 'push \"%s\"'" % (muttrc, keys)
        result = subprocess.run(["script", "-qec", command, "/dev/null"], capture_output=True, timeout=120,
                                env=dict(os.environ, HOME=self.dir, TERM="xterm"))
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        server = self.server_state()
        self.assertEqual([(m[1], m[2]) for m in server["INBOX"]], [(["\\Flagged"], "Subject: mutt 1")])
        self.assertEqual([m[2] for m in server["Archive"]], ["Subject: mutt 2"])

    # ------------------------------------------------------------ getmail

    def test_getmail_collects_once(self):
        need("getmail")
        for i in range(2):
            self.deliver("getmail %d" % i)
        mail = os.path.join(self.dir, "mail")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(mail, sub))
        # getmail refuses to deliver as root: it delivers as nobody.
        subprocess.run(["chown", "-R", "nobody", mail], check=True)
        for path in (self.work, self.dir):
            os.chmod(path, 0o755)
        rc = os.path.join(self.dir, "getmailrc")
        with open(rc, "w") as f:
            f.write("[retriever]\ntype = SimpleIMAPSSLRetriever\nserver = 127.0.0.1\nport = %d\nusername = %s\n"
                    "password = %s\nca_certs = %s\nmailboxes = (\"INBOX\",)\n\n"
                    "[destination]\ntype = Maildir\npath = %s/\nuser = nobody\n\n"
                    "[options]\nread_all = false\ndelete = false\n" % (self.imaps_port, self.user, PASSWORD, self.cert, mail))
        run = ["getmail", "--rcfile", rc, "--getmaildir", self.dir]
        self.assertIn("2 messages", self.run_tool(run))
        collected = self.maildir_state(mail)
        self.assertEqual(len(collected), 2)
        self.assertTrue(all(b"\n.starts with a dot\n" in content for content in collected.values()))
        self.deliver("getmail later")
        self.assertIn("1 messages", self.run_tool(run))
        self.assertIn("0 messages", self.run_tool(run))
        self.assertEqual(len(self.maildir_state(mail)), 3)

    # --------------------------------------------------------------- curl

    def test_curl_lists_fetches_searches_and_uploads(self):
        need("curl")
        self.deliver("for curl")
        base = ["curl", "-sS", "--ssl-reqd", "--cacert", self.cert, "-u", "%s:%s" % (self.user, PASSWORD)]
        url = "imap://127.0.0.1:%d/" % self.imap_port
        self.assertIn('"Sent"', self.run_tool(base + [url]))
        uids = self.run_tool(base + [url + "INBOX", "-X", "UID SEARCH ALL"]).split()
        self.assertEqual(uids[:2], ["*", "SEARCH"])
        message = self.run_tool(base + [url + "INBOX;UID=%s" % uids[2]])
        self.assertIn("Subject: for curl", message)
        self.assertIn("\n.starts with a dot", message)
        upload = os.path.join(self.dir, "upload.eml")
        with open(upload, "wb") as f:
            f.write(b"From: me@example.com\r\nSubject: uploaded\r\n\r\nby curl\r\n")
        self.run_tool(base + ["-T", upload, url + "Sent"])
        imaps = self.run_tool(["curl", "-sS", "--cacert", self.cert, "-u", "%s:%s" % (self.user, PASSWORD),
                               "imaps://127.0.0.1:%d/Sent;UID=%s" % (self.imaps_port, self.server_state()["Sent"][0][0])])
        self.assertIn("by curl", imaps)
        # Without TLS the server takes no password.
        refused = subprocess.run(["curl", "-sS", "-u", "%s:%s" % (self.user, PASSWORD), url], capture_output=True,
                                 timeout=60)
        self.assertEqual(refused.returncode, 67)

    # ---------------------------------------- a Maildir other programs write

    def test_a_maildir_written_by_other_programs_keeps_its_uids(self):
        need("neomutt", "script")
        self.deliver("delivered here")
        box = glob.glob(os.path.join(self.kest.dir, "MailBox", "domains", DOMAIN, self.user.split("@")[0]))[0]
        # Written as mutt and other programs write: tmp/ then new/, LF ends.
        for i, name in enumerate(["1700000000.M1P1.otherhost", "1700000001.M2P1.otherhost"]):
            with open(os.path.join(box, "tmp", name), "wb") as f:
                f.write(b"From: other@example.net\nSubject: dropped %d\n\n%s" % (i, BODY.encode()))
            os.rename(os.path.join(box, "tmp", name), os.path.join(box, "new", name))
        client = self.imap()
        client.select("INBOX")
        before = client.uid("FETCH", "1:*", "(UID RFC822.SIZE BODY.PEEK[])")[1]
        uids = [item[0].split(b"UID ")[1].split()[0] for item in before if isinstance(item, tuple)]
        self.assertEqual(len(uids), 3)
        self.assertIn(b"\r\n.starts with a dot\r\n", before[2][1], "LF line ends are served as CR LF")
        size = int(before[2][0].split(b"RFC822.SIZE ")[1].split()[0])
        self.assertEqual(size, len(before[2][1]))
        # neomutt reads the Maildir itself and flags everything: its files
        # move to cur/ with flags in their names. The open session hears of
        # the flags only, then a new one sees the same UIDs.
        muttrc = os.path.join(self.dir, "muttrc")
        with open(muttrc, "w") as f:
            f.write("set mbox_type=Maildir\nset quit=yes\nset mark_old=no\nset move=no\nset auto_tag=yes\n"
                    "set folder=%s\n" % self.dir)
        keys = "<tag-pattern>~A<enter><set-flag>!<clear-flag>N<sync-mailbox><quit>"
        result = subprocess.run(["script", "-qec", "neomutt -n -F %s -f %s -e 'push \"%s\"'" % (muttrc, box, keys),
                                 "/dev/null"], capture_output=True, timeout=120,
                                env=dict(os.environ, HOME=self.dir, TERM="xterm"))
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        self.assertEqual(len(glob.glob(os.path.join(box, "cur", "*:2,FS"))), 3)
        typ, data = client.noop()
        self.assertEqual(client.untagged_responses.get("EXPUNGE"), None)
        client.logout()
        after = self.server_state()["INBOX"]
        self.assertEqual([str(m[0]).encode() for m in after], uids)
        self.assertTrue(all(m[1] == ["\\Flagged", "\\Seen"] for m in after))
        # The same numbers for POP3, and after a restart.
        pop = poplib.POP3("127.0.0.1", self.kest.pop3_port, timeout=30)
        pop.user(self.user)
        pop.pass_(PASSWORD)
        self.assertEqual([line.split()[1] for line in pop.uidl()[1]], uids)
        pop.quit()
        self.kest.stop()
        self.kest.start()
        self.assertEqual([str(m[0]).encode() for m in self.server_state()["INBOX"]], uids)


if __name__ == "__main__":
    unittest.main()
