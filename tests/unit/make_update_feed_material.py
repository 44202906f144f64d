#!/usr/bin/env python3
"""Makes what test_update_feed reads, with the openssl command line and scripts/release.py's
feed mode, fresh at every test run (a ctest fixture), so no private key is ever committed:

    python3 tests/unit/make_update_feed_material.py OUT_DIR

OUT_DIR/ then holds
  trusted.key.pem, trusted.pub.pem, trusted.pub.der   the key the tests trust
  stranger.key.pem                                     a key nobody trusts
  release.pub.der                                      packaging/release-signing.pub.pem as DER
  CorvaneSkyloom-1.3.0-setup.exe                       a stand-in installer
  <name>.json, <name>.json.sig                         feeds and their DER signatures by the
                                                       trusted key (see FEEDS below)
  good.json.stranger.sig                               good.json signed by the stranger
  good.json.raw                                        good.json's signature as raw r || s
"""
import json
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import release  # noqa: E402

BASE_URL = "https://updates.corvane.test"
INSTALLER = "CorvaneSkyloom-1.3.0-setup.exe"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL)


def make_key(out, name):
    key = os.path.join(out, f"{name}.key.pem")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    return key


def sign(key, path, signature=None):
    openssl("dgst", "-sha256", "-sign", key, "-out", signature or path + ".sig", path)


def raw_signature(der_path, raw_path):
    """r || s, 32 bytes each, as `openssl asn1parse` reads the DER signature."""
    listing = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", der_path],
                             check=True, capture_output=True, text=True).stdout
    integers = re.findall(r"INTEGER\s*:([0-9A-F]+)", listing)
    if len(integers) != 2:
        sys.exit(f"asn1parse found {len(integers)} integers in {der_path}")
    with open(raw_path, "wb") as f:
        for value in integers:
            f.write(int(value, 16).to_bytes(32, "big"))


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    trusted = make_key(out, "trusted")
    stranger = make_key(out, "stranger")
    openssl("pkey", "-in", trusted, "-pubout", "-out", os.path.join(out, "trusted.pub.pem"))
    openssl("pkey", "-in", trusted, "-pubout", "-outform", "DER",
            "-out", os.path.join(out, "trusted.pub.der"))
    openssl("pkey", "-pubin", "-in", os.path.join(ROOT, "packaging", "release-signing.pub.pem"),
            "-outform", "DER", "-out", os.path.join(out, "release.pub.der"))

    installer = os.path.join(out, INSTALLER)
    with open(installer, "wb") as f:
        f.write(bytes((i * 7 + 3) % 256 for i in range(3000)))

    good = release.feed_document(installer, "1.3.0", 42, BASE_URL, "Landing rates in \u00b1 fpm.",
                                 "1.1.0", "2026-12-18T03:05:56Z")
    document = json.loads(good)
    # What the publisher's tool would never write, signed all the same.
    feeds = {
        "good": good,
        "plain-http": json.dumps(dict(document, installer_url=document["installer_url"].replace(
            "https://", "http://"))).encode(),
        "other-host": json.dumps(dict(document, installer_url=document["installer_url"].replace(
            "updates.corvane.test", "updates.corvane.test.example.net"))).encode(),
        "user-info": json.dumps(dict(document, installer_url=document["installer_url"].replace(
            "https://", "https://updates.corvane.test@"))).encode(),
        "truncated": good[: len(good) // 2],
        "no-size": json.dumps({k: v for k, v in document.items() if k != "installer_size"}).encode(),
        "twice": good.replace(b'"version": "1.3.0",', b'"version": "1.3.0", "version": "9.0.0",'),
    }
    for name, data in feeds.items():
        path = os.path.join(out, f"{name}.json")
        with open(path, "wb") as f:
            f.write(data)
        sign(trusted, path)
    good_path = os.path.join(out, "good.json")
    sign(stranger, good_path, good_path + ".stranger.sig")
    raw_signature(good_path + ".sig", os.path.join(out, "good.json.raw"))


if __name__ == "__main__":
    main()
