#!/usr/bin/python3
"""Writes the licence list the desktop program shows (licences.json: a JSON
array of {"name", "text"}) from what the build actually links and bundles,
and the package's copyright file from what the package itself carries.

  --linked FILE     lines "file PATH" (a library a shipped program links) or
                    "config PATH" (a header-only package found by its CMake
                    config directory), written by CMake from the link closure
  --bundle FILE     the JSON list of npm packages in the interface's bundle
  --frontend DIR    the npm project (its package-lock.json and node_modules)
  --notice FILE     a notice for data we ship: first line the name, the rest
                    the text (repeatable)
  --cross DIR       the cross build's library prefix (scripts/build-windows):
                    its archives are built from this suite's own source
                    packages and take the copyright of the package named in
                    CROSS below
  --out FILE        licences.json
  --copyright FILE  the Debian copyright file (our own notice, the bundled npm
                    packages and the notices; the system's libraries carry
                    their own)
  --text FILE       every entry as text, for the Windows installer
"""
import argparse
import json
import os
import subprocess
import sys


# The Windows build's archives and the Debian package whose copyright file
# belongs to the source package each is built from (scripts/build-windows).
CROSS = {
    "libssl.a": "libssl3", "libcrypto.a": "libssl3", "libsodium.a": "libsodium23",
    "libnghttp2.a": "libnghttp2-14", "libre2.a": "libre2-9", "libz.a": "zlib1g",
    "libbrotlicommon.a": "libbrotli1", "libbrotlidec.a": "libbrotli1",
    "libbrotlienc.a": "libbrotli1", "libzstd.a": "libzstd1",
}


def owners(paths, cross=None):
    """The binary package owning each path (after symlinks), in one dpkg query."""
    out = {}
    if cross:
        prefix = os.path.realpath(cross) + os.sep
        for p in list(paths):
            if os.path.realpath(p).startswith(prefix):
                name = os.path.basename(p)
                if name not in CROSS:
                    sys.exit(f"licences: no source package known for {p}")
                out[p] = CROSS[name]
        paths = [p for p in paths if p not in out]
    if not paths:
        return out
    def names(p):
        # The file, the file a link leads to, and both under /lib, where
        # packages from before the /usr merge put their libraries.
        for q in (os.path.realpath(p), p):
            yield q
            if q.startswith("/usr/lib/"):
                yield q[len("/usr"):]
    wanted = {p: list(names(p)) for p in paths}
    query = sorted({q for qs in wanted.values() for q in qs})
    r = subprocess.run(["dpkg-query", "-S", *query], capture_output=True, text=True)
    by_path = {}
    for line in r.stdout.splitlines():
        # "pkg:arch: /path" or "pkg1, pkg2: /path"
        pkgs, _, path = line.rpartition(": ")
        by_path[path] = pkgs.split(",")[0].split(":")[0].strip()
    for p, qs in wanted.items():
        found = [by_path[q] for q in qs if q in by_path]
        if not found:
            sys.exit(f"licences: no Debian package owns {p}")
        out[p] = found[0]
    return out


def package_fields(pkgs):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${source:Package}\t${source:Upstream-Version}\n",
                        *sorted(set(pkgs))], capture_output=True, text=True, check=True)
    out = {}
    for line in r.stdout.splitlines():
        pkg, source, version = line.split("\t")
        out[pkg] = (source, version)
    return out


def main_terms(text, path):
    """A machine-readable copyright file cut to its header, the stanza for all
    files and the licence texts that stanza names (Boost's lists every file of
    the library: 2 MB); other files whole."""
    if not text.startswith("Format:"):
        return text
    paras = [p for p in text.split("\n\n") if p.strip()]
    def field(p, name):
        for line in p.split("\n"):
            if line.lower().startswith(name.lower() + ":"):
                return line.split(":", 1)[1].strip()
        return None
    keep = [paras[0]]
    names = set()
    for p in paras[1:]:
        if field(p, "Files") == "*":
            keep.append(p)
            lic = field(p, "License") or ""
            for word in lic.replace("(", " ").replace(")", " ").replace(",", " ").split():
                if word.lower() not in ("or", "and", "with"):
                    names.add(word)
    for p in paras[1:]:
        if field(p, "Files") is None and field(p, "License") in names:
            keep.append(p)
    if len(keep) == 1:
        return text
    return "\n\n".join(keep) + f"\n\nThe terms of every part: {path}\n"


def debian_entries(linked, cross=None):
    """One entry per source package of the linked libraries."""
    paths = [path for _, path in linked]
    owner = owners(paths, cross)
    fields = package_fields(owner.values())
    seen = {}
    for path in paths:
        pkg = owner[path]
        source, version = fields[pkg]
        if source in seen:
            continue
        text_path = f"/usr/share/doc/{pkg}/copyright"
        if not os.path.exists(text_path):
            sys.exit(f"licences: {pkg} has no copyright file")
        with open(text_path, encoding="utf-8", errors="replace") as f:
            seen[source] = {"name": f"{source} {version}", "text": main_terms(f.read(), text_path)}
    return list(seen.values())


LICENCE_FILES = ("LICENSE", "LICENSE.md", "LICENSE.txt", "LICENCE", "license", "OFL.txt")


def npm_entries(bundle, frontend):
    with open(os.path.join(frontend, "package-lock.json"), encoding="utf-8") as f:
        lock = json.load(f)["packages"]
    out = []
    for name in bundle:
        meta = lock.get(f"node_modules/{name}")
        if meta is None:
            sys.exit(f"licences: {name} is bundled but not in the lock file")
        base = os.path.join(frontend, "node_modules", name)
        texts = []
        for fn in LICENCE_FILES:
            p = os.path.join(base, fn)
            if os.path.isfile(p):
                with open(p, encoding="utf-8", errors="replace") as f:
                    texts.append(f.read().strip())
        if not texts:
            sys.exit(f"licences: {name} ships no licence file")
        licence = meta.get("license", "")
        text = (f"Licence: {licence}\n\n" if licence else "") + "\n\n".join(texts) + "\n"
        out.append({"name": f"{name} {meta['version']}", "text": text})
    return out


def notice_entries(files):
    out = []
    for path in files:
        with open(path, encoding="utf-8") as f:
            name, _, text = f.read().partition("\n")
        out.append({"name": name.strip(), "text": text.lstrip("\n")})
    return out


OWN = """OVRIN VPN

Copyright: OVRIN VPN
The programs ovrin-service and OVRIN VPN are OVRIN VPN's own work; all rights reserved.
"""
DEB = OWN + """
The desktop program carries the components below inside its own file. The
system libraries both programs use come from their own Debian packages, whose
copyright files say their terms.
"""
ALL = OWN + """
The programs carry the components below inside their own files.
"""


def copyright_text(entries, head):
    parts = [head]
    for e in entries:
        body = "\n".join(("  " + line) if line.strip() else "  ." for line in e["text"].rstrip().split("\n"))
        parts.append(f"{e['name']}\n{body}\n")
    return "\n".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--linked", required=True)
    ap.add_argument("--bundle", required=True)
    ap.add_argument("--frontend", required=True)
    ap.add_argument("--notice", action="append", default=[])
    ap.add_argument("--cross")
    ap.add_argument("--out", required=True)
    ap.add_argument("--copyright")
    ap.add_argument("--text", help="every entry as text (the Windows installer's licence page)")
    a = ap.parse_args()
    linked = []
    with open(a.linked, encoding="utf-8") as f:
        for line in f:
            kind, _, path = line.strip().partition(" ")
            if path:
                linked.append((kind, path))
    with open(a.bundle, encoding="utf-8") as f:
        bundle = json.load(f)
    bundled = npm_entries(bundle, a.frontend) + notice_entries(a.notice)
    entries = bundled + debian_entries(linked, a.cross)
    entries.sort(key=lambda e: e["name"].lower())
    with open(a.out + ".tmp", "w", encoding="utf-8") as f:
        json.dump(entries, f, ensure_ascii=False, separators=(",", ":"))
    os.replace(a.out + ".tmp", a.out)
    if a.copyright:
        with open(a.copyright + ".tmp", "w", encoding="utf-8") as f:
            f.write(copyright_text(sorted(bundled, key=lambda e: e["name"].lower()), DEB))
        os.replace(a.copyright + ".tmp", a.copyright)
    if a.text:
        with open(a.text + ".tmp", "w", encoding="utf-8", newline="\r\n") as f:
            f.write(copyright_text(entries, ALL))
        os.replace(a.text + ".tmp", a.text)


if __name__ == "__main__":
    main()
