#!/usr/bin/env python3
"""The campaign page tavrel-sweep writes, in a real browser: headless Chromium from Debian's packages.

Usage: campaign_page_test.py TAVREL_SWEEP CAMPAIGN OUTPUT_DIR

CAMPAIGN (eight one-second runs, half of them failing) is run by tavrel-sweep into a new results
directory, and its report.html is opened from file:// and checked as a person uses it against the
campaign's own result files (summary.json and runs/ID.json): no console error and no request, the
counts by verdict equal summary.json's, each failed run is listed with its reproducer and a link to
its run page (which is in the directory), the table sorts by a figure and filters by verdict and by
text, the grid over two axes puts each failure in its cell, and `collect` writes the same page. The
campaign file is copied under a name with markup in it, which the page must show as text. A
screenshot goes to OUTPUT_DIR/campaign-page.png.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser import Browser

SWEEP, CAMPAIGN, OUTPUT = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)


def read_json(path):
    with open(path) as f:
        return json.load(f)


class CampaignPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        campaign = os.path.join(cls.work.name, "small <campaign>.yaml")
        shutil.copy(CAMPAIGN, campaign)
        cls.out = os.path.join(cls.work.name, "out")
        ran = subprocess.run([SWEEP, "run", campaign, "--out", cls.out, "--jobs", "2"],
                             capture_output=True, text=True, timeout=120)
        # 1: a run failed, as the campaign means some to.
        assert ran.returncode == 1, (ran.returncode, ran.stdout, ran.stderr)
        cls.summary = read_json(os.path.join(cls.out, "summary.json"))
        cls.results = {row["run"]: read_json(os.path.join(cls.out, row["file"]))
                       for row in cls.summary["results"]}
        with open(os.path.join(cls.out, "report.html"), "rb") as f:
            cls.page_bytes = f.read()
        cls.browser = Browser()
        cls.driver = cls.browser.driver
        cls.url = "file://" + os.path.join(cls.out, "report.html")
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
        self.assertIn("small <campaign>.yaml", self.driver.find_element(By.TAG_NAME, "body").text)

    def test_2_counts_equal_the_summary_and_failures_come_first(self):
        shown = {cell.get_attribute("data-count"): int(cell.text) for cell in
                 self.driver.find_elements(By.CSS_SELECTOR, "[data-count]")}
        self.assertEqual(shown.pop("runs"), self.summary["runs"])
        self.assertEqual({k: v for k, v in shown.items() if v},
                         {k: v for k, v in self.summary["verdicts"].items() if v})
        verdicts = [row.get_attribute("data-verdict") for row in self.visible_rows()]
        failures = len(self.summary["failed"])
        self.assertGreater(failures, 0, "the campaign is meant to have failed runs")
        self.assertTrue(all(v != "passed" for v in verdicts[:failures]), verdicts)
        self.assertTrue(all(v == "passed" for v in verdicts[failures:]), verdicts)
        # Each failed run: its reproducer, its failure line and the link to its run page, there.
        blocks = self.driver.find_elements(By.CSS_SELECTOR, "#failures .failure")
        self.assertEqual(len(blocks), failures)
        for failed in self.summary["failed"]:
            block = [b for b in blocks if failed["run"] in b.text][0]
            self.assertEqual(block.find_element(By.TAG_NAME, "code").text, failed["reproducer"])
            for line in failed["failures"]:
                self.assertIn(line, block.text)
            page = self.results[failed["run"]]["run_page"]
            self.assertEqual(block.find_element(By.TAG_NAME, "a").get_attribute("href"),
                             "file://" + os.path.join(self.out, page))
            self.assertTrue(os.path.isfile(os.path.join(self.out, page)), page)
        # Passed runs keep no page unless asked for with --run-pages all.
        for run, result in self.results.items():
            if result["verdict"] == "passed":
                self.assertIsNone(result["run_page"], run)
                self.assertFalse(os.path.exists(os.path.join(self.out, "runs", run + ".html")))

    def test_3_the_table_sorts_by_a_figure_either_way(self):
        heading = self.driver.find_elements(By.CSS_SELECTOR, "#run-table thead th")[
            self.column("reports")]
        expected = sorted(r["report"]["reports"] for r in self.results.values())
        for order in (expected, expected[::-1]):
            heading.click()
            self.assertEqual([int(c) for c in self.shown_column("reports")], order)

    def test_4_the_table_filters_by_verdict_and_by_text(self):
        select = self.driver.find_element(By.ID, "verdict-filter")
        select.find_element(By.XPATH, "option[. = 'failed']").click()
        failed = sorted(r["run"] for r in self.summary["failed"] if r["verdict"] == "failed")
        self.assertEqual(sorted(self.shown_column("run")), failed)
        self.assertEqual(self.driver.find_element(By.ID, "run-count").text, str(len(failed)))
        select.find_element(By.XPATH, "option[. = 'any']").click()
        box = self.driver.find_element(By.ID, "run-filter")
        box.send_keys("nack@")
        faulted = [r["params"]["hdc1010.fault"] for r in self.results.values()
                   if r["params"]["hdc1010.fault"].startswith("nack@")]
        self.assertTrue(faulted)
        self.assertEqual(self.shown_column("hdc1010.fault"), faulted)
        box.clear()
        box.send_keys(" ")  # clear() fires no input event; a space matches every row
        self.assertEqual(len(self.shown_column("run")), self.summary["runs"])

    def test_5_the_grid_puts_each_failure_in_its_cell(self):
        self.driver.find_element(By.XPATH, "//select[@id='grid-x']/option[. = 'rate_code']")\
            .click()
        self.driver.find_element(By.XPATH, "//select[@id='grid-y']/option[. = 'params.limit']")\
            .click()
        expected = {}
        for result in self.results.values():
            cell = (result["params"]["params.limit"], result["params"]["rate_code"])
            expected[cell] = expected.get(cell, 0) + (result["verdict"] != "passed")
        grid = self.driver.find_element(By.CSS_SELECTOR, "#grid-table table")
        codes = [th.text for th in grid.find_elements(By.CSS_SELECTOR, "thead th")][1:]
        self.assertEqual(sorted(codes), sorted({code for _, code in expected}))
        shown = {}
        for row in grid.find_elements(By.CSS_SELECTOR, "tbody tr"):
            limit = row.find_element(By.TAG_NAME, "th").text
            for code, cell in zip(codes, row.find_elements(By.TAG_NAME, "td")):
                shown[(limit, code)] = int(cell.get_attribute("data-failed"))
        self.assertEqual(shown, expected)

    def test_6_collect_writes_the_same_page(self):
        os.remove(os.path.join(self.out, "report.html"))
        collected = subprocess.run([SWEEP, "collect", self.out], capture_output=True, text=True,
                                   timeout=60)
        self.assertEqual(collected.returncode, 1, collected.stderr)
        with open(os.path.join(self.out, "report.html"), "rb") as f:
            self.assertEqual(f.read(), self.page_bytes)
        self.assertEqual([name for name in os.listdir(self.out) if ".tmp" in name], [])

    def test_7_screenshot_for_a_person(self):
        os.makedirs(OUTPUT, exist_ok=True)
        path = os.path.join(OUTPUT, "campaign-page.png")
        self.assertTrue(self.browser.screenshot(path))
        print("screenshot: " + path)


if __name__ == "__main__":
    if SWEEP is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
