"""Stand-in of the document worker: reports what the launcher gave it, as one
JSON line, so the launcher's isolation can be checked."""

import json
import os
import sys

CLEARED = ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE", "NODE_OPTIONS",
           "NODE_PATH", "PLAYWRIGHT_NODEJS_PATH", "PWDEBUG", "DEBUG", "DEBUG_FILE")

print(json.dumps({
    "module": __file__,
    "argv": sys.argv,
    "path": sys.path,
    "executable": sys.executable,
    "isolated": sys.flags.isolated == 1,
    "utf8_mode": sys.flags.utf8_mode,
    "environment": {name: os.environ[name] for name in CLEARED if name in os.environ},
    "exit": int(os.environ.get("DOCUMENT_WORKER_EXIT", "0")),
}))
sys.exit(int(os.environ.get("DOCUMENT_WORKER_EXIT", "0")))
