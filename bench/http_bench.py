#!/usr/bin/env python3
"""Times the JSON API of a running Quirelle over HTTP beside a reference
measured in the same run. Started by bench/http_bench.sh, which gives the
port, the key, the notes folder and the files to use.

Each figure is the median of several runs (the fastest in brackets). The
client keeps one connection and reads every answer whole.
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

MiB = 1 << 20


def timed(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), min(times)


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
        return data


def ms(t):
    return f"{t * 1000:.1f} ms"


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
    port, key, notes_dir, docs, md4c = sys.argv[1:6]
    runs = int(os.environ.get("QX_RUNS", "7"))
    c = Client(int(port), key)
    text = open(docs, encoding="utf-8", errors="surrogateescape").read()
    docs_bytes = os.path.getsize(docs)

    # /api/render of real Markdown against a whole md4c process.
    body = json.dumps({"id": "", "body": text}).encode()
    c.request("POST", "/api/render", body)  # warm up
    ours, ours_min = timed(lambda: c.request("POST", "/api/render", body), runs)
    ref, ref_min = timed(
        lambda: subprocess.run([md4c, docs], stdout=subprocess.DEVNULL, check=True), runs)
    print(f"render {docs_bytes / MiB:.2f} MiB over HTTP: {ms(ours)} ({ms(ours_min)}),"
          f" {docs_bytes / ours / MiB:.1f} MiB/s; md4c process: {ms(ref)} ({ms(ref_min)}),"
          f" {docs_bytes / ref / MiB:.1f} MiB/s; ratio {ref / ours:.2f}x")

    # The adversarial inputs, each over HTTP.
    worst = (0, "")
    for name, md in adversarial().items():
        b = json.dumps({"id": "", "body": md}).encode()
        t, _ = timed(lambda: c.request("POST", "/api/render", b), 3)
        print(f"  adversarial {name:22s} {ms(t)}")
        worst = max(worst, (t, name))
    print(f"adversarial worst: {worst[1]} {ms(worst[0])}")

    # An 8 MiB note: saved, then read, beside a durable write and cat.
    big = (text * (8 * MiB // len(text) + 1)).encode()[: 8 * MiB - 4096]
    big = big.decode("utf-8", "ignore")
    save = json.dumps({"id": "big.md", "body": big, "mtime": ""}).encode()
    c.request("POST", "/api/note", save)
    path = os.path.join(notes_dir, "big.md")
    data = open(path, "rb").read()

    def durable():
        tmp = os.path.join(notes_dir, ".qx-tmp-bench")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, os.path.join(notes_dir, ".bench-copy.md"))
        d = os.open(notes_dir, os.O_RDONLY)
        os.fsync(d)
        os.close(d)

    ours, ours_min = timed(lambda: c.request("POST", "/api/note", save), runs)
    ref, ref_min = timed(durable, runs)
    print(f"note POST {len(data) / MiB:.2f} MiB: {ms(ours)} ({ms(ours_min)});"
          f" durable write: {ms(ref)} ({ms(ref_min)}); ratio {ours / ref:.2f}x")
    os.unlink(os.path.join(notes_dir, ".bench-copy.md"))

    ours, ours_min = timed(lambda: c.request("GET", "/api/note?id=big.md"), runs)
    ref, ref_min = timed(
        lambda: subprocess.run(["cat", path], stdout=subprocess.PIPE, check=True), runs)
    print(f"note GET {len(data) / MiB:.2f} MiB: {ms(ours)} ({ms(ours_min)});"
          f" cat: {ms(ref)} ({ms(ref_min)}); ratio {ours / ref:.2f}x")


def notes_list(port, key, runs):
    c = Client(int(port), key)
    size = len(c.request("GET", "/api/notes"))
    t, t_min = timed(lambda: c.request("GET", "/api/notes"), runs)
    print(f"notes list ({size / MiB:.1f} MiB): {ms(t)} ({ms(t_min)})")


if __name__ == "__main__":
    if sys.argv[1] == "list":
        notes_list(sys.argv[2], sys.argv[3], int(os.environ.get("QX_RUNS", "7")))
    else:
        main()
