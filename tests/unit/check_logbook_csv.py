#!/usr/bin/env python3
"""Opens the logbook's CSV export with Python's csv module, as a spreadsheet would read it.

  check_logbook_csv.py <test_logbook executable> <csv file to write>

Runs the export test with SKYLOOM_LOGBOOK_CSV pointing at the file, then reads it back: one header
row, one row per landing, every field as the program meant it (commas, quotes, line breaks and
accents intact, a formula made text).
"""
import csv
import os
import subprocess
import sys


def main():
    binary, out = sys.argv[1], sys.argv[2]
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, SKYLOOM_LOGBOOK_CSV=out)
    subprocess.run([binary, "--gtest_filter=LogbookText.ExportForPython"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    with open(out, "rb") as raw:
        data = raw.read()
    assert data.startswith(b"\xef\xbb\xbf"), "no byte-order mark"
    assert b"\r\n" in data and data.endswith(b"\r\n"), "lines must end with CRLF"
    with open(out, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f, strict=True))
    header = rows[0]
    assert header[:7] == ["Date (UTC)", "Aircraft", "Arrival", "Landing rate (fpm)", "Rate",
                          "Peak G", "Bounces"], header
    assert len(header) == 16, header
    body = [dict(zip(header, row)) for row in rows[1:]]
    assert all(len(row) == len(header) for row in rows), [len(r) for r in rows]
    assert [r["Aircraft"] for r in body] == [
        'Airbus A320neo, "Sharklets"',
        "Line one\r\nline two",
        "'=HYPERLINK(\"http://x\")",
        "Caf\u00e9 Cr\u00e8me \u2708",
        "Go-around",
    ], [r["Aircraft"] for r in body]
    first = body[0]
    assert first["Date (UTC)"] == "2026-12-11 15:40", first
    assert first["Arrival"] == "EGLL", first
    assert first["Rate"] == "measured" and int(first["Landing rate (fpm)"]) < 0, first
    assert float(first["Peak G"]) == 1.3 and first["Bounces"] == "1", first
    assert first["Crosswind (kt)"] == "3" and first["Crosswind from"] == "left", first
    assert body[1]["Rate"] == "verified" and body[1]["Landing rate (fpm)"] == "-112", body[1]
    go_around = body[4]
    assert go_around["Peak G"] == "" and go_around["Bounces"] == "" and go_around["Rate"] == "", go_around
    print(f"{len(body)} landings read back from {out}")


if __name__ == "__main__":
    main()
