"""Helpers for the tests that run mail clients we did not write against the
real kest: a test certificate, and one fetchmail run."""

import os
import subprocess


def make_certificate(directory, host="mail.test"):
    """A self-signed P-256 certificate and key for host (and 127.0.0.1),
    written as cert.pem and key.pem in directory."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % host],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def run_fetchmail(work, port, user, password, rc_options="", mda_options="no stripcr no rewrite", args=()):
    """One fetchmail run in the foreground; each message goes to its own
    file in work/out, numbered in the order fetchmail hands them over.
    Returns (exit status, transcript, the messages collected in order)."""
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    mda = os.path.join(work, "mda.sh")
    with open(mda, "w") as f:
        f.write('#!/bin/sh\nn=$(ls "%s" | wc -l)\ncat > "%s/$((n + 1))-$$"\n' % (out, out))
    os.chmod(mda, 0o755)
    rc = os.path.join(work, "fetchmailrc")
    with open(rc, "w") as f:
        f.write('poll 127.0.0.1 port %d proto pop3 timeout 120 %s\n'
                '  user "%s" there with password "%s"\n'
                '  mda "%s" %s\n' % (port, rc_options, user, password, mda, mda_options))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=work, FETCHMAILHOME=work)
    result = subprocess.run(["fetchmail", "-f", rc, "--idfile", os.path.join(work, "ids"), "--nosyslog",
                             "--nodetach", "-d0", "-v", "--invisible"] + list(args),
                            capture_output=True, env=env, timeout=300)
    collected = []
    for name in sorted(os.listdir(out), key=lambda n: int(n.split("-")[0])):
        with open(os.path.join(out, name), "rb") as f:
            collected.append(f.read())
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace"), collected
