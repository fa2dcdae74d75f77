"""The admin page in a real headless Chromium (Debian's, driven through its chromedriver), served by
uvicorn on 127.0.0.1: one browser session walks the page as a person would, in order. Screenshots
of each step go to build/admin-page-screenshots/."""

import io
import os
import shutil
import sqlite3
import time
import zipfile
from pathlib import Path

import httpx
import pytest

from vesk_retrieval import enterprise
from enterprise_admin_support import Server, admin_app
from enterprise_support import PASSWORD, make_corpus

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
SHOTS = Path(__file__).resolve().parent.parent / "build" / "admin-page-screenshots"
HOSTILE = "<img src=x onerror=alert(1)>"

pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER), reason="needs Debian's chromium and chromium-driver")


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    """A browser, a server over a booted store, and the download folder."""
    enterprise._sessions.clear()
    data_dir = tmp_path_factory.mktemp("data")
    downloads = tmp_path_factory.mktemp("downloads")
    make_corpus(data_dir)
    con = sqlite3.connect(data_dir / "corpus.db")  # queries the corpus store remembers
    with con:
        con.executemany("INSERT INTO remembered (query_hash, query_text, top_doc_ids, confidence, hit_count, last_used) "
                        "VALUES (?, ?, '[]', 'high', ?, ?)",
                        [("a", "lanterns", 2, "2026-01-01T10:00:00+00:00"),
                         ("b", "<b>harbours</b>", 1, "2026-01-02T10:00:00+00:00")])
    con.close()
    store = enterprise.EnterpriseDB(data_dir)
    boot = store.bootstrap(PASSWORD)
    store.create_user("chief", "pw-chief", "admin", "default")
    server = Server()
    server.app = admin_app(store)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900",
                "--disable-gpu"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    # The browser is no program of ours: under the sanitizer run it must not get its runtime preloaded.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=DRIVER, env=env))
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    SHOTS.mkdir(parents=True, exist_ok=True)
    try:
        yield Page(driver, server, store, boot, downloads)
    finally:
        driver.quit()
        server.close()
        enterprise._sessions.clear()


class Page:
    def __init__(self, driver, server, store, boot, downloads):
        self.driver, self.server, self.store, self.boot, self.downloads = driver, server, store, boot, downloads

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait(self, test, what):
        WebDriverWait(self.driver, 15, ignored_exceptions=[StaleElementReferenceException]).until(lambda d: test(), message=what)  # hang guard only

    def wait_text(self, element_id, text):
        self.wait(lambda: self.el(element_id).text == text, f"#{element_id} to read {text!r}")

    def type(self, element_id, text):
        e = self.el(element_id)
        e.clear()
        e.send_keys(text)

    def click(self, element_id):
        self.el(element_id).click()

    def tab(self, name):
        self.driver.find_element(By.CSS_SELECTOR, f'.tab[data-tab="{name}"]').click()

    def shot(self, name):
        self.driver.save_screenshot(str(SHOTS / f"{name}.png"))

    def no_dialog(self):
        try:
            self.driver.switch_to.alert
        except NoAlertPresentException:
            return True
        return False

    def rows(self, tbody):
        """The cells' texts, read in one step (the page may replace the rows meanwhile)."""
        return self.driver.execute_script(
            "return [...document.getElementById(arguments[0]).rows].map(r => [...r.cells].map(c => c.innerText))",
            tbody)


def test_the_page_in_a_browser(page):
    d = page.driver
    # Delivered by the key in the address, but its own calls carry no session: the sign-in view.
    d.get(f"{page.server.url}/admin?api_key={page.boot['api_key']}")
    page.wait(lambda: d.execute_script("return document.readyState") == "complete", "the page to load")
    time.sleep(0.3)  # the start-up check's answer
    assert page.el("login").is_displayed() and not page.el("dash").is_displayed()
    assert page.el("login-error").text == ""
    assert d.switch_to.active_element == page.el("login-user")
    page.shot("01-sign-in")

    page.type("login-user", "chief")
    page.type("login-pass", "wrong")
    page.click("login-btn")
    page.wait_text("login-error", "Invalid credentials")
    page.shot("02-invalid-credentials")

    # Enter in the user name moves on, Enter in the password signs in.
    page.type("login-user", "  chief ")
    page.el("login-user").send_keys("\n")
    assert d.switch_to.active_element == page.el("login-pass")
    page.type("login-pass", "pw-chief\n")
    page.wait(lambda: page.el("dash").is_displayed(), "the dashboard")
    page.wait_text("who", "chief (admin)")
    page.wait_text("st-users", "2")
    assert [page.el(i).text for i in ("st-keys", "st-orgs")] == ["1", "1"]
    page.shot("03-dashboard")

    # A reload with the session cookie opens the dashboard at once, naming the same user.
    d.get(f"{page.server.url}/admin?api_key={page.boot['api_key']}")
    page.wait(lambda: page.el("dash").is_displayed(), "the dashboard after a reload")
    page.wait_text("who", "chief (admin)")

    # Users: both fields are needed; then a new user is listed.
    page.type("nu-name", "newbie")
    page.click("nu-add")
    page.wait_text("nu-status", "Username and password required")
    page.shot("04-add-user-refused")
    page.type("nu-pass", "pw")
    page.click("nu-add")
    page.wait_text("nu-status", "Created")
    page.wait(lambda: any(r[:3] == ["newbie", "viewer", "default"] for r in page.rows("users-body")), "newbie listed")
    assert page.el("nu-name").get_attribute("value") == "" and page.el("nu-pass").get_attribute("value") == ""
    page.shot("05-user-added")
    row = [tr for tr in page.el("users-body").find_elements(By.TAG_NAME, "tr")
           if tr.find_element(By.TAG_NAME, "td").text == "newbie"][0]
    row.find_element(By.TAG_NAME, "button").click()
    alert = d.switch_to.alert
    assert alert.text == "Delete this user?"
    alert.accept()
    page.wait(lambda: "newbie" not in [r[0] for r in page.rows("users-body")], "newbie gone")
    assert "newbie" not in [u["username"] for u in page.store.list_users()]

    # Keys: shown once, then listed by prefix only.
    page.tab("keys")
    page.click("nk-add")
    page.wait(lambda: page.el("nk-result").text.startswith("Copy this key now."), "the new key")
    raw = page.driver.find_element(By.CSS_SELECTOR, "#nk-result .rawkey").text
    assert raw.startswith("vesk_") and page.store.authenticate_key(raw)["username"] == "chief"
    prefix = raw[:16]
    page.wait(lambda: any(r[:2] == [prefix + "...", "unnamed"] for r in page.rows("keys-body")), "the key listed")
    page.shot("06-key-created")
    d.refresh()
    page.wait(lambda: page.el("dash").is_displayed(), "the dashboard")
    page.tab("keys")
    page.wait(lambda: any(r[0] == prefix + "..." for r in page.rows("keys-body")), "the key listed")
    assert raw not in d.page_source

    # Revoke after the confirmation: the row then says revoked and has no button.
    row = [tr for tr in page.el("keys-body").find_elements(By.TAG_NAME, "tr")
           if tr.find_element(By.TAG_NAME, "td").text == prefix + "..."][0]
    row.find_element(By.TAG_NAME, "button").click()
    alert = d.switch_to.alert
    assert alert.text == f"Revoke API key {prefix}...?"
    alert.accept()
    page.wait(lambda: [r for r in page.rows("keys-body") if r[0] == prefix + "..."][0][-1] == "revoked", "revoked")
    assert page.store.authenticate_key(raw) is None
    page.shot("07-key-revoked")

    # An audit row whose path is markup is shown as that text, and nothing runs.
    page.store.log_audit("GET " + HOSTILE, resource=HOSTILE, detail='"quoted" & <b>bold</b>', username=HOSTILE)
    page.tab("audit")
    page.click("af-go")
    page.wait(lambda: any(HOSTILE in r for r in page.rows("audit-body")), "the hostile row")
    row = [r for r in page.rows("audit-body") if HOSTILE in r][0]
    assert row[1:4] == [HOSTILE, "GET " + HOSTILE, HOSTILE]
    assert page.el("audit-body").find_elements(By.TAG_NAME, "img") == []
    assert page.el("audit-body").find_elements(By.TAG_NAME, "b") == []
    time.sleep(0.3)
    assert page.no_dialog()
    page.shot("08-audit-hostile-row")

    # Export CSV ignores the filters: the newest entries of every action come down.
    page.type("af-action", "GET /admin/stats")
    page.click("af-csv")
    csv_file = page.downloads / "audit_log.csv"
    page.wait(lambda: csv_file.exists() and csv_file.stat().st_size > 0, "the CSV download")
    d.switch_to.window(d.window_handles[0])
    lines = csv_file.read_text().split("\n")
    assert lines[0] == "timestamp,org_id,user_id,username,action,resource,detail,ip"
    assert any('"GET /admin/api-keys"' in line for line in lines) and any(HOSTILE in line for line in lines)
    page.type("af-action", "")

    # Quotes in store text stay text too: no attribute is opened by an organisation's id.
    page.tab("orgs")
    org_id, org_name = 'acme" onmouseover="alert(1)', "<b>Acme</b> & 'Co'"
    page.type("no-id", org_id)
    page.type("no-name", org_name)
    page.click("no-add")
    page.wait(lambda: [org_id, org_name] in [r[:2] for r in page.rows("orgs-body")], "the new organisation")
    assert d.execute_script("return document.querySelectorAll('[onmouseover], #orgs-body b').length") == 0
    page.shot("09-org-with-quotes")

    # The backup button downloads a zip archive of the data directory.
    page.tab("backup")
    page.click("backup-btn")
    target = page.downloads / "vesk_backup.zip"
    page.wait(lambda: target.exists() and target.stat().st_size > 0, "the backup download")
    assert zipfile.ZipFile(io.BytesIO(target.read_bytes())).namelist() == ["corpus.db", "enterprise.db",
                                                                           "sources.json"]
    assert page.el("dash").is_displayed()
    page.shot("10-backup")

    page.tab("system")
    page.wait_text("sys-chunks", "42")
    assert [page.el(i).text for i in ("sys-queries", "sys-latency")] == ["3", "13ms"]
    assert page.rows("sys-body")[1] == ["Uptime", "10 min"]
    # Only what the host reports: no row for features it does not have.
    assert [r[0] for r in page.rows("sys-body")] == ["Version", "Uptime", "Sources", "Reranker"]
    # Four panels; "Recent Queries" lists what the corpus store remembers, newest first, as text.
    assert [h.text for h in page.el("tab-system").find_elements(By.TAG_NAME, "h2")] == [
        "Server Status", "LLM Configuration", "Recent Queries", "Release Notes"]
    page.wait(lambda: "Loading" not in page.el("recent").text, "the recent queries")
    assert [r[:2] for r in page.rows("recent-table")] == [["Query", "Times"], ["<b>harbours</b>", "1"],
                                                          ["lanterns", "2"]]
    assert page.rows("llm-body") == [["Provider", "ollama"], ["Model", "tiny"]]
    page.shot("11-system")
    d.execute_script("document.getElementById('recent').scrollIntoView()")
    page.shot("11-system-recent-queries")

    page.tab("perf")
    page.wait_text("rt-status", "Multi-ray fusion active \u2014 3 rays: BVH spatial + BM25 + Keyword")
    assert [page.el(i).text for i in ("rt-anchors", "rt-docs", "rt-build", "rt-mem", "rt-count")] == [
        "1,234", "56,789", "12ms", "4.6 MB", "(7 queries)"]
    assert [page.el(f"lbl-{k}").text for k in ("bvh", "bm25", "kw", "fusion")] == ["1.0ms", "2.0ms", "0.5ms", "0.3ms"]
    assert [page.el(f"pct-{k}").text for k in ("bvh", "bm25", "kw")] == ["20%", "50%", "30%"]
    assert page.el("rt-consensus").text == "4 docs hit by 3 rays | 5 by 2 rays | 6 by 1 ray"
    widths = d.execute_script("return ['bar-bvh','bar-bm25'].map(i => document.getElementById(i).style.width)")
    assert widths == ["50%", "100%"]
    page.shot("12-performance")

    # No console error but refused calls (the start-up check, the wrong password): in particular
    # nothing that the page's policy refused.
    errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE" and e["source"] != "network"]
    assert errors == []

    # Logout reloads; without a credential the page itself is then refused.
    d.get(f"{page.server.url}/admin")
    page.wait(lambda: page.el("dash").is_displayed(), "the dashboard")
    page.click("logout")
    page.wait(lambda: "Authentication required" in d.page_source, "the refusal after logout")
    assert httpx.get(f"{page.server.url}/admin/stats").status_code == 401
