"""`python -m tovrin` runs the command line."""

import sys

from tovrin.cli import main

sys.exit(main())
