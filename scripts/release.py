#!/usr/bin/env python3
"""Builds what users download, into build/release/ (or --out DIR):

  CorvaneSkyloom-{VERSION}-setup.exe      the per-user installer (packaging/skyloom.nsi)
  CorvaneSkyloom-{VERSION}-portable.zip   the program and a short read-me
  CorvaneSkyloom-{VERSION}-SHA256SUMS.txt their SHA-256 sums, in sha256sum's format

Reproducible: every time comes from SOURCE_DATE_EPOCH, else the last commit's time, so two runs on
the same commit give identical bytes. The executable's PE time stamp is set to that time too.

    python3 scripts/release.py [--out DIR] [--no-build]

The output folder must be new, empty, or one that an earlier run made (it holds the file
.corvane-skyloom-release): anything else is refused, never emptied.

The update feed (docs/updates.md) for an installer, and with a private key its signature:

    python3 scripts/release.py feed --installer build/release/CorvaneSkyloom-1.3.0-setup.exe \
        --version 1.3.0 --sequence 42 --base-url https://api.corvane.com \
        --notes "What changed" --minimum-safe-version 1.1.0 \
        [--published 2026-12-18T03:05:56Z] [--sign-key KEY.pem] [--out DIR]

writes DIR/stable.json and, with --sign-key, DIR/stable.json.sig (the DER signature that
`openssl dgst -sha256 -sign` makes), checked against the key's public half before it is kept.
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from pe_file import PeFile  # noqa: E402

PRESET = "windows-release"
BUILD = os.path.join(ROOT, "build", PRESET)
EXE = os.path.join(BUILD, "src", "CorvaneSkyloom.exe")
ICON = os.path.join(BUILD, "src", "skyloom.ico")
NSIS_SCRIPT = os.path.join(ROOT, "packaging", "skyloom.nsi")
READ_ME = os.path.join(ROOT, "packaging", "README-portable.txt")


def version():
    with open(os.path.join(ROOT, "VERSION"), encoding="ascii") as f:
        return f.readline().strip()


def source_date_epoch():
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given:
        return int(given)
    out = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], check=True,
                         capture_output=True, text=True).stdout.strip()
    return int(out)


def build(jobs):
    subprocess.run(["cmake", "--preset", PRESET], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", PRESET, "-j", str(jobs)], cwd=ROOT, check=True)


def stamped_exe(stage, epoch, exe=EXE):
    """The executable `exe` with the PE time stamp `epoch`, written into `stage`."""
    pe = PeFile.read(exe)
    pe.set_time_stamp(epoch)
    path = os.path.join(stage, "CorvaneSkyloom.exe")
    pe.write(path)
    return path


def read_me_text(ver):
    with open(READ_ME, encoding="utf-8") as f:
        text = f.read().replace("@VERSION@", ver)
    # Notepad on older Windows shows a file with bare line feeds as one line.
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def write_zip(path, ver, exe, epoch):
    # Fixed order, times, permissions and creator system: the bytes depend on the inputs only.
    when = datetime.datetime.fromtimestamp(max(epoch, 315532800), datetime.timezone.utc)
    date_time = (when.year, when.month, when.day, when.hour, when.minute, when.second)
    folder = f"CorvaneSkyloom-{ver}"
    with open(exe, "rb") as f:
        exe_bytes = f.read()
    entries = [(f"{folder}/CorvaneSkyloom.exe", exe_bytes),
               (f"{folder}/README.txt", read_me_text(ver))]
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0
            info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
            archive.writestr(info, data, compresslevel=9)


def write_installer(path, ver, exe, epoch, icon=ICON):
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    subprocess.run(["makensis", "-V2", "-NOCD", f"-DVERSION={ver}", f"-DEXE={exe}",
                    f"-DICON={icon}", f"-DOUTFILE={path}", NSIS_SCRIPT],
                   cwd=ROOT, check=True, env=env)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# Marks a folder as one this script made, so that a later run may empty it.
OWN_MARK = ".corvane-skyloom-release"
OWN_FILES = re.compile(r"stage|CorvaneSkyloom-[0-9][0-9A-Za-z.+-]*-(setup\.exe|portable\.zip|"
                       r"SHA256SUMS\.txt)")


class RefusedOutput(Exception):
    pass


def prepare_output(out):
    """Empties `out` for a new run, or makes it. A folder that holds anything is emptied only when
    an earlier run made it: a mistyped --out must never take a user's files with it. Links are
    removed as links, never followed."""
    if os.path.islink(out):
        raise RefusedOutput(f"{out} is a link; give the folder itself")
    if os.path.lexists(out) and not os.path.isdir(out):
        raise RefusedOutput(f"{out} is not a folder")
    if os.path.isdir(out):
        entries = os.listdir(out)
        # A folder from before the mark holds this script's files and nothing else.
        own = OWN_MARK in entries or all(OWN_FILES.fullmatch(name) for name in entries)
        if entries and not own:
            raise RefusedOutput(f"{out} is not empty and was not made by this script; "
                                "give an empty or new folder")
        for name in entries:
            path = os.path.join(out, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, OWN_MARK), "w", encoding="ascii", newline="\n") as f:
        f.write("Made by scripts/release.py, which empties this folder at its next run.\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--no-build", action="store_true", help="use the existing build")
    parser.add_argument("-j", "--jobs", type=int, default=2)
    args = parser.parse_args()

    ver = version()
    epoch = source_date_epoch()
    if not args.no_build:
        build(args.jobs)
    out = os.path.abspath(args.out)
    try:
        prepare_output(out)
    except RefusedOutput as error:
        sys.exit(f"release: {error}")
    stage = os.path.join(out, "stage")
    os.makedirs(stage)

    exe = stamped_exe(stage, epoch)
    setup = os.path.join(out, f"CorvaneSkyloom-{ver}-setup.exe")
    portable = os.path.join(out, f"CorvaneSkyloom-{ver}-portable.zip")
    write_installer(setup, ver, exe, epoch)
    write_zip(portable, ver, exe, epoch)
    sums = os.path.join(out, f"CorvaneSkyloom-{ver}-SHA256SUMS.txt")
    with open(sums, "w", encoding="ascii", newline="\n") as f:
        for path in (setup, portable):
            f.write(f"{sha256(path)}  {os.path.basename(path)}\n")

    for path in (exe, setup, portable):
        print(f"{os.path.getsize(path):>10,} bytes  {os.path.relpath(path, ROOT)}")
    print(f"SHA-256 sums in {os.path.relpath(sums, ROOT)}")


# The update feed. Its bounds are the program's (src/core/corvane_skyloom/update_feed.h): a feed
# the program would refuse is never written.
FEED_NAME = "stable.json"
FEED_PATH = "/sky-loom/updates/"
VERSION_TEXT = re.compile(r"(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})")
UTC_TIME = "%Y-%m-%dT%H:%M:%SZ"
MAX_FEED_BYTES = 16 * 1024
MAX_SEQUENCE = (1 << 53) - 1
MAX_INSTALLER_BYTES = 64 * 1024 * 1024
MAX_NOTES_BYTES = 4000


class RefusedFeed(Exception):
    pass


def version_triplet(text, what):
    match = VERSION_TEXT.fullmatch(text)
    if not match:
        raise RefusedFeed(f"{what} {text!r} is not MAJOR.MINOR.PATCH")
    return tuple(int(part) for part in match.groups())


def feed_document(installer, ver, sequence, base_url, notes, minimum_safe, published):
    """The feed's exact bytes: JSON, two-space indentation, ASCII only, the format's key order."""
    version_triplet(ver, "version")
    if version_triplet(minimum_safe, "minimum safe version") > version_triplet(ver, "version"):
        raise RefusedFeed(f"minimum safe version {minimum_safe} is newer than {ver}")
    if not 0 <= sequence <= MAX_SEQUENCE:
        raise RefusedFeed(f"sequence {sequence} is not from 0 to {MAX_SEQUENCE}")
    base_url = base_url.rstrip("/")
    if not re.fullmatch(r"https://[A-Za-z0-9.:\[\]-]+", base_url):
        raise RefusedFeed(f"base address {base_url!r} is not https://host[:port]")
    size = os.path.getsize(installer)
    if not 0 < size <= MAX_INSTALLER_BYTES:
        raise RefusedFeed(f"installer size {size} is not from 1 to {MAX_INSTALLER_BYTES}")
    if len(notes.encode("utf-8")) > MAX_NOTES_BYTES:
        raise RefusedFeed(f"notes are longer than {MAX_NOTES_BYTES} bytes")
    datetime.datetime.strptime(published, UTC_TIME)  # ValueError for anything else
    document = {
        "version": ver,
        "sequence": sequence,
        "published": published,
        "installer_url": base_url + FEED_PATH + os.path.basename(installer),
        "installer_size": size,
        "installer_sha256": sha256(installer),
        "notes": notes,
        "minimum_safe_version": minimum_safe,
    }
    data = (json.dumps(document, indent=2, ensure_ascii=True) + "\n").encode("ascii")
    if len(data) > MAX_FEED_BYTES:
        raise RefusedFeed(f"the feed would be {len(data)} bytes, more than {MAX_FEED_BYTES}")
    return data


def sign_feed(feed_path, key_path, signature_path):
    """Signs with the openssl command line, then checks the signature with the key's public
    half, so that a wrong key or a broken file is caught here and not by every user's program."""
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_path, "-out", signature_path,
                    feed_path], check=True)
    with tempfile.TemporaryDirectory() as work:
        public = os.path.join(work, "public.pem")
        subprocess.run(["openssl", "pkey", "-in", key_path, "-pubout", "-out", public], check=True)
        subprocess.run(["openssl", "dgst", "-sha256", "-verify", public, "-signature",
                        signature_path, feed_path], check=True, stdout=subprocess.DEVNULL)


def feed_main(argv):
    parser = argparse.ArgumentParser(prog="release.py feed",
                                     description="Writes the signed update feed.")
    parser.add_argument("--installer", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--sequence", required=True, type=int)
    parser.add_argument("--base-url", required=True, help="the API base, https://host[:port]")
    parser.add_argument("--notes", required=True, help="a short text of what changed")
    parser.add_argument("--minimum-safe-version", required=True)
    parser.add_argument("--published", help="UTC, 2026-12-18T03:05:56Z; default: "
                        "SOURCE_DATE_EPOCH, else now")
    parser.add_argument("--sign-key", help="the private key's PEM file")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "release", "feed"))
    args = parser.parse_args(argv)

    published = args.published
    if published is None:
        given = os.environ.get("SOURCE_DATE_EPOCH")
        when = (datetime.datetime.fromtimestamp(int(given), datetime.timezone.utc) if given
                else datetime.datetime.now(datetime.timezone.utc))
        published = when.strftime(UTC_TIME)
    try:
        data = feed_document(args.installer, args.version, args.sequence, args.base_url,
                             args.notes, args.minimum_safe_version, published)
    except (RefusedFeed, ValueError, OSError) as error:
        sys.exit(f"release feed: {error}")
    os.makedirs(args.out, exist_ok=True)
    feed_path = os.path.join(args.out, FEED_NAME)
    signature_path = feed_path + ".sig"
    # A signature left from an earlier feed would be published beside the new one.
    if os.path.lexists(signature_path):
        os.remove(signature_path)
    with open(feed_path, "wb") as f:
        f.write(data)
    print(f"{len(data):>10,} bytes  {feed_path}")
    if args.sign_key:
        sign_feed(feed_path, args.sign_key, signature_path)
        print(f"{os.path.getsize(signature_path):>10,} bytes  {signature_path}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["feed"]:
        feed_main(sys.argv[2:])
    else:
        main()
