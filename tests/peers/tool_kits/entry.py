"""Stand-in of a tool kit's entry (browser or document tools): a minimal
MCP server over stdio, one JSON-RPC message per line.

On start it writes its arguments to "started.json" in the folder named
after "--root"; it offers one tool, "read_page", which answers a fixed text.
"""

import json
import os
import sys


def root():
    arguments = sys.argv[1:]
    if "--root" in arguments:
        index = arguments.index("--root")
        if index + 1 < len(arguments):
            return arguments[index + 1]
    return None


def answer(message_id, result=None, error=None):
    reply = {"jsonrpc": "2.0", "id": message_id}
    if error is not None:
        reply["error"] = error
    else:
        reply["result"] = result
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()


def main():
    folder = root()
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "started.json.part"), "w", encoding="utf-8") as sink:
            json.dump({"argv": sys.argv, "isolated": sys.flags.isolated == 1}, sink)
        os.replace(os.path.join(folder, "started.json.part"), os.path.join(folder, "started.json"))
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method = message.get("method")
        if "id" not in message:
            continue
        if method == "initialize":
            version = message.get("params", {}).get("protocolVersion", "2025-06-18")
            answer(message["id"], {"protocolVersion": version, "capabilities": {"tools": {}},
                                   "serverInfo": {"name": "tool-kit-stand-in", "version": "1"}})
        elif method == "tools/list":
            answer(message["id"], {"tools": [{
                "name": "read_page",
                "description": "Reads the open page of the separate browser.",
                "inputSchema": {"type": "object", "properties": {}},
            }]})
        elif method == "tools/call":
            answer(message["id"], {"content": [{"type": "text", "text": "stand-in page text"}]})
        else:
            answer(message["id"], error={"code": -32601, "message": "method not found"})


if __name__ == "__main__":
    main()
