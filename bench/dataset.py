"""Writes the benchmark's manifests, request bodies and peer inputs next to the data.

    dataset.py <work folder> <base URL of the chunk server> [<plan sizes, "1000,10000">]
               [<name>=<folder>=<base URL> ...]

<work>/www/a/f<i>.bin with its chunks in www/a/f<i>/, www/b/data.bin with its chunks in
www/b/chunks/, and www/c/whole.bin (each only if present) become <x>-request.json (the body of
POST /download), aria2c input files, curl configs, assembly scripts and `openssl dgst -r` listings.
Each <name>=<folder>=<base URL> is one more dataset made of www/<folder>/data.bin and its chunks
in www/<folder>/chunks/, fetched from another server or through another link (d over its delay
links, b and d over TLS).
"""
import hashlib
import json
import os
import sys

work, base = sys.argv[1], sys.argv[2]
www = os.path.join(work, "www")


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write(name, text):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)


def chunked(dataset, path, chunk_dir, prefix, base):
    """A manifest entry whose chunks are the files of chunk_dir, and the curl lines for them."""
    chunks, fetch, null, off = [], [], [], 0
    for part in sorted(os.listdir(os.path.join(www, dataset, chunk_dir))):
        p = os.path.join(www, dataset, chunk_dir, part)
        n = os.path.getsize(p)
        url = f"{base}/{dataset}/{chunk_dir}/{part}"
        chunks.append({"off": off, "len": n, "sha256": sha(p), "url": url})
        fetch.append(f'url = "{url}"\noutput = "{prefix}{part}"\n')
        null.append(f'url = "{url}"\noutput = "/dev/null"\n')
        off += n
    full = os.path.join(www, dataset, path)
    entry = {"path": path, "size": os.path.getsize(full), "sha256": sha(full), "chunks": chunks}
    return entry, fetch, null


def manifest(version, files):
    return {"productId": "bench", "version": version, "vendorId": "bench", "productHash": version,
            "files": files}


def dataset(name, files, base=base, folder=None):
    """files: (path, chunk folder, prefix of the fetched chunk files), under www/<folder or name>."""
    folder = folder or name
    entries, fetch, null, aria, assemble, expected = [], [], [], [], [], []
    for path, chunk_dir, prefix in files:
        entry, f, n = chunked(folder, path, chunk_dir, prefix, base)
        entries.append(entry)
        fetch += f
        null += n
        aria.append(f"{base}/{folder}/{path}\n  out={path}\n  checksum=sha-256={entry['sha256']}\n")
        assemble.append(f"cat {prefix}c* > {path} && rm -f {prefix}c*\n")
        expected.append(f"{entry['sha256']} *{path}\n")
    write(f"{name}-request.json", json.dumps({"manifest": manifest(name, entries)}))
    write(f"{name}.aria2", "".join(aria))
    write(f"{name}-chunks.curl", "".join(fetch))
    write(f"{name}-null.curl", "".join(null))
    write(f"{name}-assemble.sh", "set -e\n" + "".join(assemble))
    write(f"{name}-expected.txt", "".join(expected))


if os.path.isdir(os.path.join(www, "a")):
    dataset("a", [(f"f{i}.bin", f"f{i}", f"f{i}.") for i in range(4)])
if os.path.isdir(os.path.join(www, "b")):
    dataset("b", [("data.bin", "chunks", "")])
for extra in sys.argv[4:]:
    name, folder, other = extra.split("=", 2)
    dataset(name, [("data.bin", "chunks", "")], other, folder)
if os.path.isdir(os.path.join(www, "c")):
    full = os.path.join(www, "c", "whole.bin")
    digest = sha(full)
    entry = {"path": "whole.bin", "size": os.path.getsize(full), "sha256": digest}
    # Where the bridge fetches a file that lists no chunks.
    api = os.path.join(www, "api", "chunk", "bench", "c", digest)
    os.makedirs(api, exist_ok=True)
    os.link(full, os.path.join(api, "0"))
    write("c-request.json", json.dumps({"manifest": manifest("c", [entry]), "apiBaseURL": base}))
    write("c-url.txt", f"{base}/api/chunk/bench/c/{digest}/0")

# Plans of many small chunks, for what a chunk costs as the plan grows and what a restart costs:
# every chunk is the same bytes (www/p/chunk.bin) under its own URL (nginx ignores the query).
plan_counts = [int(n) for n in sys.argv[3].split(",")] if len(sys.argv) > 3 and sys.argv[3] else []
if plan_counts:
    piece = os.path.join(www, "p", "chunk.bin")
    with open(piece, "rb") as f:
        body = f.read()
    digest = hashlib.sha256(body).hexdigest()

    def plan(name, n, query=""):
        chunks = [{"off": i * len(body), "len": len(body), "sha256": digest,
                   "url": f"{base}/p/chunk.bin?{query}i={i}"} for i in range(n)]
        whole = hashlib.sha256()
        for _ in range(n):
            whole.update(body)
        entry = {"path": f"{name}.bin", "size": n * len(body), "sha256": whole.hexdigest(), "chunks": chunks}
        write(f"{name}-request.json", json.dumps({"manifest": manifest(name, [entry])}))

    for n in plan_counts:
        plan(f"p{n}", n)
    # A restart of the largest plan with all but its last chunk on record, and their bytes on disk.
    # Its chunk URLs say so, and nginx logs when it answered them.
    n = max(plan_counts)
    plan(f"r{n}", n, "restart=1&")
    keys = ",".join(f'"r{n}.bin:{i}":true' for i in range(n - 1))
    write(f"r{n}-resume.json", '{"completedChunks":{' + keys + '},"timestamp":1}')
    with open(os.path.join(work, f"p-expected-{n}.bin"), "wb") as f:
        for _ in range(n):
            f.write(body)
