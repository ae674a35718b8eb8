#!/usr/bin/python3
"""The demo's look at the web pages: Chromium (headless) asks for a page on "the Internet",
is sent to the login page, tries a wrong access code, logs in, and the operator looks at the
online list. Each page is saved as a phone (360x740) and a laptop (1280x800) screenshot.

usage: demo_pages.py TOP PORT ADMIN_PORT CODE OUT_DIR
Prints one line per page with its screenshot's name; exit status 77 when Chromium cannot
run here (the reason is printed)."""
import os
import sys
import tempfile

TOP, PORT, ADMIN_PORT, CODE, OUT = sys.argv[1:6]
sys.path.insert(0, os.path.join(TOP, "tests/support"))
from browser import browser, can_run, click_and_wait, shoot  # noqa: E402


def main():
    why = can_run()
    if why:
        print("   SKIPPED: " + why)
        return 77
    from selenium.webdriver.common.by import By
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="demo-chromium-") as profiles:
        def page(d, name, what):
            shoot(d, OUT, name)
            h1 = d.find_element(By.TAG_NAME, "h1").text
            msg = d.find_elements(By.CSS_SELECTOR, ".msg")
            print(f"   {name}-360x740.png, {name}-1280x800.png: {what}: \"{h1}\"" +
                  (f" / \"{msg[0].text}\"" if msg else ""))

        def login(d, code):
            box = d.find_element(By.NAME, "code")
            box.clear()
            box.send_keys(code)
            click_and_wait(d, d.find_element(By.CSS_SELECTOR, "form button[type=submit]"))

        try:
            zh = browser(os.path.join(profiles, "zh"), PORT, "zh-CN")
        except Exception as e:
            print("   SKIPPED: Chromium cannot run here: " + str(e).splitlines()[0])
            return 77
        try:
            zh.get("http://wan.example/")
            page(zh, "login-page-zh", "the login page for a browser that asks for Chinese")
        finally:
            zh.quit()
        d = browser(os.path.join(profiles, "en"), PORT, "en")
        try:
            d.get("http://wan.example/")
            page(d, "login-page", "a page elsewhere leads to the login page")
            login(d, "nobody")
            page(d, "login-refused", "an access code that does not exist")
            login(d, CODE)
            page(d, "connected", f"access code {CODE}")
            d.get(f"http://operator:secret@127.0.0.1:{ADMIN_PORT}/admin")
            page(d, "operator-page", "the operator's page on the admin address")
        except Exception as e:
            print("   the browser failed: " + str(e).splitlines()[0])
            return 1
        finally:
            d.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
