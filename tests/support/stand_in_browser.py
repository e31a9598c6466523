#!/usr/bin/env python3
"""A stand-in web browser for the sign-in tests, registered as the desktop's
handler of http addresses. Given OUT_DIR and an address carrying
"desktop_port=P", it asks the loopback listener at P for /favicon.ico first
(as a browser asks for a tab's icon), then fetches the address and follows
its redirects. What it saw goes to OUT_DIR/visit.json, written whole."""

import json
import os
import sys
import urllib.parse
import urllib.request


def main() -> None:
    out_dir, url = sys.argv[1], sys.argv[2]
    # Straight to the loopback servers, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    port = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["desktop_port"][0]
    visit = {"opened": url}
    try:
        with opener.open(f"http://127.0.0.1:{port}/favicon.ico", timeout=120) as reply:
            visit["favicon_page"] = reply.read().decode("utf-8")
        with opener.open(url, timeout=120) as reply:
            visit["final_url"] = reply.geturl()
            visit["final_page"] = reply.read().decode("utf-8")
    except Exception as error:  # noqa: BLE001 - the test reads what went wrong
        visit["failure"] = repr(error)
    part = os.path.join(out_dir, "visit.json.part")
    with open(part, "w", encoding="utf-8") as f:
        json.dump(visit, f)
    os.replace(part, os.path.join(out_dir, "visit.json"))


if __name__ == "__main__":
    main()
