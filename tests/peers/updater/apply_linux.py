"""Stand-in for the updater's entry on Linux.

    python3 apply_linux.py --request <request.json> (--validate-only | --schedule)

Appends one JSON line describing the call to "calls.jsonl" beside the
request, then acts as the scenario file named by UPDATER_STAND_IN_SCENARIO
says (all members optional):

    {"validate": {"exit": 0, "stderr": ""},
     "schedule": {"exit": 0, "stderr": "", "state": "waiting_for_application_exit",
                  "failure_code": null}}

Validation also refuses an archive whose SHA-256 is not the release's, with
"archive_changed" on standard error, as the real updater does. A "state" of
the schedule step is written to "result.json" beside the request.
"""

import hashlib
import json
import os
import sys


def main():
    args = sys.argv[1:]
    if len(args) != 3 or args[0] != "--request" or args[2] not in ("--validate-only", "--schedule"):
        sys.stderr.write("usage: apply_linux.py --request <file> (--validate-only | --schedule)\n")
        return 64
    request_path = args[1]
    step = "validate" if args[2] == "--validate-only" else "schedule"
    folder = os.path.dirname(request_path)
    with open(request_path, "rb") as f:
        request_text = f.read()
    request = json.loads(request_text)

    call = {
        "argv": sys.argv,
        "ignore_environment": bool(sys.flags.ignore_environment),
        "no_user_site": bool(sys.flags.no_user_site),
        "cwd": os.getcwd(),
        "request_keys": list(request.keys()),
    }
    with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(call) + "\n")

    scenario = {}
    scenario_path = os.environ.get("UPDATER_STAND_IN_SCENARIO")
    if scenario_path:
        with open(scenario_path, encoding="utf-8") as f:
            scenario = json.load(f)
    plan = scenario.get(step, {})

    if step == "validate":
        with open(request["archive"], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if digest != request["release"]["sha256"]:
            sys.stderr.write("refused: archive_changed\n")
            return 1

    if plan.get("stderr"):
        sys.stderr.write(plan["stderr"])
    state = plan.get("state", "waiting_for_application_exit" if step == "schedule" else None)
    if state:
        record = {"state": state}
        if plan.get("failure_code"):
            record["failure_code"] = plan["failure_code"]
        with open(os.path.join(folder, "result.json"), "w", encoding="utf-8") as f:
            json.dump(record, f)
    return int(plan.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
