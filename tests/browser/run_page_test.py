#!/usr/bin/env python3
"""The run page (tavrel-sim --report) in a real browser: headless Chromium from Debian's packages.

Usage: run_page_test.py TAVREL_SIM SOURCE_DIR OUTPUT_DIR

A scenario with failed expectations is run with --report and --stats-json; the page is opened from
file:// and checked as a person sees it: it loads with no console error and asks for nothing over
the network, every figure shown equals the run's own --stats-json, every chart has drawn its
series, and clicking a failed expectation moves every chart's window onto its time. A screenshot
goes to OUTPUT_DIR/run-page.png for a person to look at. A browser that cannot start fails the
test with the reason; it is never skipped.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser import Browser

SIM, SOURCE, OUTPUT = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
SCENARIO = "tests/browser/run-page-fails.yaml"
# Every figure of the run report a person must find on the page (wall_s and speed vary by run and
# are not all shown; ended_detail is text).
REQUIRED_FIGURES = (
    ["reports", "serial_bytes", "wire_utilisation", "ledger_balanced", "virtual_s",
     "latency_ms.p50", "latency_ms.p99", "latency_ms.max", "heap.used", "heap.size", "ended"]
    + ["channels.%s.%s" % (c, k) for c in ("adc1", "adc2")
       for k in ("made", "read", "missed", "unread_at_end", "reported", "replaced", "pending")]
    + ["bus.%s.%s" % (a, k) for a in ("total", "0x40", "0x44", "0x48", "0x49")
       for k in ("transactions", "nacks", "timeouts")])


def figure(stats, path):
    value = stats
    for key in path.split("."):
        value = value[key]
    return value


class RunPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.page = os.path.join(cls.work.name, "r.html")
        stats_path = os.path.join(cls.work.name, "s.json")
        run = subprocess.run([SIM, "--scenario", os.path.join(SOURCE, SCENARIO), "--report",
                              cls.page, "--stats-json", stats_path, "--serial", "none"],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 1, "the scenario should fail: %d %s" % (run.returncode,
                                                                          run.stderr)
        with open(stats_path) as f:
            cls.stats = json.load(f)
        cls.browser = Browser()
        cls.driver = cls.browser.driver
        cls.url = "file://" + cls.page
        cls.driver.get(cls.url)
        # Drawn: every chart's box carries the window it shows.
        WebDriverWait(cls.driver, 20).until(lambda d: all(
            box.get_attribute("data-x-until") for box in d.find_elements(By.CSS_SELECTOR,
                                                                         ".chart:not(.empty)")))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.work.cleanup()

    def windows(self):
        return {box.get_attribute("id"): (float(box.get_attribute("data-x-from")),
                                          float(box.get_attribute("data-x-until")))
                for box in self.driver.find_elements(By.CSS_SELECTOR, ".chart[data-x-from]")
                if box.get_attribute("id") != "chart-latency"}

    def test_1_loads_offline_with_no_console_error_and_no_request(self):
        self.assertEqual(self.browser.console_problems(), [])
        self.assertEqual(self.browser.requests_beyond(self.url), [])

    def test_2_figures_shown_equal_the_stats_json(self):
        shown = {}
        for cell in self.driver.find_elements(By.CSS_SELECTOR, "[data-figure]"):
            shown.setdefault(cell.get_attribute("data-figure"), []).append(cell.text.strip())
        for path in REQUIRED_FIGURES:
            self.assertIn(path, shown, "the page does not show %s" % path)
        for path, texts in shown.items():
            expected = figure(self.stats, path)
            for text in texts:
                if expected is None:
                    self.assertEqual(text, "none", path)
                elif isinstance(expected, bool):
                    self.assertEqual(text, "true" if expected else "false", path)
                elif isinstance(expected, (int, float)):
                    self.assertEqual(float(text), float(expected), path)
                else:
                    self.assertEqual(text, expected, path)
        rows = self.driver.find_elements(By.CSS_SELECTOR, "tr.expectation")
        self.assertEqual(len(rows), 5)
        failed = [r.find_elements(By.TAG_NAME, "td")[1].text for r in rows
                  if "failed" in r.get_attribute("class")]
        self.assertEqual([place.rsplit(":", 2)[1] for place in failed], ["16", "18"])
        self.assertEqual(self.driver.find_element(By.ID, "verdict").text, "failed")
        # The serial lines around each failed expectation that has a time.
        failed_rows = [r.get_attribute("data-index") for r in rows
                       if "failed" in r.get_attribute("class")]
        around = [h.get_attribute("data-index")
                  for h in self.driver.find_elements(By.CSS_SELECTOR, "h3.around")]
        self.assertEqual(sorted(set(around)), sorted(failed_rows))

    def test_3_every_chart_draws_its_series(self):
        # Opaque, coloured pixels are the series (axes and grid are grey, fault bands faint,
        # markers a column or two wide). Every series of this run moves, so a drawn chart has
        # them across most of its width and over a good part of its height: a blank chart, or
        # one whose values all came out the same (a flat line), fails.
        drawn = self.driver.execute_script("""
            const out = {};
            for (const box of document.querySelectorAll('.chart')) {
              let best = [0, 0];
              for (const canvas of box.querySelectorAll('canvas')) {
                const w = canvas.width, h = canvas.height;
                if (!w || !h) continue;
                const pixels = canvas.getContext('2d').getImageData(0, 0, w, h).data;
                const columns = new Set(), rows = new Set();
                for (let y = 0; y < h; y++) {
                  for (let x = 0; x < w; x++) {
                    const i = 4 * (y * w + x);
                    const r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
                    if (pixels[i + 3] > 100 && Math.max(r, g, b) - Math.min(r, g, b) > 25) {
                      columns.add(x);
                      rows.add(y);
                    }
                  }
                }
                if (columns.size / w > best[0]) best = [columns.size / w, rows.size / h];
              }
              out[box.id] = best;
            }
            return out;""")
        self.assertEqual(sorted(drawn), sorted(["chart-converters", "chart-humidity",
                                                "chart-temperature", "chart-light", "chart-rate",
                                                "chart-reports", "chart-wire", "chart-latency"]))
        for chart, (across, up) in drawn.items():
            self.assertGreater(across, 0.3, "%s is blank (%.2f of its width drawn)" % (chart,
                                                                                      across))
            self.assertGreater(up, 0.1, "%s is flat (%.2f of its height drawn)" % (chart, up))

    def test_4_clicking_a_failed_expectation_zooms_every_chart_to_its_time(self):
        end = self.stats["virtual_s"]
        before = self.windows()
        self.assertEqual(len(before), 7)
        for window in before.values():
            self.assertEqual(window, (0.0, end))
        row = [r for r in self.driver.find_elements(By.CSS_SELECTOR, "tr.expectation.failed")][0]
        row.click()
        WebDriverWait(self.driver, 5).until(lambda d: all(
            w != (0.0, end) for w in self.windows().values()))
        after = self.windows()
        self.assertEqual(len(set(after.values())), 1, "the charts are not synchronised: %s" % after)
        start, stop = next(iter(after.values()))
        self.assertLessEqual(start, 6.0)
        self.assertGreaterEqual(stop, 6.0)
        self.assertLess(stop - start, end / 4)
        shown = (float(self.driver.find_element(By.ID, "window-from").text),
                 float(self.driver.find_element(By.ID, "window-until").text))
        self.assertAlmostEqual(shown[0], start, places=3)
        self.assertAlmostEqual(shown[1], stop, places=3)

    def test_5_screenshot_for_a_person(self):
        # Back at the whole run.
        self.driver.find_element(By.ID, "reset-zoom").click()
        os.makedirs(OUTPUT, exist_ok=True)
        path = os.path.join(OUTPUT, "run-page.png")
        self.assertTrue(self.browser.screenshot(path))
        print("screenshot: " + path)


if __name__ == "__main__":
    if SIM is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
