#!/usr/bin/env python3
"""Times the JSON API of a running Quirelle over HTTP beside a reference
measured in the same run. Started by bench/http_bench.sh, which gives the
port, the key, the notes folder and the files to use.

Each figure is the median of several runs (the fastest in brackets). The
client keeps one connection and reads every answer whole. Beside the wall
time each figure also gives the processor time spent on it ("cpu"): of the
whole server for a request (threads that ended meanwhile included), of the
child for a process. On a loaded machine the processor times are the
steadier ratio.
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

MiB = 1 << 20


SERVER_PID = None


def server_cpu():
    """Processor seconds used so far by the server, all its threads
    together, those that have ended included: the process's CPU-time clock
    (the clock id that clock_getcpuclockid gives for its pid)."""
    return time.clock_gettime(((~SERVER_PID) << 3) | 2)


def timed(fn, runs, setup=None):
    """Median and fastest wall time of fn, and the median processor time:
    fn returns the processor time of a child process, or None to count the
    server's. setup, when given, runs untimed before each run."""
    times, cpus = [], []
    for _ in range(runs):
        if setup:
            setup()
        c0 = server_cpu()
        t = time.perf_counter()
        child = fn()
        times.append(time.perf_counter() - t)
        cpus.append(child if isinstance(child, float) else server_cpu() - c0)
    timed.cpu = statistics.median(cpus)
    return statistics.median(times), min(times)


def process(args, capture=False):
    """Runs a process to its end; its processor time in seconds."""
    out = subprocess.PIPE if capture else subprocess.DEVNULL
    p = subprocess.Popen(args, stdout=out)
    if capture:
        p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        raise SystemExit(f"{args[0]} failed")
    return usage.ru_utime + usage.ru_stime


class Client:
    def __init__(self, port, key):
        self.port = port
        self.key = key
        self.conn = http.client.HTTPConnection("127.0.0.1", port)

    def request(self, method, path, body=None):
        headers = {"Host": f"127.0.0.1:{self.port}", "X-Quirelle-Token": self.key}
        if body is not None:
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=body, headers=headers)
        res = self.conn.getresponse()
        data = res.read()
        if res.status != 200:
            raise SystemExit(f"{method} {path}: {res.status} {data[:200]!r}")
        self.last = data


def ms(t):
    return f"{t * 1000:.1f} ms"


def cpu():
    return f"cpu {timed.cpu * 1000:.1f} ms"


def adversarial():
    """1 MiB inputs built against the renderer's searches."""
    def line(piece):
        return piece * ((MiB) // len(piece))

    def deep(prefix, step):
        out = []
        size = 0
        depth = 0
        while size < MiB:
            s = prefix * depth + step
            out.append(s)
            size += len(s) + 1
            depth = (depth + 1) % 200
        return "\n".join(out)

    cases = {
        "emphasis *a": line("*a "),
        "emphasis _a": line("_a "),
        "emphasis **": line("**a"),
        "emphasis mixed": line("*a _b **c __d "),
        "brackets [": line("["),
        "brackets [a](": line("[a]("),
        "images ![": line("!["),
        "brackets [\\]": line("[\\]"),
        "backticks `*": line("`*"),
        "backticks a`` *": line("a`` *"),
        "backticks ``a`": line("``a`"),
        "wiki [[": line("[["),
        "wiki [[a|": line("[[a|"),
        "wiki [[a]]": line("[[a]] "),
        "tags #a": line("#a"),
        "tags #a/b ": line("#a/b "),
        "addresses (https://a": line("(https://a"),
        "addresses www.a.": line("www.a."),
        "addresses https://a.b/ ": line("https://a.b/ "),
        "lists deep -": deep("  ", "- a"),
        "lists deep 1.": deep("   ", "1. a"),
        "quotes deep >": deep(">", " a"),
        # Wide header, short rows: every row is padded to the header.
        "table wide header": "|a" * 1000 + "\n" + "|-" * 1000 + "\n" + "|\n" * ((MiB - 4000) // 2),
    }
    return cases


def main():
    global SERVER_PID
    port, key, pid, notes_dir, docs, md4c = sys.argv[1:7]
    SERVER_PID = int(pid)
    runs = int(os.environ.get("QX_RUNS", "7"))
    parts = os.environ.get("QX_PARTS", "render,adversarial,note").split(",")
    c = Client(int(port), key)
    text = open(docs, encoding="utf-8", errors="surrogateescape").read()
    docs_bytes = os.path.getsize(docs)

    def encode(value):
        # As the browser sends it: UTF-8, only what JSON must escape escaped.
        return json.dumps(value, ensure_ascii=False).encode("utf-8", "surrogateescape")

    if "render" in parts:
        render(c, runs, encode, text, docs, docs_bytes, md4c)
    if "adversarial" in parts:
        adversarial_renders(c, encode)
    if "note" in parts:
        note(c, runs, encode, text, notes_dir)


def render(c, runs, encode, text, docs, docs_bytes, md4c):
    """/api/render of real Markdown against a whole md4c process."""
    body = encode({"id": "", "body": text})
    c.request("POST", "/api/render", body)  # warm up
    ours, ours_min = timed(lambda: c.request("POST", "/api/render", body), runs)
    ours_cpu = timed.cpu
    ref, ref_min = timed(lambda: process([md4c, docs]), runs)
    ref_cpu = timed.cpu
    print(f"render {docs_bytes / MiB:.2f} MiB over HTTP: {ms(ours)} ({ms(ours_min)}),"
          f" {docs_bytes / ours / MiB:.1f} MiB/s, cpu {ms(ours_cpu)};"
          f" md4c process: {ms(ref)} ({ms(ref_min)}), {docs_bytes / ref / MiB:.1f} MiB/s,"
          f" cpu {ms(ref_cpu)}; ratio {ref / ours:.2f}x, by cpu {ref_cpu / ours_cpu:.2f}x")


def adversarial_renders(c, encode):
    """The adversarial inputs, each over HTTP."""
    worst = (0, "", 0)
    for name, md in adversarial().items():
        b = encode({"id": "", "body": md})
        t, _ = timed(lambda: c.request("POST", "/api/render", b), 3)
        print(f"  adversarial {name:22s} {ms(t)}, {cpu()}, answer {len(c.last) / MiB:.1f} MiB")
        worst = max(worst, (t, name, timed.cpu))
    print(f"adversarial worst: {worst[1]} {ms(worst[0])}, cpu {ms(worst[2])}")


def note(c, runs, encode, text, notes_dir):
    """An 8 MiB note (as much as fits the JSON body limit): saved, then read,
    beside a durable write of its bytes and cat."""
    limit = 8 * MiB + 64 * 1024
    big = (text * (8 * MiB // len(text) + 1))[: 8 * MiB]
    # Room for the longest time the server can answer.
    longest_mtime = "2026-12-16T01:38:00.123456789Z"
    while True:
        save = encode({"id": "big.md", "mtime": longest_mtime, "body": big})
        if len(save) <= limit and len(big.encode("utf-8", "surrogateescape")) <= 8 * MiB:
            break
        big = big[: len(big) - (len(save) - limit) - 1024]
    body = encode(big)
    c.request("POST", "/api/note", encode({"id": "big.md", "mtime": ""})[:-1] + b', "body": ' + body + b"}")
    path = os.path.join(notes_dir, "big.md")
    data = open(path, "rb").read()

    # Each save hands back the time of the previous answer, as the browser
    # client does, so the store's conflict test runs and passes (a conflict
    # would stop the benchmark).
    save = None

    def next_save():
        nonlocal save
        mtime = json.loads(c.last)["note"]["mtime"]
        save = encode({"id": "big.md", "mtime": mtime})[:-1] + b', "body": ' + body + b"}"

    def durable():
        tmp = os.path.join(notes_dir, ".qx-tmp-bench")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, os.path.join(notes_dir, ".bench-copy"))
        d = os.open(notes_dir, os.O_RDONLY)
        os.fsync(d)
        os.close(d)
        return 0.0

    ours, ours_min = timed(lambda: c.request("POST", "/api/note", save), runs, next_save)
    ours_cpu = timed.cpu
    ref, ref_min = timed(durable, runs)
    print(f"note POST {len(data) / MiB:.2f} MiB (body {len(save) / MiB:.2f} MiB):"
          f" {ms(ours)} ({ms(ours_min)}), cpu {ms(ours_cpu)}; durable write: {ms(ref)} ({ms(ref_min)});"
          f" ratio {ours / ref:.2f}x")
    os.unlink(os.path.join(notes_dir, ".bench-copy"))

    ours, ours_min = timed(lambda: c.request("GET", "/api/note?id=big.md"), runs)
    ours_cpu = timed.cpu
    answer = len(c.last)
    ref, ref_min = timed(lambda: process(["cat", path], capture=True), runs)
    ref_cpu = timed.cpu
    print(f"note GET {len(data) / MiB:.2f} MiB (answer {answer / MiB:.1f} MiB):"
          f" {ms(ours)} ({ms(ours_min)}), cpu {ms(ours_cpu)}; cat: {ms(ref)} ({ms(ref_min)}),"
          f" cpu {ms(ref_cpu)}; ratio {ours / ref:.2f}x")


def notes_list(port, key, pid, runs):
    global SERVER_PID
    SERVER_PID = int(pid)
    c = Client(int(port), key)
    c.request("GET", "/api/notes")
    size = len(c.last)
    t, t_min = timed(lambda: c.request("GET", "/api/notes"), runs)
    print(f"notes list ({size / MiB:.1f} MiB): {ms(t)} ({ms(t_min)}), {cpu()}")


def graph(port, key, pid, runs):
    """The graph endpoint on a large folder: a note's neighbourhood two steps
    out capped at 500 nodes, and the whole folder's graph capped at 2,000,
    each with no graph built since the last change (a note is saved before
    each run) and with one built. The saved note is removed at the end."""
    global SERVER_PID
    SERVER_PID = int(pid)
    c = Client(int(port), key)
    c.request("GET", "/api/notes")
    notes = json.loads(c.last)
    ids = [n["id"] for n in notes[::997]]
    quote = urllib.parse.quote
    bench_id = "zz graph bench.md"
    c.request("POST", "/api/note", json.dumps({"id": bench_id, "mtime": "", "body": "[[" + ids[0][:-3] + "]]"}).encode())
    turn = [0]

    def change():
        turn[0] += 1
        body = "[[" + ids[turn[0] % len(ids)][:-3] + "]]"
        c.request("GET", "/api/note?id=" + quote(bench_id))
        mtime = json.loads(c.last)["note"]["mtime"]
        c.request("POST", "/api/note", json.dumps({"id": bench_id, "mtime": mtime, "body": body}).encode())

    def near():
        c.request("GET", "/api/graph?depth=2&max=500&id=" + quote(ids[turn[0] % len(ids)]))
        turn[0] += 1

    def show(what, t, t_min):
        answer = json.loads(c.last)
        print(f"graph {what}: {ms(t)} ({ms(t_min)}), {cpu()}; {len(answer['nodes'])} nodes,"
              f" {len(answer['edges'])} edges, {answer['total']} qualified")

    show("neighbourhood depth 2, max 500, after a change", *timed(near, runs * 3, change))
    c.request("GET", "/api/graph?max=1")  # builds the graph of this state
    show("neighbourhood depth 2, max 500, graph built", *timed(near, runs * 3))
    folder = lambda: c.request("GET", "/api/graph?max=2000")
    show("whole folder, max 2000, after a change", *timed(folder, runs, change))
    show("whole folder, max 2000, graph built", *timed(folder, runs))
    tag = lambda: c.request("GET", "/api/graph?max=2000&tag=project")
    show("folder by tag, max 2000", *timed(tag, runs))
    words = lambda: c.request("GET", "/api/graph?max=2000&q=meeting")
    show("folder by words, max 2000", *timed(words, runs))
    c.request("POST", "/api/delete", json.dumps({"id": bench_id}).encode())


if __name__ == "__main__":
    if sys.argv[1] == "list":
        notes_list(sys.argv[2], sys.argv[3], sys.argv[4], int(os.environ.get("QX_RUNS", "7")))
    elif sys.argv[1] == "graph":
        graph(sys.argv[2], sys.argv[3], sys.argv[4], int(os.environ.get("QX_RUNS", "7")))
    else:
        main()
