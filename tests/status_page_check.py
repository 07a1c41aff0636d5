#!/usr/bin/env python3
"""The status page in a real browser (Debian's chromium, headless, through
chromedriver): it shows the state and the charge that the NUT server serves,
follows a power failure of the simulator and its end without a reload, shows
the protective shutdown's decision above the page and each stage with its
time in its section, and its cancel when the power is back, and logs no
console error.

Usage: status_page_check.py URL CONTROL_FILE NUT_TARGET ARTIFACT_DIR
CONTROL_FILE takes the simulator's control commands; NUT_TARGET is upsc's
ups@host:port."""
import os
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

url, control, nut, artifacts = sys.argv[1:5]
LIMIT_S = 60


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def upsc(variable):
    return subprocess.run(["upsc", nut, variable], capture_output=True, text=True).stdout.strip()


def wait(what, check):
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end:
        try:
            if check():
                return
        except Exception:  # the page is between two updates
            pass
        time.sleep(0.2)
    browser.save_screenshot(os.path.join(artifacts, "status-page-failed.png"))
    fail(what)


options = webdriver.ChromeOptions()
for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--window-size=1100,1000", "--user-data-dir=" + os.path.join(artifacts, "profile")):
    options.add_argument(flag)
# Chromium starts as root only without its sandbox; a user keeps it.
if hasattr(os, "geteuid") and os.geteuid() == 0:
    options.add_argument("--no-sandbox")
options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    browser.get(url)
    state = lambda: browser.find_element("id", "state")
    wait("the page does not show the UPS on line", lambda: "online" in state().get_attribute("class"))
    if state().text != "Питание от сети":
        fail("the state reads " + state().text)

    def charge_shown():
        for row in browser.find_elements("css selector", "#readings tr"):
            cells = row.find_elements("tag name", "td")
            if cells and cells[0].text == "Заряд батареи":
                return float(cells[1].text.split()[0])
        return None

    wait("the page's charge is not the NUT server's",
         lambda: abs(charge_shown() - float(upsc("battery.charge"))) < 0.5)
    print("the page's charge %s, NUT's battery.charge %s" % (charge_shown(), upsc("battery.charge")))
    # A mark on the page as loaded: a reload would take it away.
    browser.execute_script("document.body.dataset.loaded = 'once'")

    with open(control, "a") as c:
        c.write("power fail\n")
    wait("the page did not follow the power failure",
         lambda: "onbattery" in state().get_attribute("class") and state().text == "Питание от батарей")
    wait("the failure is not in the page's table",
         lambda: "идёт" in browser.find_element("id", "failures").text)
    banner = lambda: browser.find_element("id", "shutdown-banner")
    stages = lambda: browser.find_element("id", "shutdown").text
    wait("the page does not show the shutdown's countdown",
         lambda: banner().is_displayed() and banner().text.startswith("Выключение компьютера через ")
         and banner().text.endswith(": Питание от батарей уже 2 с."))
    wait("the page does not show the shutdown's stages",
         lambda: "Решение о выключении" in stages() and "Отсчёт 600 с, осталось" in stages()
         and "Флаг FSD не установлен" in stages())
    browser.save_screenshot(os.path.join(artifacts, "status-page-on-battery.png"))
    with open(control, "a") as c:
        c.write("power back\n")
    wait("the page did not follow the power's return", lambda: "online" in state().get_attribute("class"))
    wait("the page does not show the shutdown cancelled by the power's return",
         lambda: not banner().is_displayed() and "Питание от сети восстановлено" in stages()
         and "питание от сети восстановлено" in stages() and "включено, ожидание" in stages())
    browser.save_screenshot(os.path.join(artifacts, "status-page-shutdown-cancelled.png"))
    if browser.execute_script("return document.body.dataset.loaded") != "once":
        fail("the page was loaded again")

    errors = [e for e in browser.get_log("browser") if e.get("level") == "SEVERE"]
    if errors:
        fail("console errors: %s" % errors)
finally:
    browser.quit()
print("status page: 1 passed, 0 failed")
