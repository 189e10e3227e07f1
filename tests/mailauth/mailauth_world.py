"""The loopback world of the mail authentication tests: a scripted DNS
server that publishes SPF, DKIM, DMARC and block list records, a Kest
instance that asks it, outside clients on their own loopback addresses, and
the example keys of RFC 8463 for signing with python3-dkim. The addresses
are derived from the process id, so that runs at the same time do not meet."""
import base64
import os
import re
import smtplib
import subprocess

import dkim

NET = "127.0.%d." % (200 + os.getpid() % 50)
DNS = NET + "53"
RECEIVER = NET + "25"
CLEAN = NET + "77"       # an outside server listed nowhere
LISTED = NET + "66"      # listed by bl.test
SUBMITTER = NET + "88"   # a submission client that logs in
ROAMING = NET + "99"     # a user who logs in from an address bl.test lists
ZONES = ["test", "in-addr.arpa"]


def reversed_ip(ip):
    return ".".join(reversed(ip.split(".")))


# RFC 8463 Appendix A: the Ed25519 key (RFC 8032 7.1 test 1) and the RSA key.
ED25519_SEED = b"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A="
ED25519_RECORD = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
RSA_KEY = b"""-----BEGIN RSA PRIVATE KEY-----
MIICXQIBAAKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQi
Y/J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqM
KrM3rG4hstT5QjvHO9PzoxZyVYLzBfO2EeC3Ip3G+2kryOTIKT+l/K4w3QIDAQAB
AoGAH0cxOhFZDgzXWhDhnAJDw5s4roOXN4OhjiXa8W7Y3rhX3FJqmJSPuC8N9vQm
6SVbaLAE4SG5mLMueHlh4KXffEpuLEiNp9Ss3O4YfLiQpbRqE7Tm5SxKjvvQoZZe
zHorimOaChRL2it47iuWxzxSiRMv4c+j70GiWdxXnxe4UoECQQDzJB/0U58W7RZy
6enGVj2kWF732CoWFZWzi1FicudrBFoy63QwcowpoCazKtvZGMNlPWnC7x/6o8Gc
uSe0ga2xAkEA8C7PipPm1/1fTRQvj1o/dDmZp243044ZNyxjg+/OPN0oWCbXIGxy
WvmZbXriOWoSALJTjExEgraHEgnXssuk7QJBALl5ICsYMu6hMxO73gnfNayNgPxd
WFV6Z7ULnKyV7HSVYF0hgYOHjeYe9gaMtiJYoo0zGN+L3AAtNP9huqkWlzECQE1a
licIeVlo1e+qJ6Mgqr0Q7Aa7falZ448ccbSFYEPD6oFxiOl9Y9se9iYHZKKfIcst
o7DUw1/hz2Ck4N5JrgUCQQCyKveNvjzkkd8HjYs0SwM0fPjK16//5qDZ2UiDGnOe
uEzxBDAr518Z8VFbR41in3W4Y3yCDgQlLlcETrS+zYcL
-----END RSA PRIVATE KEY-----
"""
RSA_RECORD = ("v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQiY/"
              "J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5QjvHO9PzoxZyVYLzBfO2EeC3Ip3G+"
              "2kryOTIKT+l/K4w3QIDAQAB")


def message(sender, subject, extra=""):
    return ("From: %s\r\nTo: bob@local.test\r\nSubject: %s\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
            "Message-ID: <%s@example>\r\n%s\r\nHello Bob,\r\n.hidden dot line\r\n\r\nbye\r\n"
            % (sender, subject, subject.replace(" ", "-"), extra)).encode()


class ExpiredSigner(dkim.DKIM):
    """python3-dkim's signer with t= and x= of a signature that expired in
    2017 (its signer has no expiry setting: the tags are set before the
    field is signed, so the signature covers them)."""
    def gen_header(self, fields, *rest, **kwargs):
        fields = [(b"t", b"1500000000") if tag == b"t" else (tag, value) for tag, value in fields]
        fields.insert(len(fields) - 1, (b"x", b"1500086400"))
        return super().gen_header(fields, *rest, **kwargs)


def signed(data, domain, selector, ed25519=False, canon=(b"relaxed", b"relaxed"), expired=False):
    """The message with python3-dkim's signature in front."""
    key = ED25519_SEED if ed25519 else RSA_KEY
    algorithm = b"ed25519-sha256" if ed25519 else b"rsa-sha256"
    signer = (ExpiredSigner if expired else dkim.DKIM)(data)
    field = signer.sign(selector.encode(), domain.encode(), key, canonicalize=canon, signature_algorithm=algorithm,
                        include_headers=[b"from", b"to", b"subject", b"date"])
    return field + data


def send(kest, source, sender, recipients, data, helo="mx.outside.test"):
    """One transaction from source; (code, text) of the first refusal or of
    the end of the data."""
    with smtplib.SMTP("127.0.0.1", kest.smtp_port, local_hostname=helo, timeout=60,
                      source_address=(source, 0)) as client:
        client.ehlo(helo)
        code, text = client.mail(sender)
        if code != 250:
            return code, text.decode()
        for recipient in recipients:
            code, text = client.rcpt(recipient)
            if code != 250:
                return code, text.decode()
        code, text = client.data(data)
        return code, text.decode()


def zone_txt_records(text):
    """The TXT records of `kestctl dns records` output: {owner: value}, the
    strings of each record joined."""
    records = {}
    for owner, data in re.findall(r'^(\S+)\s+IN\s+TXT\s+(\((?:[^)]|\n)*?\)|"[^"]*")', text, re.M):
        records[owner.rstrip(".")] = "".join(re.findall(r'"([^"]*)"', data))
    return records


# Runs the installed dkimverify command with its resolver pointed at the
# loopback DNS server instead of /etc/resolv.conf.
DKIMVERIFY = """import runpy, sys
import dns.resolver
resolver = dns.resolver.Resolver(configure=False)
resolver.nameservers = [sys.argv[1]]
dns.resolver.default_resolver = resolver
sys.argv = ["dkimverify"] + sys.argv[2:]
runpy.run_path("/usr/bin/dkimverify", run_name="__main__")
"""


def dkimverify(data, dns_server):
    """dkimverify's verdict on each signature of a message, its keys looked
    up at the given DNS server: a list of booleans."""
    count = len(re.findall(rb"(?im)^dkim-signature:", data.split(b"\r\n\r\n")[0]))
    verdicts = []
    for i in range(count):
        run = subprocess.run(["/usr/bin/python3", "-c", DKIMVERIFY, dns_server, "--index", str(i)], input=data,
                             capture_output=True, timeout=60)
        # A body hash that differs ends it with a ValidationError.
        failed = run.stdout.strip() == b"signature verification failed" or b"dkim.ValidationError" in run.stderr
        if run.stdout.strip() != b"signature ok" and not failed:
            raise RuntimeError("dkimverify: %r %r" % (run.stdout, run.stderr))
        verdicts.append(run.returncode == 0 and not failed)
    return verdicts


def auth_results(stored):
    """The Authentication-Results field of a stored message, unfolded."""
    head = stored.split(b"\r\n\r\n")[0].decode("latin-1")
    found = re.findall(r"(?ims)^Authentication-Results:(.*?)(?=\r\n\S|\Z)", head)
    return [re.sub(r"\r\n[ \t]+", " ", f).strip() for f in found]
