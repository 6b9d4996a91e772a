#!/usr/bin/python3
# The example upload page in a real headless Chromium: served by the example signing server on one
# loopback origin, it uploads a 5 MB file whole and a 40 MB file as parts to ferrobin on another
# port; the stored files must equal the ones picked, byte for byte. The same page from an origin
# ferrobin does not list must fail and store nothing. A screenshot of each finished page is left
# in the working directory (browser-upload-*.png).
#
#   FERROBIN_BIN=build/ferrobin tests/browser/upload_page_test.py
# Exits 77 (skipped) where Chromium, its driver or Selenium is missing.
import os
import signal, secrets, shutil, socket, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "deploy", "browser-upload")
CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)
if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
    print("skipped: chromium or chromium-driver is not installed")
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process):
    for _ in range(500):
        if process.poll() is not None:
            sys.exit(f"the process for port {port} ended with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit(f"nothing listens on {port}")


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=900,500"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # the console, for get_log
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def upload_through_page(driver, page, path, shot):
    """Picks `path` in the page and returns the data-state and text the page ends with."""
    driver.get(page)
    driver.find_element(By.ID, "file").send_keys(path)
    status = driver.find_element(By.ID, "status")
    WebDriverWait(driver, 120).until(lambda d: status.get_attribute("data-state"))
    driver.save_screenshot(shot)
    return status.get_attribute("data-state"), status.text


def same_content(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


def main():
    work = tempfile.mkdtemp(prefix="ferrobin-browser-")
    processes, driver, failures = [], None, []
    try:
        api_key = secrets.token_hex(32)
        ferrobin_port, page_port, other_port = free_port(), free_port(), free_port()
        uploads = os.path.join(work, "uploads")
        with open(os.path.join(work, "config.yaml"), "w") as config:
            config.write(f"""apikey: "{api_key}"
server:
  port: {ferrobin_port}
  address: 127.0.0.1
  cors:
    allowedOrigins: ["http://127.0.0.1:{page_port}"]
upload:
  maxSize: 1073741824
  dir: "{uploads}"
  privateChunkArea: true
signing:
  strict: true
""")
        log = open(os.path.join(work, "ferrobin.log"), "w")
        processes.append(subprocess.Popen([os.environ["FERROBIN_BIN"]], cwd=work, stdout=log,
                                          stderr=log))
        wait_listening(ferrobin_port, processes[-1])
        env = dict(os.environ, FERROBIN_URL=f"http://127.0.0.1:{ferrobin_port}",
                   FERROBIN_API_KEY=api_key)
        signers = []
        for port in (page_port, other_port):
            signers.append(subprocess.Popen([sys.executable, os.path.join(EXAMPLE, "sign-server"),
                                             str(port)], env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True))
            processes.append(signers[-1])
            wait_listening(port, processes[-1])
            said = signers[-1].stdout.readline()
            if f"open http://127.0.0.1:{port}/" not in said:
                failures.append(f"sign-server says where it listens: {said!r}")

        files = {}
        for name, size in (("small.bin", 5_000_000), ("large.bin", 40_000_000),
                           ("refused.bin", 40_000_000)):
            files[name] = os.path.join(work, name)
            with open(files[name], "wb") as f:
                f.write(os.urandom(size))

        driver = browser()
        started = time.monotonic()
        for name in ("small.bin", "large.bin"):
            state, text = upload_through_page(driver, f"http://127.0.0.1:{page_port}/",
                                              files[name], f"browser-upload-{name}.png")
            size = os.path.getsize(files[name])
            if state != "done" or text != f"Stored browser/{name}, {size} bytes.":
                failures.append(f"{name}: the page ended with {state!r}: {text!r}")
            elif not same_content(os.path.join(uploads, "browser", name), files[name]):
                failures.append(f"{name}: the stored file differs from the one picked")
        print(f"5 MB and 40 MB through the page: {time.monotonic() - started:.1f} s")

        # Another origin: the preflight gets no CORS answer, so the browser never sends a part.
        state, text = upload_through_page(driver, f"http://127.0.0.1:{other_port}/",
                                          files["refused.bin"], "browser-upload-refused.png")
        if state != "error" or "refused" not in text:
            failures.append(f"another origin: the page ended with {state!r}: {text!r}")
        stored = sorted(os.path.relpath(os.path.join(d, f), uploads)
                        for d, _, names in os.walk(uploads) for f in names)
        if stored != ["browser/large.bin", "browser/small.bin"]:
            failures.append(f"the upload directory holds {stored}")

        # Ctrl-C stops the example's server quietly.
        signers[1].send_signal(signal.SIGINT)
        out, err = signers[1].communicate(timeout=10)
        if signers[1].returncode != 0 or "Traceback" in err or "stopped" not in out:
            failures.append(f"sign-server on Ctrl-C: status {signers[1].returncode}, {err!r}")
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


if __name__ == "__main__":
    sys.exit(main())
