"""A script with the blocking API: no asyncio, and Ctrl-C stops it at once.

It starts a script, then polls the system until interrupted. Ctrl-C raises
KeyboardInterrupt in the call that waits, which is abandoned (queued, it is
never sent; sent, its late answer is dropped); leaving the `with` block then
closes the connection.

    PELORIN_URL=ws://127.0.0.1:8080 PELORIN_TOKEN=... python3 examples/blocking_script.py
"""

from __future__ import annotations

import os
import sys
import time

import pelorin_remote
from pelorin_remote import sync


def main() -> int:
    url, token = os.environ["PELORIN_URL"], os.environ["PELORIN_TOKEN"]
    try:
        # close_timeout bounds the wait for the gateway's close frame on the
        # way out, so that Ctrl-C ends the script within a second even when
        # the gateway has stopped answering.
        with sync.connect(url, token, open_timeout=5, close_timeout=1) as system:
            print(f"scripts/lights is {system.start_script('scripts/lights', timeout=10).status}", flush=True)
            while True:
                info = system.query_system_info(timeout=10)
                print(f"{info.name}: up, version {info.version}", flush=True)
                time.sleep(1)
    except KeyboardInterrupt:
        print("interrupted: connection closed", flush=True)
        return 130
    except pelorin_remote.PelorinError as error:
        print(f"failed: {type(error).__name__}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
