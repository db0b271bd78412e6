"""Entry point: python -m pelorin_remote.testing [options] (see --help)."""

from __future__ import annotations

import sys

from ._requirements import missing_requirements, requirements_error


def main() -> None:
    missing = missing_requirements()
    if missing:  # said before the imports below fail with less to say
        sys.exit(f"python -m pelorin_remote.testing: {requirements_error(missing)}")
    from ._command import main as run_gateway

    run_gateway()


if __name__ == "__main__":
    main()
