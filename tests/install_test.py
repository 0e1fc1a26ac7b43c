#!/usr/bin/env python3
"""What `cmake --install` lays down, tried as the README's "Answer a real line" uses it.

- Every program is installed (mervo-box too), the shipped installation, both hooks and both
  units, the units naming the installed programs.
- The units pass `systemd-analyze verify` (when the command is there), and enabling the line
  for ttyUSB0 makes the device itself want it, so that a modem plugged back in starts the line
  again (`systemctl --root`, which needs no running systemd).
- The installed mervo-init lays out an installation that the installed mervo-box reads, and
  the installed mervo-line refuses a directory that is no installation with 78.
- The mail hook's path under the unit's restrictions, as far as a machine without a running
  systemd allows: the hook runs as an unprivileged user with no_new_privs (setpriv), umask
  0077, HOME the installation and a private TMPDIR, and hands its mail through msmtp to an
  SMTP server on 127.0.0.1 (a stand-in for the household's); a set-gid sendmail is shown not
  to gain its group there. Without msmtp or setpriv those parts are skipped, saying so.
- The URL hook posts the message to an HTTP server on 127.0.0.1, the caller's name going as
  text even when it looks like curl's "@file".

usage: install_test.py --build BUILD --source SOURCE
"""
import argparse
import email
import email.policy
import http.server
import os
import pwd
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading

PROGRAMS = ["mervo", "pelk", "voi", "mervo-init", "mervo-line", "mervo-box"]
UNITS = ["mervo-line@.service", "mervo-box.service"]
SKIPPED = []


def fail(msg):
    print("install_test: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


class Smtp(socketserver.StreamRequestHandler):
    """Just enough SMTP for one client: every mail's DATA is kept in server.mails."""

    def handle(self):
        self.wfile.write(b"220 stand-in ESMTP\r\n")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            verb = line.decode(errors="replace").strip().upper()
            if verb.startswith("EHLO"):
                self.wfile.write(b"250-stand-in\r\n250 8BITMIME\r\n")
            elif verb.startswith("DATA"):
                self.wfile.write(b"354 go on\r\n")
                data = b""
                while True:
                    part = self.rfile.readline()
                    if not part or part == b".\r\n":
                        break
                    data += part[1:] if part.startswith(b"..") else part
                self.server.mails.append(data)
                self.wfile.write(b"250 kept\r\n")
            elif verb.startswith("QUIT"):
                self.wfile.write(b"221 bye\r\n")
                return
            else:
                self.wfile.write(b"250 ok\r\n")


class Post(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.server.posts.append((self.headers, self.rfile.read(n)))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def form_fields(headers, body):
    msg = email.message_from_bytes(
        b"Content-Type: " + headers["Content-Type"].encode() + b"\r\n\r\n" + body,
        policy=email.policy.HTTP)
    fields = {}
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        fields[name] = part.get_content() if part.get_content_maintype() == "text" \
            else part.get_payload(decode=True)
    return fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="install_test.")
    os.chmod(work, 0o755)
    prefix = os.path.join(work, "usr")
    r = run(["cmake", "--install", a.build, "--prefix", prefix])
    check(r.returncode == 0, "cmake --install: " + r.stdout[-2000:] + r.stderr[-2000:])

    for p in PROGRAMS:
        check(os.access(os.path.join(prefix, "bin", p), os.X_OK), "bin/%s is not installed" % p)
    hooks = os.path.join(prefix, "share", "mervo", "hooks")
    for h in ["mail-message", "post-message"]:
        check(os.access(os.path.join(hooks, h), os.X_OK), "hook %s is not installed" % h)
    unitdir = os.path.join(prefix, "lib", "systemd", "system")
    for u in UNITS:
        text = open(os.path.join(unitdir, u)).read()
        check("@PREFIX@" not in text, u + " still holds @PREFIX@")
        check(prefix + "/bin/" in text, u + " does not name the installed programs")
        check("User=mervo" in text and "NoNewPrivileges=yes" in text
              and "ProtectSystem=strict" in text, u + " does not run hardened as the line's user")

    # The units as systemd reads them.
    if shutil.which("systemd-analyze"):
        for u in ["mervo-line@ttyUSB0.service", "mervo-box.service"]:
            r = run(["systemd-analyze", "verify", os.path.join(unitdir, u)])
            said = [l for l in (r.stdout + r.stderr).splitlines() if "mervo" in l]
            check(r.returncode == 0 and not said,
                  "systemd-analyze verify %s: %s" % (u, "\n".join(said) or r.stderr))
    else:
        SKIPPED.append("systemd-analyze verify (no systemd-analyze)")
    if shutil.which("systemctl"):
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "etc", "systemd", "system"))
        shutil.copytree(unitdir, os.path.join(root, "usr", "lib", "systemd", "system"))
        r = run(["systemctl", "--root=" + root, "enable", "mervo-line@ttyUSB0.service"])
        check(r.returncode == 0, "systemctl enable: " + r.stderr)
        wants = os.path.join(root, "etc", "systemd", "system")
        for target in ["multi-user.target", "dev-ttyUSB0.device"]:
            check(os.path.islink(os.path.join(wants, target + ".wants",
                                              "mervo-line@ttyUSB0.service")),
                  "enabling the line does not make %s want it" % target)
    else:
        SKIPPED.append("systemctl --root enable (no systemctl)")

    # The installed programs on an installation the installed mervo-init laid out.
    inst = os.path.join(work, "mervo")
    r = run([os.path.join(prefix, "bin", "mervo-init"), inst, "--password", "42"])
    check(r.returncode == 0, "installed mervo-init: " + r.stderr)
    r = run([os.path.join(prefix, "bin", "mervo-box"), "--dir", inst, "list"])
    check(r.returncode == 0 and "mailbox 333" in r.stdout, "installed mervo-box: " + r.stderr)
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    r = run([os.path.join(prefix, "bin", "mervo-line"), "/dev/null", empty])
    check(r.returncode == 78, "mervo-line on a directory without an installation: exit %d, %s"
          % (r.returncode, r.stdout + r.stderr))
    check("not an installation" in r.stdout, "mervo-line does not say why: " + r.stdout)

    # A message to mail and post: the owner greeting is a voice file like any other.
    msg = os.path.join(inst, "voice", "333", "0.voi")
    shutil.copy(os.path.join(a.source, "install", "owner.voi"), msg)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "MERVO_MESSAGE": msg,
           "MERVO_MAILBOX": "333", "MERVO_SECONDS": "1.0", "MERVO_CALLER_STATUS": "present",
           "MERVO_CALLER_NUMBER": "0123456789", "MERVO_CALLER_NAME": "@/etc/passwd",
           "MERVO_TIME": "2026-12-18T18:40:05+01:00", "MERVO_DIR": inst,
           "MERVO_BIN": os.path.join(prefix, "bin"), "MERVO_OWNER_MAIL": "ann@example.org",
           "HOME": inst}

    # The mail path through msmtp, as the unit runs the hook.
    msmtp = shutil.which("msmtp")
    setpriv = shutil.which("setpriv")
    if msmtp and setpriv and os.getuid() == 0:
        smtp = serve(socketserver.ThreadingTCPServer(("127.0.0.1", 0), Smtp))
        smtp.mails = []
        rc = os.path.join(inst, ".msmtprc")
        with open(rc, "w") as f:
            f.write("account default\nhost 127.0.0.1\nport %d\nfrom mervo@example.org\n"
                    "auth off\ntls off\n" % smtp.server_address[1])
        os.chmod(rc, 0o600)
        tmp = os.path.join(work, "private-tmp")
        os.mkdir(tmp, 0o700)
        nobody = pwd.getpwnam("nobody")
        for d, _, files in os.walk(inst):
            os.chown(d, nobody.pw_uid, nobody.pw_gid)
            for f in files:
                os.chown(os.path.join(d, f), nobody.pw_uid, nobody.pw_gid)
        os.chown(tmp, nobody.pw_uid, nobody.pw_gid)
        jail = [setpriv, "--no-new-privs", "--reuid=%d" % nobody.pw_uid,
                "--regid=%d" % nobody.pw_gid, "--clear-groups", "--"]
        hook_env = dict(env, TMPDIR=tmp, MERVO_SENDMAIL=msmtp)
        r = run(jail + ["sh", "-c", "umask 0077; exec \"$0\"", os.path.join(hooks, "mail-message")],
                env=hook_env, cwd=inst)
        check(r.returncode == 0, "mail-message through msmtp: " + r.stdout + r.stderr)
        check(len(smtp.mails) == 1, "the SMTP server got %d mails" % len(smtp.mails))
        mail = email.message_from_bytes(smtp.mails[0], policy=email.policy.default)
        check(mail["To"] == "ann@example.org", "mailed to " + str(mail["To"]))
        check(mail["Date"] is not None and mail["From"] is not None,
              "the mail lacks Date: or From:")
        wav = [p for p in mail.iter_attachments() if p.get_content_type() == "audio/wav"]
        check(len(wav) == 1 and wav[0].get_content()[:4] == b"RIFF", "no WAV attached")
        check(os.listdir(tmp) == [], "the hook left files in its TMPDIR")
        # Another mailbox's message never goes to 333's owner.
        r = run(jail + [os.path.join(hooks, "mail-message")], cwd=inst,
                env=dict(hook_env, MERVO_MAILBOX="44", MERVO_OWNER_MAIL="",
                         MERVO_MAIL_TO="ann@example.org"))
        check(r.returncode == 0 and "nothing mailed" in r.stdout and len(smtp.mails) == 1,
              "mailbox 44 without an owner's address: " + r.stdout + r.stderr)
        # A set-gid helper gains nothing under no_new_privs: the reason a local MTA's queue
        # fails under the unit.
        helper = os.path.join(work, "id-g")
        shutil.copy("/usr/bin/id", helper)
        os.chown(helper, 0, 0)
        os.chmod(helper, 0o2755)
        r = run(jail + [helper, "-g"])
        check(r.stdout.strip() == str(nobody.pw_gid),
              "a set-gid program gained its group under no_new_privs: " + r.stdout)
        smtp.shutdown()
    else:
        SKIPPED.append("the mail path under no_new_privs (needs msmtp, setpriv and root)")

    # The URL hook.
    web = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Post))
    web.posts = []
    hdr = os.path.join(work, "headers")
    with open(hdr, "w") as f:
        f.write("Authorization: Bearer secret-token\n")
    url = "http://127.0.0.1:%d/voice?token=abc" % web.server_address[1]
    r = run([os.path.join(hooks, "post-message")], cwd=inst,
            env=dict(env, MERVO_POST_URL=url, MERVO_POST_HEADER_FILE=hdr,
                     TMPDIR=tempfile.mkdtemp(dir=work)))
    check(r.returncode == 0, "post-message: " + r.stdout + r.stderr)
    check("token=abc" not in r.stdout, "post-message logs the URL's query: " + r.stdout)
    check(len(web.posts) == 1, "the HTTP server got %d posts" % len(web.posts))
    headers, body = web.posts[0]
    check(headers["Authorization"] == "Bearer secret-token", "the header file was not sent")
    fields = form_fields(headers, body)
    check(fields.get("caller_name") == "@/etc/passwd",
          "the caller's name was not sent as text: %r" % fields.get("caller_name"))
    check(fields.get("mailbox") == "333" and fields.get("caller_status") == "present",
          "fields: %r" % {k: v for k, v in fields.items() if k != "sound"})
    check(fields.get("sound", b"")[:4] == b"RIFF", "no WAV posted")
    web.shutdown()

    shutil.rmtree(work, ignore_errors=True)
    for s in SKIPPED:
        print("install_test: skipped: " + s)
    print("install_test: ok")


if __name__ == "__main__":
    main()
