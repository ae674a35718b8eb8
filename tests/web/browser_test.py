#!/usr/bin/python3
"""The web pages in a real browser: lighttpd on loopback ports runs portal-web, the real
portald answers with admitsim as the admission component, and Debian's Chromium (headless,
through chromium-driver and selenium) fills and submits every form. Each step checks the
sentence the page shows, the line portal-web wrote to the server's log (the daemon's reply)
and what portald and admitsim did. Screenshots of every page at 360x740 and 1280x800 go to
OUT_DIR.

usage: browser_test.py BIN_DIR TOP OUT_DIR
Exit status 0 when every check passed, 1 on the first failed one, 77 when the browser cannot
run here (the reason is printed).
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from browser import browser, can_run, click_and_wait, shoot  # noqa: E402

SKIP = 77
CLIENT_MAC = "02:00:00:00:00:01"
WAN_URL = "http://wan.example/welcome.html?from=test"


class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise Failed("timed out waiting for " + what)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fetch(url, auth=None):
    """(status, headers, body) of one GET, redirects not followed."""
    opener = urllib.request.build_opener(NoRedirect())
    req = urllib.request.Request(url)
    if auth:
        import base64
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, r.headers, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8", "replace")


class Rig:
    """admitsim, portald, lighttpd and a dovecot, in one temporary root."""

    def __init__(self, bin_dir, top, out_dir):
        self.bin, self.top, self.out = bin_dir, top, out_dir
        self.root = tempfile.mkdtemp(prefix="portal-web-test-")
        os.chmod(self.root, 0o755)  # dovecot's processes run as nobody
        for d in ("tmp", "disk/conf", "etc", "var/http"):
            os.makedirs(os.path.join(self.root, d))
        self.env = dict(os.environ,
                        PORTALD_ROOT=self.root,
                        PORTALD_KERNEL_SOCKET=self.path("admit.sock"),
                        PORTALD_LOG_FILE=self.path("events.log"),
                        NVRAM_FILE=self.path("nvram.conf"))
        for f in ("events.log", "admit.journal", "nvram.conf"):
            open(self.path(f), "w").close()
        self.procs = {}
        self.port = free_port()
        self.admin_port = free_port()
        self.dovecot = None

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def start(self, name, argv, ready, env=None):
        out = open(self.path(name + ".out"), "ab")
        self.procs[name] = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                            env=env or self.env)
        try:
            wait_for(lambda: self.procs[name].poll() is None and ready(), 10, name + " to start")
        except Failed:
            raise Failed(name + " did not start: " + self.read(name + ".out"))

    def stop(self, name):
        p = self.procs.pop(name, None)
        if p is None:
            return
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def read(self, name):
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def nvram(self, **keys):
        for k, v in keys.items():
            subprocess.run([os.path.join(self.bin, "nvram"), "set", f"{k}={v}"], env=self.env,
                           check=True, stdout=subprocess.DEVNULL)

    def start_admitsim(self):
        self.start("admitsim", [os.path.join(self.bin, "admitsim"), "--socket",
                                self.env["PORTALD_KERNEL_SOCKET"], "--journal",
                                self.path("admit.journal")],
                   lambda: os.path.exists(self.env["PORTALD_KERNEL_SOCKET"]))

    def start_portald(self, sectype, **keys):
        self.stop("portald")
        self.nvram(WEBAUTH_SECTYPE=sectype, **keys)
        hellos = self.read("admit.journal").count('"KMSG_HELLO"')
        self.start("portald", [os.path.join(self.bin, "portald")],
                   lambda: self.read("admit.journal").count('"KMSG_HELLO"') > hellos
                   and os.path.exists(self.path("tmp/R3localsocket_login")))

    def start_lighttpd(self):
        web = os.path.join(self.top, "scripts/lib/web.sh")
        def shell(*words):
            subprocess.run(["bash", "-c", '. "$0"; "$@"', web] + list(words), env=self.env,
                           check=True)
        shell("web_neighbours", self.path("neighbours"), "127.0.0.1", CLIENT_MAC)
        shell("web_conf", self.path("lighttpd.conf"), self.root, self.bin, self.top, "127.0.0.1",
              str(self.port), str(self.admin_port), self.path("neighbours"))
        def answers():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False
        self.start("lighttpd", ["lighttpd", "-D", "-f", self.path("lighttpd.conf")], answers)

    def start_dovecot(self):
        harness = os.path.join(self.top, "tests/support/dovecot/dovecot-harness.sh")
        d = self.path("dovecot")
        r = subprocess.run(["bash", harness, "start", d], capture_output=True, text=True)
        if r.returncode != 0:
            raise Failed("dovecot did not start: " + r.stderr)
        self.dovecot = d
        env = {}
        for line in open(os.path.join(d, "env")):
            k, _, v = line.rstrip("\n").partition("=")
            env[k] = v
        return env

    def close(self):
        for name in list(self.procs)[::-1]:
            self.stop(name)
        if self.dovecot:
            harness = os.path.join(self.top, "tests/support/dovecot/dovecot-harness.sh")
            subprocess.run(["bash", harness, "stop", self.dovecot], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)


class Marks:
    """What a file gained since the last look."""

    def __init__(self, rig, name):
        self.rig, self.name = rig, name
        self.seen = len(rig.read(name))

    def new(self):
        text = self.rig.read(self.name)
        gained = text[self.seen:]
        self.seen = len(text)
        return gained


class Test:
    def __init__(self, rig):
        self.rig = rig
        self.passed = 0
        self.shots = []
        self.cgi = Marks(rig, "lighttpd.out")  # the CGI's standard error, in the foreground
        self.events = Marks(rig, "events.log")
        self.journal = Marks(rig, "admit.journal")
        self.drivers = []

    def check(self, cond, what, detail=""):
        if not cond:
            raise Failed(what + (": " + detail if detail else ""))
        self.passed += 1

    def new_browser(self, lang):
        d = browser(tempfile.mkdtemp(dir=self.rig.root, prefix="chromium-"), self.rig.port, lang)
        d.set_page_load_timeout(30)
        self.drivers.append(d)
        return d

    def shoot(self, d, name):
        self.shots += shoot(d, self.rig.out, name)

    def message(self, d):
        from selenium.webdriver.common.by import By
        found = d.find_elements(By.CSS_SELECTOR, ".msg")
        return found[0].text if found else ""

    def submit(self, d, **fields):
        from selenium.webdriver.common.by import By
        for name, value in fields.items():
            box = d.find_element(By.NAME, name)
            box.clear()
            box.send_keys(value)
        click_and_wait(d, d.find_element(By.CSS_SELECTOR, "form button[type=submit]"))

    def cgi_line(self, want):
        """The portal-web line of the last request, which must hold want."""
        lines = [l for l in self.cgi.new().splitlines() if "portal-web:" in l]
        self.check(lines and want in lines[-1], "portal-web log holds " + repr(want), repr(lines))

    def login_url(self):
        return f"http://127.0.0.1:{self.rig.port}/"

    # --- the steps ---

    def probes_before_login(self):
        for path in ("/generate_204", "/hotspot-detect.html", "/connecttest.txt", "/success.txt"):
            status, headers, _ = fetch(f"http://127.0.0.1:{self.rig.port}{path}")
            self.check(status == 302 and headers["Location"] == self.login_url(),
                       "probe " + path + " before login leads to the login page",
                       f"{status} {headers.get('Location')}")

    def probes_after_login(self):
        status, _, body = fetch(f"http://127.0.0.1:{self.rig.port}/generate_204")
        self.check(status == 204 and body == "", "Android probe after login", str(status))
        status, _, body = fetch(f"http://127.0.0.1:{self.rig.port}/hotspot-detect.html")
        self.check(status == 200 and "<BODY>Success</BODY>" in body, "Apple probe after login")
        status, _, body = fetch(f"http://127.0.0.1:{self.rig.port}/connecttest.txt")
        self.check(status == 200 and body == "Microsoft Connect Test", "Windows probe after login")

    def users(self):
        from selenium.webdriver.common.by import By
        r = self.rig
        with open(r.path("disk/conf/nbuser.cfg"), "w") as f:
            f.write("alice x y * *\nexpired x y 2020-01-31. gone\nkid x y 0 none-left\n")
        r.start_portald("USERS")
        self.probes_before_login()

        # Chinese first, while the client is still held back.
        zh = self.new_browser("zh-CN")
        zh.get(WAN_URL)
        self.check(zh.find_element(By.TAG_NAME, "html").get_attribute("lang") == "zh-CN",
                   "Chinese page for Accept-Language zh-CN")
        self.check("上网码" in zh.page_source, "Chinese access-code label")
        self.shoot(zh, "login-users-zh")
        self.submit(zh, code="nobody")
        self.check(self.message(zh) == "无法识别此上网码。请检查后重试。", "Chinese unknown-code sentence",
                   self.message(zh))
        self.cgi_line('"nobody": no reply, refused')
        zh.quit()
        self.drivers.remove(zh)

        d = self.new_browser("en-GB,en;q=0.8")
        self.d = d
        d.get(WAN_URL)
        self.check(d.current_url.startswith(self.login_url() + "?url="),
                   "a page elsewhere leads to the login page", d.current_url)
        self.check(d.find_element(By.NAME, "url").get_attribute("value") == WAN_URL,
                   "the page first asked for is carried in the form")
        self.shoot(d, "login-users")

        self.submit(d, code="nobody")
        self.check(self.message(d) == "This access code is not known. Check it and try again.",
                   "unknown code", self.message(d))
        self.cgi_line('"nobody": no reply, refused')

        # Longer than the request's field: the form comes back, nothing is sent.
        d.execute_script("document.getElementById('code').removeAttribute('maxlength')")
        self.submit(d, code="a" * 65)
        self.check(self.message(d) == "Access code: too long; at most 64 characters fit.",
                   "over-long code", self.message(d))
        self.check("portal-web: login" not in self.cgi.new(), "over-long code sends nothing")

        self.submit(d, code="expired")
        self.check(self.message(d) == "This access code was valid until 2020-01-31 and has expired.",
                   "expired code", self.message(d))
        self.cgi_line('"expired": LOGIN_LIMIT_REACHED, refused')

        self.submit(d, code="kid")
        msg = self.message(d)
        self.check(msg.startswith("Today's time on this access code (0 min a day) is used up. "
                                  "It starts again at midnight, in "), "daily limit used up", msg)
        self.cgi_line('"kid": LOGIN_LIMIT_REACHED, refused')
        self.check("webauth_onuser" not in self.events.new(), "no login logged for refused codes")

        self.submit(d, code="alice")
        self.check(d.find_element(By.TAG_NAME, "h1").text == "You are connected.", "connected")
        link = d.find_element(By.ID, "continue")
        self.check(link.get_attribute("href") == WAN_URL, "leads on to the page first asked for",
                   link.get_attribute("href"))
        self.cgi_line(f'login 127.0.0.1 {CLIENT_MAC} "alice": LOGIN_OK, online')
        self.check(f"syslog.webauth_onuser alice IP: 127.0.0.1 MAC: {CLIENT_MAC}" in self.events.new(),
                   "portald logged the login")
        self.check('"KMSG_PERMIT"' in self.journal.new(), "admitsim got the permit")
        self.shoot(d, "connected")
        self.probes_after_login()

        # The client now follows the link; the page is still on "the Internet" (here: the
        # portal again), which knows it is online.
        link.click()
        wait_for(lambda: "already connected" in d.page_source, 10, "the already-connected page")
        self.check(True, "already connected")

    def admin(self):
        from selenium.webdriver.common.by import By
        r, d = self.rig, self.d
        status, _, _ = fetch(f"http://127.0.0.1:{r.admin_port}/admin")
        self.check(status == 401, "operator's page asks for the password", str(status))
        status, _, _ = fetch(f"http://127.0.0.1:{r.port}/admin", auth="operator:secret")
        self.check(status == 404, "no operator's page on the portal's address", str(status))

        admin_url = f"http://operator:secret@127.0.0.1:{r.admin_port}/admin"
        d.get(admin_url)
        self.check(d.find_element(By.TAG_NAME, "h1").text == "Portal administration", "admin page")
        rows = d.find_elements(By.CSS_SELECTOR, "#online tbody tr")
        self.check(len(rows) == 1 and "alice" in rows[0].text and CLIENT_MAC in rows[0].text,
                   "alice is listed online", "|".join(x.text for x in rows))

        def form_of(action):
            return d.find_element(By.XPATH, f"//input[@name='action' and @value='{action}']/..")

        def fill_and_send(action, **fields):
            f = form_of(action)
            for name, value in fields.items():
                box = f.find_element(By.NAME, name)
                box.clear()
                box.send_keys(value)
            click_and_wait(d, f.find_element(By.CSS_SELECTOR, "button[type=submit]"))

        # A name holding markup is added, logs in, and is shown as text.
        markup = '<b>x</b>&"'
        fill_and_send("add-account", name=markup, validity="*", note="<i>note</i>")
        self.check(self.message(d).startswith(f"Account {markup} was added."), "account added",
                   self.message(d))
        self.cgi_line("add-account")
        login = subprocess.run([os.path.join(r.bin, "portal-login"), "--ip", "192.168.1.30",
                                "--mac", "aa:bb:cc:00:00:30", "--user", markup],
                               env=r.env, capture_output=True, text=True)
        self.check(login.stdout.strip() == "LOGIN_OK", "the added account logs in", login.stdout)
        d.get(admin_url)
        names = [c.text for c in d.find_elements(By.CSS_SELECTOR, "#online tbody td:first-child")]
        self.check(markup in names, "markup shown as text", repr(names))
        self.check(not d.find_elements(By.CSS_SELECTOR, "#online b"), "no markup made it through")
        self.shoot(d, "admin")

        row = d.find_element(By.XPATH, "//tr[td[normalize-space()='192.168.1.30']]")
        click_and_wait(d, row.find_element(By.CSS_SELECTOR, "button"))
        self.check(self.message(d) == "192.168.1.30 was cut off.", "cut", self.message(d))
        self.check(f'ident.identcuted ident.cutname + {markup}' in self.events.new(),
                   "portald logged the cut")
        self.check("192.168.1.30" not in r.read("tmp/web_user_reg_file"), "cut client gone")

        fill_and_send("add-account", name="bob", validity="2", note="")
        self.check(self.message(d).startswith("Account bob was added."), "bob added")
        login = subprocess.run([os.path.join(r.bin, "portal-login"), "--ip", "192.168.1.31",
                                "--mac", "aa:bb:cc:00:00:31", "--user", "bob"],
                               env=r.env, capture_output=True, text=True)
        self.check(login.stdout.strip() == "LOGIN_OK", "bob logs in", login.stdout)
        self.check('"quota_seconds":7200' in self.journal.new(), "bob's two hours reach admitsim")
        d.get(admin_url)
        bob = d.find_element(By.XPATH, "//tr[td[normalize-space()='192.168.1.31']]").text
        self.check(re.search(r"allowance (2 h 0|1 h 59) min", bob) and "online " in bob,
                   "the time and allowance left that admitsim reports", bob)
        fill_and_send("remove-account", name="bob")
        self.check(self.message(d) == "Account bob was removed and its clients were cut off.",
                   "bob removed", self.message(d))
        wait_for(lambda: "bob" not in r.read("tmp/web_user_reg_file"), 5, "bob's client to go")
        self.check("syslog.webauth_logoutuser bob" in self.events.new(), "portald removed bob")

        fill_and_send("add-account", name="carol", validity="tomorrow")
        self.check(self.message(d).startswith("The validity must be *"), "bad validity refused")

        def mac_action(mac, button):
            box = mac_form_now().find_element(By.NAME, "mac")
            box.clear()
            box.send_keys(mac)
            click_and_wait(d, mac_form_now().find_element(By.CSS_SELECTOR, f"button[value='{button}']"))
        def mac_form_now():
            return d.find_element(By.ID, "mac").find_element(By.XPATH, "./ancestor::form")
        self.journal.new()
        mac_action("02:00:00:00:00:99", "permit-mac")
        self.check(self.message(d) == "02:00:00:00:00:99 is let through without logging in.",
                   "MAC permitted", self.message(d))
        wait_for(lambda: '"mac":"02:00:00:00:00:99"' in r.read("admit.journal"), 5, "MAC permit")
        j = [json.loads(l) for l in self.journal.new().splitlines()]
        self.check(any(x.get("command") == "KMSG_PERMIT" and x.get("kind") == 0 for x in j),
                   "admitsim got the MAC permit", repr(j))
        mac_action("02:00:00:00:00:99", "revoke-mac")
        self.check(self.message(d) == "02:00:00:00:00:99 is no longer let through.", "MAC withdrawn")
        wait_for(lambda: "KMSG_MAC_REVOKE" in r.read("admit.journal"), 5, "MAC revoke")
        self.journal.new()
        mac_action("02:00:00:00:00", "permit-mac")
        self.check(self.message(d) == '"02:00:00:00:00" is not a MAC address such as 00:11:22:aa:bb:cc.',
                   "bad MAC refused", self.message(d))

        # A form whose token is not this page's changes nothing.
        d.execute_script("for (const e of document.getElementsByName('csrf')) e.value = '1-00';")
        mac_action("02:00:00:00:00:98", "permit-mac")
        self.check(self.message(d).startswith("This form has expired or did not come from this page"),
                   "bad token refused", self.message(d))
        time.sleep(0.3)
        self.check(self.journal.new() == "", "nothing sent for a bad token")

    def email(self):
        from selenium.webdriver.common.by import By
        r, d = self.rig, self.d
        mail = r.start_dovecot()
        r.start_portald("EMAIL", WEBAUTH_POP3SERVER=mail["DOVECOT_HOST"],
                        WEBAUTH_POP3SPORT=mail["DOVECOT_POP3_PORT"],
                        WEBAUTH_E_SUFFIX="@example.test")
        d.get(WAN_URL)
        self.check("Your mailbox ends in @example.test." in d.page_source, "suffix hint")
        self.shoot(d, "login-email")
        self.submit(d, mailbox=mail["DOVECOT_USER"], password="wrong")
        self.check(self.message(d).startswith("The mailbox or the password is not right"),
                   "wrong password", self.message(d))
        self.cgi_line("LOGIN_REJECTED, refused")
        self.check(d.find_element(By.NAME, "mailbox").get_attribute("value") == mail["DOVECOT_USER"]
                   and d.find_element(By.NAME, "password").get_attribute("value") == "",
                   "mailbox kept, password not")

        with open(r.path("var/http/webemailwhitelist.txt"), "w") as f:
            f.write("someone.else\n")
        r.nvram(EMAIL_ENABLE_WHITE_LIST="YES")
        self.submit(d, mailbox=mail["DOVECOT_USER"], password=mail["DOVECOT_PASSWORD"])
        self.check(self.message(d) == "This mailbox may not log in here. Ask the staff to add it.",
                   "mailbox not listed", self.message(d))
        self.cgi_line("LOGIN_NOT_LISTED, refused")
        r.nvram(EMAIL_ENABLE_WHITE_LIST="NO")

        self.submit(d, mailbox=mail["DOVECOT_USER"], password=mail["DOVECOT_PASSWORD"])
        self.check(d.find_element(By.TAG_NAME, "h1").text == "You are connected.", "mail login")
        self.cgi_line(f'"{mail["DOVECOT_USER"]}": LOGIN_OK, online')
        d.get("about:blank")  # before the page leads on by itself

    def onekey(self, sectype, shot, expect_log):
        from selenium.webdriver.common.by import By
        r, d = self.rig, self.d
        r.start_portald(sectype)
        d.get(WAN_URL)
        self.check(d.find_element(By.CSS_SELECTOR, "form button").text == "Connect",
                   sectype + " has one Connect button")
        self.check(not d.find_elements(By.CSS_SELECTOR, "input[type=text]"), sectype + " asks nothing")
        self.shoot(d, shot)
        click_and_wait(d, d.find_element(By.CSS_SELECTOR, "form button"))
        self.check(d.find_element(By.TAG_NAME, "h1").text == "You are connected.", sectype + " login")
        self.cgi_line(expect_log)
        self.check(f"ident.onekeyident ident.webidentup" in self.events.new(),
                   sectype + ": portald logged a one-key login")
        d.get("about:blank")

    def service_down(self):
        from selenium.webdriver.common.by import By
        r, d = self.rig, self.d
        r.stop("portald")
        os.unlink(r.path("tmp/web_user_reg_file"))
        d.get(self.login_url())
        click_and_wait(d, d.find_element(By.CSS_SELECTOR, "form button"))
        self.check(self.message(d) ==
                   "The login service is not answering. Please try again in a minute.",
                   "daemon not answering", self.message(d))
        self.cgi_line("login socket unreachable, refused")

    def run(self):
        r = self.rig
        r.start_admitsim()
        r.start_lighttpd()
        self.users()
        self.admin()
        self.email()
        self.onekey("ADVERT", "login-advert", "no reply, online")
        self.onekey("LOCAL", "login-local", "LOGIN_OK, online")
        self.onekey("WEIXIN", "login-weixin", "LOGIN_OK, online")
        self.service_down()

    def close(self):
        for d in self.drivers:
            try:
                d.quit()
            except Exception:
                pass


def main():
    bin_dir, top, out = (os.path.abspath(a) for a in sys.argv[1:4])
    why = can_run()
    if why:
        print("SKIPPED: " + why)
        return SKIP
    os.makedirs(out, exist_ok=True)
    rig = Rig(bin_dir, top, out)
    test = Test(rig)
    try:
        try:
            d = test.new_browser("en")
            d.get("about:blank")
            d.quit()
            test.drivers.clear()
        except Exception as e:
            print("SKIPPED: Chromium cannot run here: " + str(e).splitlines()[0])
            return SKIP
        test.run()
    except Exception as e:  # a failed check, or the browser or a partner failing
        print("FAIL: " + (str(e) if isinstance(e, Failed) else repr(e) + " " + str(e).strip()))
        if not isinstance(e, Failed):
            traceback.print_exc(file=sys.stdout)
        for name in ("lighttpd.log", "lighttpd.out", "events.log", "admit.journal", "portald.out"):
            print(f"--- {name}\n" + rig.read(name)[-3000:])
        for d in test.drivers:
            shot = os.path.join(out, "failure.png")
            d.save_screenshot(shot)
            print("--- page at the failure (screenshot " + shot + ")\n" + d.page_source[-3000:])
        return 1
    finally:
        test.close()
        rig.close()
    print("screenshots: " + " ".join(sorted(os.path.basename(p) for p in test.shots[::2])) +
          " (360x740 and 1280x800 each) in " + out)
    print(f"browser test: {test.passed} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
