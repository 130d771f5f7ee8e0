#!/usr/bin/env python3
"""Streams the same chat request from a real llama-server through `mirvak run` and through curl, and prints
medians of wall time, tokens/s and CPU time per token for each, with the ratios mirvak/curl.

llama-server comes from scripts/setup-llama-server.sh and serves a tiny random-weight model that
write_tiny_gguf.py writes, whose every reply is --tokens tokens ending with finish reason "stop" (mirvak
continues a reply cut at a length limit, so the reply must end on its own). mirvak's request body is captured
first through a recording pass-through on loopback, so curl posts exactly those bytes. The two clients take
turns, each run a fresh process whose user+sys time comes from wait4. The server's own generation time
varies from request to request by more than the clients differ, so each row also gives the wall time
beyond the generation time llama-server logged for that request (start-up, request, reading, exit), and
the ratio of the two clients' walls is also given at one generation time, the median over every request.

With --baseline PATH a second mirvak build (an older one, say) takes its turn beside the first in the
same rounds, so the two are compared under the same load.

Usage: bench/llama_server/llama_server_bench.py [--runs N] [--tokens N] [--mirvak PATH] [--baseline PATH]
                                               [--llama-server PATH]
"""
import argparse
import http.client
import http.server
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import write_tiny_gguf  # noqa: E402

PROMPT = "Tell a long story about a small model that streams tokens."
EVAL_LINE = re.compile(r"\|\s+eval time =\s*([\d.]+) ms /\s*(\d+) tokens")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, proc, timeout_s=120):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("llama-server exited with %d" % proc.returncode)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/health")
            if conn.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise SystemExit("llama-server was not ready in %d s" % timeout_s)


class Recorder:
    """A loopback pass-through to llama-server that keeps the body of each chat request."""

    def __init__(self, upstream_port):
        bodies = self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _forward(self, body):
                conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=300)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                conn.request(self.command, self.path, body=body, headers=headers)
                reply = conn.getresponse()
                data = reply.read()
                self.send_response(reply.status)
                for k, v in reply.getheaders():
                    if k.lower() not in ("transfer-encoding", "content-length", "connection", "keep-alive"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._forward(None)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path.endswith("/chat/completions"):
                    bodies.append(body)
                self._forward(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def write_config(home, port):
    folder = os.path.join(home, ".mirvak")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "config.toml")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write('[providers.local]\nmodel = "tiny"\nbase_url = "http://127.0.0.1:%d/v1"\n' % port)


def run_child(argv, cwd, env, out_path):
    """Runs argv to completion; returns (wall seconds, user+sys seconds, exit code)."""
    with open(out_path, "wb") as out, open(os.devnull, "rb") as devnull:
        start = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=devnull, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, proc.returncode


class ServerLog:
    """Reads the tokens each finished request generated from llama-server's log."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def next_count(self, timeout_s=10):
        """(tokens, generation seconds) of the next request that finished."""
        deadline = time.monotonic() + timeout_s
        while True:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                found = [(int(tokens), float(ms) / 1000.0) for ms, tokens in EVAL_LINE.findall(f.read())]
            if len(found) > self.seen:
                self.seen = len(found)
                return found[-1]
            if time.monotonic() > deadline:
                raise SystemExit("llama-server logged no timings for the last request")
            time.sleep(0.05)


def median_row(name, runs):
    wall = statistics.median(r["wall"] for r in runs)
    tps = statistics.median(r["tokens"] / r["wall"] for r in runs)
    cpu_ms = statistics.median(1000.0 * r["cpu"] / r["tokens"] for r in runs)
    beyond_ms = statistics.median(1000.0 * (r["wall"] - r["generation"]) for r in runs)
    print("%-12s runs=%d  tokens=%d  median wall=%.3f s  tokens/s=%.0f  cpu/token=%.4f ms  (min wall %.3f, max %.3f)"
          "  wall beyond the server's generation=%.1f ms"
          % (name, len(runs), runs[0]["tokens"], wall, tps, cpu_ms,
             min(r["wall"] for r in runs), max(r["wall"] for r in runs), beyond_ms))
    return wall, tps, cpu_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="runs of each client (default 7)")
    parser.add_argument("--tokens", type=int, default=2001, help="tokens in each reply (default 2001)")
    parser.add_argument("--threads", type=int, default=2, help="llama-server threads (default 2)")
    parser.add_argument("--mirvak", default=os.path.join(ROOT, "build", "mirvak"))
    parser.add_argument("--baseline", help="a second mirvak build run in the same rounds")
    parser.add_argument("--llama-server", default=os.path.join(ROOT, ".deps", "llama-server", "bin", "llama-server"))
    parser.add_argument("--curl", default="curl")
    args = parser.parse_args()
    for path in (args.mirvak, args.llama_server) + ((args.baseline,) if args.baseline else ()):
        if not os.access(path, os.X_OK):
            raise SystemExit("not found: %s (build mirvak; run scripts/setup-llama-server.sh)" % path)

    with tempfile.TemporaryDirectory(prefix="mirvak-llama-bench-") as tmp:
        model = os.path.join(tmp, "tiny.gguf")
        write_tiny_gguf.build(1234, args.tokens).write(model)
        port = free_port()
        log_path = os.path.join(tmp, "llama-server.log")
        with open(log_path, "wb") as log:
            server = subprocess.Popen(
                [args.llama_server, "-m", model, "--host", "127.0.0.1", "--port", str(port), "-c", "16384",
                 "-np", "1", "-t", str(args.threads), "-tb", str(args.threads), "-n", str(args.tokens + 100),
                 "--seed", "1"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_ready(port, server)
            server_log = ServerLog(log_path)
            workspace = os.path.join(tmp, "ws")
            os.makedirs(workspace)
            env = dict(os.environ)
            env.pop("MIRVAK_HOME", None)
            env["HOME"] = os.path.join(tmp, "home")
            mirvak_argv = [args.mirvak, "run", PROMPT]
            out = os.path.join(tmp, "out")

            # mirvak's body as it reaches llama-server, recorded once before and once after the timed runs.
            recorder = Recorder(port)
            write_config(env["HOME"], recorder.port)
            capture = run_child(mirvak_argv, workspace, env, out)
            server_log.next_count()
            if capture[2] != 0 or len(recorder.bodies) != 1:
                raise SystemExit("capture run failed: exit %d, %d chat requests" % (capture[2], len(recorder.bodies)))
            body = recorder.bodies[0]
            body_path = os.path.join(tmp, "body.json")
            with open(body_path, "wb") as f:
                f.write(body)
            write_config(env["HOME"], port)
            curl_argv = [args.curl, "-sS", "-N", "--fail", "-H", "Content-Type: application/json",
                         "--data-binary", "@" + body_path, "http://127.0.0.1:%d/v1/chat/completions" % port]
            body_info = json.loads(body)
            print("llama-server %s  model %d bytes  body %d bytes, %d messages, %d tools, stream=%s"
                  % (args.llama_server, os.path.getsize(model), len(body), len(body_info.get("messages", [])),
                     len(body_info.get("tools", [])), body_info.get("stream")))

            results = {"mirvak": [], "curl": [], "baseline": []}
            for i in range(args.runs):
                order = (("mirvak", mirvak_argv), ("curl", curl_argv))
                if args.baseline:
                    order += (("baseline", [args.baseline] + mirvak_argv[1:]),)
                for name, argv in order if i % 2 == 0 else reversed(order):
                    wall, cpu, code = run_child(argv, workspace, env, out)
                    if code != 0:
                        raise SystemExit("%s exited with %d" % (name, code))
                    tokens, generation = server_log.next_count()
                    results[name].append({"wall": wall, "cpu": cpu, "tokens": tokens, "generation": generation})
                    if name == "curl":
                        with open(out, "rb") as f:
                            chunks = sum(1 for line in f if line.startswith(b"data: {"))
                        if chunks < args.tokens:
                            raise SystemExit("curl saw %d chunks for %d tokens" % (chunks, args.tokens))

            write_config(env["HOME"], recorder.port)
            run_child(mirvak_argv, workspace, env, out)
            server_log.next_count()
            recorder.close()
            same = len(recorder.bodies) == 2 and recorder.bodies[1] == body
            print("mirvak's body after the timed runs: %s" % ("identical" if same else "CHANGED"))

            m_wall, m_tps, m_cpu = median_row("mirvak run", results["mirvak"])
            c_wall, c_tps, c_cpu = median_row("curl", results["curl"])
            print("mirvak/curl  wall=%.3f  tokens/s=%.3f  cpu/token=%.2f  (goal: wall <= 1.02, mirvak cpu/token <= 0.1 ms)"
                  % (m_wall / c_wall, m_tps / c_tps, m_cpu / c_cpu))
            # The wall ratio of the medians carries the server's own variation from request to request;
            # at one generation time (the median over every request) only the clients differ.
            generation = statistics.median(r["generation"] for runs in results.values() for r in runs)
            beyond = {name: statistics.median(r["wall"] - r["generation"] for r in runs)
                      for name, runs in results.items() if runs}
            print("mirvak/curl  wall at the median generation time (%.3f s): %.3f"
                  % (generation, (generation + beyond["mirvak"]) / (generation + beyond["curl"])))
            if args.baseline:
                b_wall, b_tps, b_cpu = median_row("baseline", results["baseline"])
                print("baseline/curl  wall=%.3f  tokens/s=%.3f  cpu/token=%.2f" % (b_wall / c_wall, b_tps / c_tps, b_cpu / c_cpu))
                print("mirvak/baseline  wall=%.3f  cpu/token=%.2f" % (m_wall / b_wall, m_cpu / b_cpu))
            print("load average %s" % " ".join("%.2f" % x for x in os.getloadavg()))
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
