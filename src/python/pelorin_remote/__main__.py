"""python -m pelorin_remote: the command-line tool, pelorin-remote."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
