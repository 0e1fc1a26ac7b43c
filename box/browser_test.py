#!/usr/bin/env python3
"""The web page of mervo-box in a real browser: Debian's chromium, headless, driven through
chromedriver by the WebDriver protocol (plain HTTP and JSON, the standard library only).

It lays out an installation with mervo-init, puts four messages and a call log into mailbox
333 and 120 messages into mailbox 444, and serves as it comes (the login is on by default).
The browser then logs in with the passphrase that mervo-init printed, lists the messages,
plays a new one to its end (the <audio> element reports its duration and `ended`, after a
seek that needs range requests; the others load nothing), pages through mailbox 444, saves a
screenshot of the mailbox page and deletes a message; at the end the store must be what mervo expects: messages 0..n-1 without
a gap, next.idx at the first unheard one, no journal or temporary file left.

usage: browser_test.py --bin BUILD/bin --source SOURCE --out BUILD
"""
import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def fail(msg):
    print("browser_test: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=120, quiet=False):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            if quiet:
                return None
            fail("%s %s: %s" % (method, path, e.read().decode(errors="replace")[:2000]))

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def start(self, args):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.s("POST", "/timeouts", {"script": 90000, "pageLoad": 90000, "implicit": 0})

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def url(self):
        return self.s("GET", "/url")

    def find(self, css, within=None):
        path = "/element" if within is None else "/element/%s/element" % within
        v = self.s("POST", path, {"using": "css selector", "value": css})
        if not isinstance(v, dict) or ELEMENT not in v:
            fail("no element %s: %s" % (css, v))
        return v[ELEMENT]

    def find_all(self, css):
        return [e[ELEMENT] for e in self.s("POST", "/elements",
                                           {"using": "css selector", "value": css})]

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, what, check, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            v = check()
            if v:
                return v
            time.sleep(0.1)
        fail("timed out waiting for " + what)


def lay_out(bin_dir, work):
    inst = os.path.join(work, "inst")
    init = subprocess.run([os.path.join(bin_dir, "mervo-init"), inst, "--password", "123"],
                          check=True, stdout=subprocess.PIPE, text=True).stdout
    lead = "The passphrase of the web page (mervo-box serve) is "
    if lead not in init:
        fail("mervo-init printed no web passphrase: " + init)
    passphrase = init.split(lead, 1)[1].split(" ", 1)[0]
    voice = os.path.join(inst, "voice")
    box = os.path.join(voice, "333")
    # Messages 0..3, arriving a few minutes apart; 0 and 1 heard (next.idx 2).
    base = int(time.time()) - 3 * 3600
    sources = ["SENDCOM.VOI", "BYE2.VOI", "BYE.VOI"]
    for n, src in enumerate(sources):
        shutil.copyfile(os.path.join(voice, src), os.path.join(box, "%d.voi" % n))
        os.utime(os.path.join(box, "%d.voi" % n), (base + n * 600, base + n * 600))
    with open(os.path.join(box, "3.voi"), "wb") as f:
        f.write(b"no voice here")  # cannot be decoded: listed, never played
    os.utime(os.path.join(box, "3.voi"), (base + 1900, base + 1900))
    with open(os.path.join(box, "next.idx"), "wb") as f:
        f.write(b"2\r\n")

    def iso(t):
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(t)) + \
            time.strftime("%z", time.localtime(t))[:3] + ":" + \
            time.strftime("%z", time.localtime(t))[3:]

    calls = [
        {"ring_time": iso(base - 20), "end_time": iso(base + 30), "caller_number": "030 1234567",
         "caller_name": "Ann Example", "caller_status": "present", "rings": 2, "exit_code": 0,
         "exit_meaning": "normal end", "duration_s": 50.0,
         "messages": [{"mailbox": "333", "name": "0.voi", "seconds": 9.7}]},
        {"ring_time": iso(base + 1190), "end_time": iso(base + 1230), "caller_number": None,
         "caller_name": None, "caller_status": "withheld", "rings": 2, "exit_code": 0,
         "exit_meaning": "normal end", "duration_s": 40.0,
         "messages": [{"mailbox": "333", "name": "2.voi", "seconds": 2.5}]},
        {"ring_time": iso(base + 2500), "end_time": iso(base + 2520), "caller_number": "0171 555",
         "caller_name": None, "caller_status": "present", "rings": 3, "exit_code": 1,
         "exit_meaning": "the caller hung up", "duration_s": 20.0, "messages": []},
    ]
    with open(os.path.join(inst, "calls.jsonl"), "w") as f:
        for c in calls:
            f.write(json.dumps(c) + "\n")
    # Mailbox 444: 120 messages (links of one prompt), 0..99 heard, for the pages.
    subprocess.run([os.path.join(bin_dir, "mervo-box"), "--dir", inst, "add-mailbox", "444",
                    "--password", "456"], check=True, stdout=subprocess.DEVNULL)
    many = os.path.join(voice, "444")
    for n in range(120):
        os.link(os.path.join(voice, "BYE2.VOI"), os.path.join(many, "%d.voi" % n))
    with open(os.path.join(many, "next.idx"), "wb") as f:
        f.write(b"100\r\n")
    return inst, box, passphrase


def check_store(box, expected):
    names = sorted(os.listdir(box))
    msgs = sorted(int(n[:-4]) for n in names if n.endswith(".voi") and n[:-4].isdigit())
    if msgs != list(range(expected)):
        fail("messages on disk: %s, expected 0..%d" % (msgs, expected - 1))
    extra = [n for n in names if n not in ("HELLO.VOI", "123.PWD", "next.idx")
             and not (n.endswith(".voi") and n[:-4].isdigit())]
    if extra:
        fail("left in the mailbox: %s" % extra)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    for tool in ("/usr/bin/chromium", shutil.which("chromedriver") or "/usr/bin/chromedriver"):
        if not os.path.exists(tool):
            fail(tool + " is missing: tools/install-deps installs chromium and chromium-driver")

    work = tempfile.mkdtemp(prefix="box-browser.")
    procs = []
    ok = False
    try:
        inst, box, passphrase = lay_out(a.bin, work)
        server = subprocess.Popen([os.path.join(a.bin, "mervo-box"), "--dir", inst, "serve",
                                   "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(server)
        line = server.stdout.readline()
        if "http://" not in line:
            fail("mervo-box serve said: " + line + server.stdout.read())
        site = line.split("http://", 1)[1].split("/", 1)[0]
        site = "http://" + site

        dport = free_port()
        driver = subprocess.Popen(["chromedriver", "--port=%d" % dport],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(driver)
        wd = WebDriver(dport)

        def ready():
            try:
                with urllib.request.urlopen(wd.base + "/status", timeout=5) as r:
                    return json.loads(r.read())["value"].get("ready")
            except OSError:
                return False
        wd.wait_for("chromedriver", ready, 60)

        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required",
                "--mute-audio", "--window-size=900,1300",
                "--user-data-dir=" + os.path.join(work, "profile")]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        wd.start(args)

        # Log in.
        wd.go(site + "/mailbox/333")
        if not wd.url().endswith("/login"):
            fail("not sent to the login page: " + wd.url())
        wd.s("POST", "/element/%s/value" % wd.find("#passphrase"), {"text": "wrong passphrase"})
        wd.s("POST", "/element/%s/click" % wd.find("form.login button"), {})
        wd.wait_for("the refusal", lambda: "Wrong passphrase" in wd.js(
            "return document.body.innerText"))
        wd.s("POST", "/element/%s/value" % wd.find("#passphrase"), {"text": passphrase})
        wd.s("POST", "/element/%s/click" % wd.find("form.login button"), {})
        wd.wait_for("the mailboxes", lambda: "Mailboxes" in wd.js("return document.title"))

        # The list, new first.
        wd.go(site + "/mailbox/333")
        order = wd.js("return [...document.querySelectorAll('li.message')]"
                      ".map(e => e.dataset.number)")
        if order != ["3", "2", "1", "0"]:
            fail("messages in the order %s, expected new ones first: 3 2 1 0" % order)
        text = wd.js("return document.body.innerText")
        for want in ("Ann Example (030 1234567)", "withheld", "Cannot be played", "13 bytes",
                     "2 new"):
            if want not in text:
                fail("the page does not show %r:\n%s" % (want, text))

        # Play message 2 (new, about 2.5 s) to its end, seeking into it once it has loaded:
        # the players load nothing before they are played.
        played = wd.js_async("""
            const done = arguments[arguments.length - 1];
            const a = document.querySelector('#m2 audio');
            const t0 = performance.now();
            if (a.preload !== 'none' || a.readyState !== 0)
                done({error: 'loaded before it was played: ' + a.preload + ' ' + a.readyState});
            a.addEventListener('error', () => done({error: String(a.error && a.error.code)}));
            a.addEventListener('ended', () => done({ended: true, duration: a.duration,
                seekable: a.seekable.length ? a.seekable.end(0) : 0, at: a.currentTime,
                ms: performance.now() - t0}));
            a.addEventListener('loadedmetadata', () => { a.currentTime = 1.0; }, {once: true});
            a.play().catch(e => done({error: String(e)}));
        """)
        if not played or not played.get("ended"):
            fail("message 2 did not play to its end: %s" % played)
        # Meanwhile the other players have fetched nothing.
        loaded = wd.js("return [...document.querySelectorAll('audio')].filter(a => "
                       "a.closest('li').id !== 'm2' && (a.readyState > 0 || a.networkState === 2))"
                       ".map(a => a.closest('li').id)")
        if loaded:
            fail("players that were not played loaded their audio: %s" % loaded)
        listed = json.loads(subprocess.run(
            [os.path.join(a.bin, "mervo-box"), "--dir", inst, "list", "333", "--json"],
            check=True, capture_output=True).stdout)
        seconds = listed["mailboxes"][0]["messages"][2]["seconds"]
        if abs(played["duration"] - seconds) > 0.05:
            fail("the player reports %.3f s for a message of %.2f s" % (played["duration"], seconds))
        if played["seekable"] < seconds - 0.1:
            fail("the player cannot seek (seekable to %.2f s)" % played["seekable"])
        print("browser_test: played message 2: duration %.3f s, ended at %.3f s"
              % (played["duration"], played["at"]))

        # The screenshot of the mailbox page, desktop and phone.
        wd.go(site + "/mailbox/333")
        wd.js("document.querySelectorAll('audio').forEach(a => a.load())")
        time.sleep(0.5)
        shot = os.path.join(a.out, "box-mailbox.png")
        with open(shot, "wb") as f:
            f.write(base64.b64decode(wd.s("GET", "/screenshot")))
        wd.s("POST", "/window/rect", {"width": 390, "height": 844})
        wd.go(site + "/mailbox/333")
        time.sleep(0.5)
        with open(os.path.join(a.out, "box-mailbox-phone.png"), "wb") as f:
            f.write(base64.b64decode(wd.s("GET", "/screenshot")))
        wd.s("POST", "/window/rect", {"width": 900, "height": 1300})
        print("browser_test: screenshot " + shot)

        # Delete message 0 (heard): the page asks first.
        wd.go(site + "/mailbox/333")
        wd.s("POST", "/element/%s/click" % wd.find("#m0 form.delete button"), {})
        wd.wait_for("the question", lambda: wd.call("GET", "/session/%s/alert/text"
                                                    % wd.session, quiet=True) is not None)
        wd.s("POST", "/alert/accept", {})
        wd.wait_for("the deletion", lambda: "Message deleted" in wd.js(
            "return document.body ? document.body.innerText : ''"))
        order = wd.js("return [...document.querySelectorAll('li.message')]"
                      ".map(e => e.dataset.number)")
        if order != ["2", "1", "0"]:
            fail("after deleting message 0 the page lists %s, expected 2 1 0" % order)

        # What mervo expects: 0..2 without a gap, next.idx at the first new one (now 1).
        check_store(box, 3)
        with open(os.path.join(box, "next.idx"), "rb") as f:
            idx = f.read()
        if idx != b"1\r\n":
            fail("next.idx holds %r, expected 1" % idx)
        listed = json.loads(subprocess.run(
            [os.path.join(a.bin, "mervo-box"), "--dir", inst, "list", "333", "--json"],
            check=True, capture_output=True).stdout)
        heard = [m["heard"] for m in listed["mailboxes"][0]["messages"]]
        if heard != [True, False, False]:
            fail("heard flags after the delete: %s" % heard)

        # A mailbox of 120 messages in pages of 50, new first, with links to the others.
        def numbers():
            return [int(n) for n in wd.js("return [...document.querySelectorAll('li.message')]"
                                          ".map(e => e.dataset.number)")]
        wd.go(site + "/mailbox/444")
        if numbers() != list(range(119, 69, -1)):
            fail("the first page of mailbox 444 lists %s" % numbers())
        badges = wd.js("return [...document.querySelectorAll('li.message .badge')]"
                       ".map(e => e.textContent)")
        if badges != ["new"] * 20 + ["heard"] * 30:
            fail("the first page's badges: %s" % badges)
        wd.s("POST", "/element/%s/click" % wd.find("nav.pages a[rel=next]"), {})
        wd.wait_for("the second page", lambda: wd.url().endswith("/mailbox/444?page=2"))
        if numbers() != list(range(69, 19, -1)):
            fail("the second page lists %s" % numbers())
        with open(os.path.join(a.out, "box-mailbox-pages.png"), "wb") as f:
            f.write(base64.b64decode(wd.s("GET", "/screenshot")))
        wd.s("POST", "/element/%s/click" % wd.find("nav.pages a[href$='page=3']"), {})
        wd.wait_for("the last page", lambda: wd.url().endswith("/mailbox/444?page=3"))
        if numbers() != list(range(19, -1, -1)) or wd.find_all("nav.pages a[rel=next]"):
            fail("the last page lists %s" % numbers())
        wd.go(site + "/mailbox/444?page=9")
        if numbers() != list(range(19, -1, -1)):
            fail("a page beyond the last lists %s" % numbers())
        wd.go(site + "/mailbox/444?page=x")
        if "no such page" not in wd.js("return document.body.innerText") or numbers():
            fail("a page that is no number: %s" % wd.js("return document.body.innerText"))

        # The calls of the last days, with the caller who left no message.
        wd.go(site + "/calls")
        text = wd.js("return document.body.innerText")
        for want in ("Ann Example (030 1234567)", "0171 555", "the caller hung up"):
            if want not in text:
                fail("the calls page does not show %r:\n%s" % (want, text))
        with open(os.path.join(a.out, "box-calls.png"), "wb") as f:
            f.write(base64.b64decode(wd.s("GET", "/screenshot")))

        # Log out: the page is gone without a new login.
        wd.s("POST", "/element/%s/click" % wd.find("header form button"), {})
        wd.wait_for("the login page", lambda: wd.url().endswith("/login"))
        wd.call("DELETE", "/session/%s" % wd.session)
        ok = True
        print("browser_test: ok")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("browser_test: files kept in " + work, file=sys.stderr)


if __name__ == "__main__":
    main()
