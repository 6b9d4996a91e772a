"""ferrobin's start-up time and idle footprint: resident memory after start and with 10,000
idle keep-alive connections. Usage: idle.py BINARY WORKDIR"""
import os, socket, subprocess, sys, time

binary, work = sys.argv[1], sys.argv[2]
port = 19150
d = os.path.join(work, "idle")
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "config.yaml"), "w") as f:
    f.write(f"apikey: x\nserver:\n  port: {port}\nupload:\n  chunkTtl: -1\n")

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

starts = []
for _ in range(5):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.05).close()
            break
        except OSError:
            time.sleep(0.0005)
    starts.append((time.perf_counter() - t0) * 1000)
    if _ < 4:
        p.kill(); p.wait()
print(f"start to listening: {min(starts):.1f} ms best, {sorted(starts)[2]:.1f} ms median of 5")
time.sleep(0.2)
base = rss_kib(p.pid)
conns = []
for i in range(10000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(4096)
time.sleep(0.5)
loaded = rss_kib(p.pid)
print(f"resident after start: {base/1024:.1f} MiB; with 10,000 idle keep-alive connections: "
      f"{loaded/1024:.1f} MiB (+{(loaded-base)/10000:.2f} KiB each)")
for s in conns:
    s.close()
p.kill(); p.wait()
