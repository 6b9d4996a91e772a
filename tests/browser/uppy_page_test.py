#!/usr/bin/python3
# The Uppy example page (deploy/browser-upload/uppy.html) in a real headless Chromium: Uppy's
# Dashboard and S3 plugin, served by the example signing server on one loopback origin, upload to
# ferrobin's S3 front on another port, every request presigned by the server. A 1 KB file whole, a
# 30 MB file in parts, a 30 MB upload paused after its first part and resumed, and one cancelled
# after its first part (its parts must be gone); every stored file equals the one picked and the
# console stays clean. The same page from an origin ferrobin does not list fails and stores
# nothing. A screenshot of each finished page is left in the working directory (uppy-*.png).
#
#   FERROBIN_BIN=build/ferrobin tests/browser/uppy_page_test.py
# Exits 77 (skipped) where Chromium, its driver or Selenium is missing.
import os, secrets, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upload_page_test import EXAMPLE, browser, free_port, same_content, wait_listening  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

KEY_ID = "AKIDUPPYPAGE"


def pick(driver, page, path):
    """Opens the page and adds `path` to Uppy through the Dashboard's file input."""
    driver.get(page)
    WebDriverWait(driver, 30).until(lambda d: d.execute_script("return !!window.uppy"))
    field = driver.find_element(By.CSS_SELECTOR, "input.uppy-Dashboard-input[type=file]")
    field.send_keys(path)
    WebDriverWait(driver, 30).until(lambda d: d.execute_script("return uppy.getFiles().length"))
    driver.execute_script("window.partsDone = 0;"
                          "uppy.on('s3-multipart:part-uploaded', () => { window.partsDone++ })")


def finish(driver, shot, timeout=120):
    status = driver.find_element(By.ID, "status")
    WebDriverWait(driver, timeout).until(lambda d: status.get_attribute("data-state"))
    driver.save_screenshot(shot)
    return status.get_attribute("data-state"), status.text


def stored_key(text):
    return text[len("stored: "):] if text.startswith("stored: ") else None


def main():
    work = tempfile.mkdtemp(prefix="ferrobin-uppy-")
    processes, driver, failures = [], None, []
    try:
        ferrobin_port, s3_port = free_port(), free_port()
        page_port, other_port = free_port(), free_port()
        secret = secrets.token_hex(20)
        uploads = os.path.join(work, "uploads")
        with open(os.path.join(work, "config.yaml"), "w") as config:
            config.write(f"""apikey: "{secrets.token_hex(32)}"
server:
  port: {ferrobin_port}
  address: 127.0.0.1
upload:
  maxSize: 1073741824
  dir: "{uploads}"
s3:
  port: {s3_port}
  address: 127.0.0.1
  cors:
    allowedOrigins: ["http://127.0.0.1:{page_port}"]
  credentials:
    - {{accessKeyId: {KEY_ID}, secretAccessKey: "{secret}"}}
""")
        log = open(os.path.join(work, "ferrobin.log"), "w")
        processes.append(subprocess.Popen([os.environ["FERROBIN_BIN"]], cwd=work, stdout=log,
                                          stderr=log))
        wait_listening(s3_port, processes[-1])
        env = dict(os.environ, FERROBIN_API_KEY="unused-here",
                   FERROBIN_S3_URL=f"http://127.0.0.1:{s3_port}",
                   FERROBIN_S3_ACCESS_KEY_ID=KEY_ID, FERROBIN_S3_SECRET_ACCESS_KEY=secret)
        for port in (page_port, other_port):
            processes.append(subprocess.Popen([sys.executable, os.path.join(EXAMPLE, "sign-server"),
                                               str(port)], env=env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            wait_listening(port, processes[-1])
        files = {}
        for name, size in (("small.txt", 1000), ("large.bin", 30_000_000),
                           ("paused.bin", 30_000_000), ("cancelled.bin", 30_000_000)):
            files[name] = os.path.join(work, name)
            with open(files[name], "wb") as f:
                f.write(os.urandom(size))

        driver = browser()
        page = f"http://127.0.0.1:{page_port}/uppy.html"
        started = time.monotonic()

        def check_stored(name, state, text):
            key = stored_key(text)
            if state != "done" or not key:
                failures.append(f"{name}: the page ended with {state!r}: {text!r}")
            elif not same_content(os.path.join(uploads, key), files[name]):
                failures.append(f"{name}: the stored file {key} differs from the one picked")

        for name in ("small.txt", "large.bin"):
            pick(driver, page, files[name])
            driver.execute_script("uppy.upload()")
            check_stored(name, *finish(driver, f"uppy-{name}.png"))

        # Paused after its first part, resumed: stored whole. The browser's uploads are slowed to
        # 4 MB/s, so that the pause comes while parts are still to go.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1,
            "uploadThroughput": 4_000_000})
        pick(driver, page, files["paused.bin"])
        driver.execute_script("uppy.upload()")
        WebDriverWait(driver, 60).until(lambda d: d.execute_script("return window.partsDone"))
        driver.execute_script("uppy.pauseAll()")
        time.sleep(1)
        if driver.find_element(By.ID, "status").get_attribute("data-state"):
            failures.append("paused.bin: the upload ended while paused")
        driver.execute_script("uppy.resumeAll()")
        check_stored("paused.bin", *finish(driver, "uppy-paused.png"))

        # Cancelled after its first part: the upload is aborted and its parts are gone.
        pick(driver, page, files["cancelled.bin"])
        driver.execute_script("uppy.upload()")
        WebDriverWait(driver, 60).until(lambda d: d.execute_script("return window.partsDone"))
        driver.execute_script("uppy.cancelAll()")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and parts_left(uploads):
            time.sleep(0.2)
        if parts_left(uploads):
            failures.append(f"cancelled.bin: parts left after the cancel: {parts_left(uploads)}")
        driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        print(f"1 KB, 30 MB, paused and cancelled through the page: "
              f"{time.monotonic() - started:.1f} s")
        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        if errors:
            failures.append(f"the console has errors: {errors}")

        # Another origin: the preflight gets no CORS answer, so the browser sends nothing.
        before = stored_files(uploads)
        pick(driver, f"http://127.0.0.1:{other_port}/uppy.html", files["small.txt"])
        driver.execute_script("uppy.upload()")
        state, text = finish(driver, "uppy-refused.png", timeout=60)
        if state != "failed":
            failures.append(f"another origin: the page ended with {state!r}: {text!r}")
        if stored_files(uploads) != before:
            failures.append("another origin: something was stored")
    finally:
        if driver:
            driver.quit()
        for process in processes:
            process.terminate()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def parts_left(uploads):
    area = os.path.join(uploads, ".chunks")
    return [f for top, _, names in os.walk(area) if "..retired." not in top
            and "..claim." not in top for f in names if f.startswith("part_")]


def stored_files(uploads):
    return sorted(os.path.relpath(os.path.join(d, f), uploads) for d, _, names in os.walk(uploads)
                  if ".chunks" not in os.path.relpath(d, uploads).split(os.sep) for f in names)


if __name__ == "__main__":
    sys.exit(main())
