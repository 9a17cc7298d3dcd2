#!/usr/bin/env python3
"""The campaign page in a real browser: headless Chromium from Debian's packages.

Usage: campaign_page_test.py CAMPAIGN_PAGE_WRITER OUTPUT_DIR

A campaign of 24 runs (rate code 0..7 x fault none/nack/stuck, failures where the fault is stuck
and the rate code high) is written as a page from its run results; the page is opened from
file:// and checked as a person uses it: no console error and no request, the counts by verdict
equal the results' own, the table sorts by a figure and filters by verdict and by text, the grid
over rate code x fault puts each failure in its cell, and a failed run's reproducer and run page
link are there. A screenshot goes to OUTPUT_DIR/campaign-page.png.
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

WRITER, OUTPUT = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)


def results():
    runs = []
    for code in range(8):
        for fault in ("none", "nack", "stuck"):
            index = len(runs)
            failed = fault == "stuck" and code >= 5
            timeout = fault == "nack" and code == 7
            figures = {
                "reports": 1000 + 37 * index, "wire_utilisation": round(0.1 + 0.01 * code, 2),
                "latency_ms": {"p50": 2.0, "p99": round(2.5 + code / 10, 1), "max": 3.0 + index},
                "channels": {"adc1": {"missed": index % 5}, "adc2": {"missed": 0}},
                "ledger_balanced": not failed,
                "bus": {"total": {"nacks": 10 if fault == "nack" else 0, "timeouts": 0}},
                "heap": {"used": 13088}}
            runs.append({
                "id": "r%03d" % index,
                "parameters": {"sps_samples": code, "fault": fault},
                "verdict": "failed" if failed else "timeout" if timeout else "passed",
                "reproducer": "tavrel-sim --scenario 'out/scenarios/r%03d.yaml' --seed %d"
                              % (index, index),
                "run_page": "runs/r%03d.html" % index if failed else "",
                "failures": ["scenario.yaml:9:5: expected <ledger> balanced"] if failed else [],
                "figures": None if timeout else figures})
    return {"name": "rate-codes <under> faults", "runs": runs}


class CampaignPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.results = results()
        source = os.path.join(cls.work.name, "results.json")
        with open(source, "w") as f:
            json.dump(cls.results, f)
        page = os.path.join(cls.work.name, "report.html")
        subprocess.run([WRITER, source, page], check=True, timeout=60)
        cls.browser = Browser()
        cls.driver = cls.browser.driver
        cls.url = "file://" + page
        cls.driver.get(cls.url)
        WebDriverWait(cls.driver, 20).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#grid-table td"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.work.cleanup()

    def visible_rows(self):
        return [row for row in self.driver.find_elements(By.CSS_SELECTOR, "#run-table tbody tr")
                if row.is_displayed()]

    def shown_column(self, name):
        """The text of one column in the rows shown, top to bottom (one round trip)."""
        return self.driver.execute_script("""
            const headings = Array.from(document.querySelectorAll('#run-table thead th'));
            const column = headings.findIndex(h => h.firstChild.textContent === arguments[0]);
            return Array.from(document.querySelectorAll('#run-table tbody tr'))
              .filter(r => r.offsetParent !== null)
              .map(r => r.cells[column].textContent);""", name)

    def column(self, name):
        headings = [h.text.rstrip(" \u25b2\u25bc") for h in
                    self.driver.find_elements(By.CSS_SELECTOR, "#run-table thead th")]
        return headings.index(name)

    def test_1_loads_offline_with_no_console_error_and_no_request(self):
        self.assertEqual(self.browser.console_problems(), [])
        self.assertEqual(self.browser.requests_beyond(self.url), [])

    def test_2_counts_equal_the_results_and_failures_come_first(self):
        tally = {}
        for run in self.results["runs"]:
            tally[run["verdict"]] = tally.get(run["verdict"], 0) + 1
        shown = {cell.get_attribute("data-count"): int(cell.text) for cell in
                 self.driver.find_elements(By.CSS_SELECTOR, "[data-count]")}
        self.assertEqual(shown.pop("runs"), len(self.results["runs"]))
        self.assertEqual({k: v for k, v in shown.items() if v}, tally)
        verdicts = [row.get_attribute("data-verdict") for row in self.visible_rows()]
        failures = len(verdicts) - tally["passed"]
        self.assertTrue(all(v != "passed" for v in verdicts[:failures]), verdicts)
        # Each failed run has its reproducer, a copy button and the link to its run page.
        failed = self.driver.find_elements(By.CSS_SELECTOR, "#failures .failure")
        self.assertEqual(len(failed), failures)
        first = [r for r in self.results["runs"] if r["verdict"] == "failed"][0]
        block = [b for b in failed if first["id"] in b.text][0]
        self.assertEqual(block.find_element(By.TAG_NAME, "code").text, first["reproducer"])
        self.assertEqual(block.find_element(By.TAG_NAME, "a").get_attribute("href"),
                         "file://" + os.path.join(self.work.name, first["run_page"]))
        self.assertIn("<ledger>", block.text)

    def test_3_the_table_sorts_by_a_figure_either_way(self):
        heading = self.driver.find_elements(By.CSS_SELECTOR, "#run-table thead th")[
            self.column("reports")]
        expected = sorted(r["figures"]["reports"] for r in self.results["runs"] if r["figures"])
        for order in (expected, expected[::-1]):
            heading.click()
            cells = self.shown_column("reports")
            self.assertEqual([int(c) for c in cells if c], order)
            self.assertEqual(cells[len(order):], [""] * (len(cells) - len(order)),
                             "runs without the figure go last")

    def test_4_the_table_filters_by_verdict_and_by_text(self):
        select = self.driver.find_element(By.ID, "verdict-filter")
        select.find_element(By.XPATH, "option[. = 'failed']").click()
        failed = [r["id"] for r in self.results["runs"] if r["verdict"] == "failed"]
        self.assertEqual(sorted(self.shown_column("run")), failed)
        self.assertEqual(self.driver.find_element(By.ID, "run-count").text, str(len(failed)))
        select.find_element(By.XPATH, "option[. = 'any']").click()
        box = self.driver.find_element(By.ID, "run-filter")
        box.send_keys("nack")
        self.assertEqual(self.shown_column("fault"), ["nack"] * 8)
        box.clear()
        box.send_keys(" ")  # clear() fires no input event; a space matches every row
        self.assertEqual(len(self.shown_column("run")), len(self.results["runs"]))

    def test_5_the_grid_puts_each_failure_in_its_cell(self):
        self.driver.find_element(By.XPATH, "//select[@id='grid-x']/option[. = 'sps_samples']")\
            .click()
        self.driver.find_element(By.XPATH, "//select[@id='grid-y']/option[. = 'fault']").click()
        grid = self.driver.find_element(By.CSS_SELECTOR, "#grid-table table")
        columns = [th.text for th in grid.find_elements(By.CSS_SELECTOR, "thead th")][1:]
        self.assertEqual(columns, [str(c) for c in range(8)])
        for row in grid.find_elements(By.CSS_SELECTOR, "tbody tr"):
            fault = row.find_element(By.TAG_NAME, "th").text
            for code, cell in enumerate(row.find_elements(By.TAG_NAME, "td")):
                run = [r for r in self.results["runs"] if r["parameters"] ==
                       {"sps_samples": code, "fault": fault}][0]
                self.assertEqual(cell.get_attribute("data-failed"),
                                 "0" if run["verdict"] == "passed" else "1", (code, fault))

    def test_6_screenshot_for_a_person(self):
        os.makedirs(OUTPUT, exist_ok=True)
        path = os.path.join(OUTPUT, "campaign-page.png")
        self.assertTrue(self.browser.screenshot(path))
        print("screenshot: " + path)


if __name__ == "__main__":
    if WRITER is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
