#!/usr/bin/env python3
"""The console's page in a real browser (headless chromium through chromedriver).

usage: console_browser_test.py KORVANE OUTPUT_DIR

Three simulated stations; the page is opened with the token in its address (the browser keeps it
as a cookie), the table is checked, LAB1 is disabled with the password through the dialog and its
NEXT START changes without a reload, LAB3 gets a reboot with a countdown, and a screenshot is kept
as OUTPUT_DIR/console.png. Exits 77 (skipped) when chromium, chromedriver or selenium is missing.
"""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simulated_station import NOT_PROTECTED, Station, free_port  # noqa: E402

PASSWORD = "lab-pass-77"
TOKEN = "browser-test-token-1"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def main():
    korvane, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    # Debian's python3-selenium, also when the python running this is another installation.
    if "/usr/lib/python3/dist-packages" not in sys.path:
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        chromium = None
    if not chromium or not driver_path:
        print("SKIP: chromium, chromedriver or python3-selenium is not installed")
        return 77
    os.makedirs(out_dir, exist_ok=True)
    port, http = free_port(), free_port()
    serve = subprocess.Popen([korvane, "manager", "serve", "--listen", f"127.0.0.1:{port}",
                              "--http", f"127.0.0.1:{http}", "--http-token", TOKEN,
                              "--control", os.path.join(out_dir, "control.sock"),
                              "--keepalive", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ready = threading.Event()
    output = []

    def read():
        for line in serve.stdout:
            output.append(line.decode(errors="replace"))
            if line.startswith(b"console on "):
                ready.set()
    threading.Thread(target=read, daemon=True).start()
    browser = None
    try:
        check(ready.wait(15), "the console did not start")
        stations = [Station(port, "LAB1", PASSWORD),
                    Station(port, "LAB2", PASSWORD, now=NOT_PROTECTED, nxt=NOT_PROTECTED),
                    Station(port, "LAB3", PASSWORD, nxt=NOT_PROTECTED)]
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1500,640", f"--user-data-dir={out_dir}/profile"):
            options.add_argument(a)
        browser = webdriver.Chrome(service=Service(driver_path), options=options)
        wait = WebDriverWait(browser, 15)
        browser.get(f"http://127.0.0.1:{http}/?token={TOKEN}")
        check(browser.current_url == f"http://127.0.0.1:{http}/",
              f"the token stays in the address: {browser.current_url}")
        wait.until(lambda d: d.find_element(By.ID, "link").text == "live")

        def cell(name, column):
            return browser.find_element(By.CSS_SELECTOR, f"#row-{name} td.{column}").text

        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#stations tr")) == 3)
        rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")][1:6]
                for tr in browser.find_elements(By.CSS_SELECTOR, "#stations tr")]
        check([r[0:2] for r in rows] == [["1", "LAB1"], ["2", "LAB2"], ["3", "LAB3"]] and
              [r[3:5] for r in rows] == [["protected", "protected"],
                                         ["not protected", "not protected"],
                                         ["protected", "not protected"]] and
              all(r[2].startswith("127.0.0.1:") for r in rows), f"table: {rows}")
        colour = browser.find_element(By.CSS_SELECTOR, "#row-LAB1 td.now span") \
            .value_of_css_property("background-color")
        check(colour == "rgba(31, 122, 58, 1)", f"protected colour: {colour}")

        # Disable LAB1 with the password through the dialog; NEXT START changes live.
        browser.find_element(By.CSS_SELECTOR, "#row-LAB1 input").click()
        browser.find_element(By.ID, "btn-disable").click()
        browser.find_element(By.ID, "password").send_keys(PASSWORD)
        browser.find_element(By.ID, "dialog-ok").click()
        wait.until(lambda d: cell("LAB1", "next") == "not protected")
        check(stations[0].received(10) == [PASSWORD], f"on the wire: {stations[0].received(10)}")
        check("LAB1 disable: KOR_NOT_PROTECTED" in browser.find_element(By.ID, "results").text,
              "the result line")
        check(browser.find_element(By.ID, "password").get_attribute("value") == "",
              "the password stays in the dialog")

        # Reboot LAB3 after a countdown of 45 s.
        browser.find_element(By.ID, "btn-none").click()
        browser.find_element(By.CSS_SELECTOR, "#row-LAB3 input").click()
        browser.find_element(By.ID, "btn-reboot").click()
        warn = browser.find_element(By.ID, "warn")
        warn.clear()
        warn.send_keys("45")
        browser.find_element(By.ID, "dialog-ok").click()
        wait.until(lambda d: cell("LAB3", "pending").startswith("reboot in 4"))
        check(stations[2].received(12) == [45], f"warning: {stations[2].received(12)}")

        # A station that leaves turns grey and says offline.
        stations[1].close()
        wait.until(lambda d: cell("LAB2", "address") == "offline")
        feed = browser.find_element(By.ID, "feed").text
        check("LAB2 closed" in feed and "LAB1 state-reply" in feed, f"feed: {feed!r}")
        time.sleep(1.2)
        browser.save_screenshot(os.path.join(out_dir, "console.png"))
        print("screenshot:", os.path.join(out_dir, "console.png"))
    except Exception as e:  # a failed wait says little by itself
        check(False, f"{type(e).__name__}: {e}")
    finally:
        if browser is not None:
            browser.quit()
        serve.send_signal(signal.SIGTERM)
        try:
            serve.wait(timeout=15)
        except subprocess.TimeoutExpired:
            serve.kill()
            serve.wait()
        check(serve.returncode == 0, f"serve exit {serve.returncode}")
        check(PASSWORD not in "".join(output), "the password was written out")
        shutil.rmtree(os.path.join(out_dir, "profile"), ignore_errors=True)
    print("FAIL" if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
