"""Headless Chromium from Debian's packages for the browser tests: started as the tests need it
(as root: no sandbox; no network of its own; a fresh profile), with the page's console and
network log kept. A browser that cannot start is a failure with the reason, never a skip."""
import json
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service


class Browser:
    def __init__(self):
        self.profile = tempfile.TemporaryDirectory()
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + self.profile.name, "--window-size=1280,1000"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                           options=options)
        except Exception as error:  # whatever the reason, it goes into the failure
            self.profile.cleanup()
            raise AssertionError("headless Chromium could not start (scripts/install-deps test "
                                 "installs chromium and chromium-driver): %s" % error) from error

    def quit(self):
        self.driver.quit()
        self.profile.cleanup()

    def console_problems(self):
        return [entry for entry in self.driver.get_log("browser")
                if entry["level"] in ("SEVERE", "WARNING")]

    def requests_beyond(self, page_url):
        """What the page asked for besides itself and data: URLs, and anything at all over the
        network. (The browser's own start page asks for chrome:// resources before the page is
        opened; those are not the page's.)"""
        requests = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                params = message["params"]
                url = params["request"]["url"]
                from_page = params.get("documentURL") == page_url
                if url.split(":")[0] in ("http", "https", "ws", "wss", "ftp") or (
                        from_page and url != page_url and not url.startswith("data:")):
                    requests.append(url)
        return requests

    def screenshot(self, path):
        """The whole page at a laptop's width, from its top."""
        self.driver.execute_script("window.scrollTo(0, 0)")
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(1280, min(int(height) + 120, 6000))
        return self.driver.save_screenshot(path)
