"""The web dashboard in a real headless Chromium (Debian's chromium and chromedriver through
Selenium): the status dot, every panel with the engine's figures, escaped text, and how the page
reacts when the backend fails and when the engine goes away. A screenshot is kept under the
build folder."""
import asyncio
import os
import shutil
import time

import pytest

from obs_http import engine_with_dashboard, get, run

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
pytestmark = pytest.mark.skipif(not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)),
                                reason="Debian's chromium and chromium-driver are not installed")

MARKUP_QUERY = '<img src=x onerror="document.title=\'owned\'"> rust'
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.fixture
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    opts = Options()
    opts.binary_location = CHROMIUM
    for arg in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1280,900"]:
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(20)
    yield driver
    driver.quit()


def wait_for(driver, predicate, timeout=15):
    """Polls `predicate` until it holds. Each poll finds its elements anew: a refresh of the
    dashboard rebuilds the cards and tables of a panel, so an element found just before one is gone
    by the time it is read, and that poll counts as not yet."""
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout, poll_frequency=0.1,
                         ignored_exceptions=[StaleElementReferenceException]).until(lambda d: predicate(d))


def read(driver, get, timeout=15):
    """What `get(driver)` reads, found and read again while a refresh replaces an element it found
    before it is read."""
    from selenium.common.exceptions import StaleElementReferenceException

    deadline = time.monotonic() + timeout
    while True:
        try:
            return get(driver)
        except StaleElementReferenceException:
            if time.monotonic() > deadline:
                raise


def text_of(driver, css):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.CSS_SELECTOR, css).text


def card_value(driver, panel, key):
    return read(driver, lambda d: text_of(d, f"#{panel}-cards .card[data-key='{key}'] .value"))


def open_panel(driver, name):
    from selenium.webdriver.common.by import By

    driver.find_element(By.CSS_SELECTOR, f"nav a[data-panel='{name}']").click()
    wait_for(driver, lambda d: "active" in d.find_element(By.ID, f"panel-{name}").get_attribute("class"))


def test_dashboard_in_chromium(browser, config, backend):
    from selenium.webdriver.common.by import By

    engine = engine_with_dashboard(config())
    addr = engine.dashboard_addr()

    async def traffic():
        for _ in range(3):
            await engine.query("rust ownership")
        await engine.query(MARKUP_QUERY)

    run(traffic())
    browser.get(f"http://{addr}/dashboard")
    assert browser.title == "Quorvane Dashboard"
    dot = browser.find_element(By.ID, "status-dot")
    wait_for(browser, lambda d: dot.get_attribute("title") == "Healthy")
    assert "healthy" in dot.get_attribute("class").split()

    # Overview: the figures of /metrics, /stats and /circuit.
    wait_for(browser, lambda d: card_value(d, "overview", "requests_total") == "4")
    assert card_value(browser, "overview", "cache_hits") == "2"
    assert card_value(browser, "overview", "cache_misses") == "2"
    assert card_value(browser, "overview", "circuit_state") == "closed"
    assert card_value(browser, "overview", "upstream_error_rate") == "0.0%"

    open_panel(browser, "cache")
    wait_for(browser, lambda d: card_value(d, "cache", "total") == "2")
    assert card_value(browser, "cache", "max_entries") == "10,000"
    wait_for(browser, lambda d: "default" in text_of(d, "#cache-upstreams"))
    assert '"valid": 2' in text_of(browser, "#cache-integrity")

    open_panel(browser, "pool")
    wait_for(browser, lambda d: "round_robin" in text_of(d, "#pool-json"))

    open_panel(browser, "circuit")
    wait_for(browser, lambda d: '"state": "closed"' in text_of(d, "#circuit-json"))
    assert '"max_size": 1000' in text_of(browser, "#queue-json")

    open_panel(browser, "metrics")
    wait_for(browser, lambda d: MARKUP_QUERY in text_of(d, "#query-stats"))
    # The query text is shown as text: no element came out of it.
    assert browser.find_elements(By.CSS_SELECTOR, "#query-stats img") == []
    assert browser.title == "Quorvane Dashboard"
    # The table as one text, its rows a line each: the table is rebuilt on every refresh, the
    # element holding it is not.
    rows = text_of(browser, "#query-stats").splitlines()
    assert any(r.startswith("rust ownership") and r.endswith("3 2 1") for r in rows), rows
    assert card_value(browser, "metrics", "cache_hit_rate") == "50.0%"

    open_panel(browser, "contexts")
    wait_for(browser, lambda d: '"current": "global"' in text_of(d, "#context-all"))

    open_panel(browser, "peer")
    wait_for(browser, lambda d: '{"enabled":false}' in text_of(d, "#peer-text"))

    # The constructor road has no runtime handle: the route answers 503 and the panel says so.
    open_panel(browser, "runtime")
    wait_for(browser, lambda d: text_of(d, "#runtime-json") == "Not available")

    # The backend fails: the error rate turns red on the next refresh.
    backend.script(mode="fail", status=500)

    async def failures():
        for i in range(3):
            with pytest.raises(RuntimeError):
                await engine.query(f"fails {i}")

    run(failures())
    open_panel(browser, "overview")
    wait_for(browser, lambda d: "bad" in d.find_element(
        By.CSS_SELECTOR, "#overview-cards .card[data-key='upstream_error_rate'] .value").get_attribute("class"))
    open_panel(browser, "pool")
    wait_for(browser, lambda d: '"failures": 3' in text_of(d, "#pool-json"))

    build = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(ROOT, "build", "release"))
    os.makedirs(build, exist_ok=True)
    assert browser.save_screenshot(os.path.join(build, "dashboard.png"))

    # The engine goes away: the dot turns red within a refresh or two.
    engine.close()
    wait_for(browser, lambda d: dot.get_attribute("title") == "Unreachable", timeout=15)
    assert "unhealthy" in dot.get_attribute("class").split()
