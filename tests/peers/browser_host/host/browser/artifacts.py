"""Artifacts of the browser host stand-in: the files the host keeps for the
owner, read piece by piece and uploaded in appends, and the attachment list
of a mail.

Owner actions (through "extended"): "artifact.metadata", "artifact.chunk"
(with "next_offset"), "artifact.text", "artifact.begin", "artifact.append"
and "artifact.commit". Executor action: "attachments".

Control key "artifacts" (read anew at every request):
  chunk_size   bytes of one "artifact.chunk" piece (65536 by default)
  download     the file a download leaves in the host: {"name", and "text",
               "base64" or "size" (that many bytes of a repeating pattern)}
  text         what "artifact.text" extracts: {"text", "images_ocr"}
  mismatch     list of faults: "piece_sha" (pieces name another sha256),
               "short" (the pieces end one byte before the size),
               "digest" (metadata and pieces name another sha256 than the
               bytes'), "stall" (a piece names its own offset as the next),
               "append_offset" (appends answer one byte further),
               "text_size" ("artifact.text" names another size)
Control key "mailbox", member "attachments": {selection_ref: [{"name",
"attachment_ref"}]}, the attachments of a listed mail.
"""

import base64
import binascii
import hashlib
import secrets
import threading

MAX_SIZE = 20971520
MAX_PIECE = 32768


class Artifacts:
    def __init__(self, control, failure):
        self.control = control
        self.Failure = failure
        self.lock = threading.Lock()
        self.items = {}       # artifact ref -> {"name", "data"}
        self.transfers = {}   # transfer ref -> {"name", "size", "sha256", "data"}

    def settings(self):
        return self.control().get("artifacts", {})

    def faults(self):
        return set(self.settings().get("mismatch", []))

    def add(self, name, data, reference=None):
        reference = reference or secrets.token_hex(16)
        with self.lock:
            self.items[reference] = {"name": name, "data": bytes(data)}
        return reference

    def get(self, reference):
        with self.lock:
            found = self.items.get(reference) if isinstance(reference, str) else None
        if found is None:
            raise self.Failure("artifact_expired", 404)
        return found

    def record(self, reference):
        found = self.get(reference)
        return {"artifact_ref": reference, "name": found["name"], "size": len(found["data"]),
                "sha256": hashlib.sha256(found["data"]).hexdigest()}

    def download(self):
        """The artifact a confirmed download leaves in the host."""
        scripted = self.settings().get("download", {})
        name = scripted.get("name", "отчёт.txt")
        if "base64" in scripted:
            data = base64.b64decode(scripted["base64"])
        elif "size" in scripted:
            pattern = b"0123456789abcdef"
            size = int(scripted["size"])
            data = (pattern * (size // len(pattern) + 1))[:size]
        else:
            data = scripted.get("text", "Содержимое файла").encode("utf-8")
        return self.add(name, data)

    def served(self, found):
        data = found["data"]
        faults = self.faults()
        digest = hashlib.sha256(data).hexdigest()
        if "digest" in faults:
            digest = hashlib.sha256(data + b"!").hexdigest()
        content = data[:-1] if "short" in faults and data else data
        return content, len(data), digest

    # ---- owner actions -------------------------------------------------------

    def action(self, action, args):
        if action == "artifact.metadata":
            found = self.get(args.get("artifact_ref"))
            _, size, digest = self.served(found)
            return {"artifact_ref": args["artifact_ref"], "name": found["name"], "size": size, "sha256": digest}
        if action == "artifact.chunk":
            found = self.get(args.get("artifact_ref"))
            offset = args.get("offset")
            content, size, digest = self.served(found)
            if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0 or offset > len(content):
                raise self.Failure("invalid_request", 400)
            step = int(self.settings().get("chunk_size", 65536))
            piece = content[offset:offset + step]
            end = offset + len(piece)
            if "piece_sha" in self.faults():
                digest = hashlib.sha256(b"other").hexdigest()
            return {"offset": offset, "size": size, "sha256": digest,
                    "data": base64.b64encode(piece).decode("ascii"),
                    "next_offset": offset if "stall" in self.faults() else end if end < len(content) else None}
        if action == "artifact.text":
            reference = args.get("artifact_ref")
            with self.lock:
                found = self.items.get(reference) if isinstance(reference, str) else None
            scripted = self.settings().get("text", {})
            text = scripted.get("text", "Текст файла " + (found["name"] if found else str(reference)))
            data = text.encode("utf-8")
            text_ref = self.add("text.txt", data, "text-" + str(reference))
            size = len(data) + (1 if "text_size" in self.faults() else 0)
            return {"text_artifact_ref": text_ref, "text_size": size,
                    "text_sha256": hashlib.sha256(data).hexdigest(), "images_ocr": scripted.get("images_ocr", False) is True}
        if action == "artifact.begin":
            name, size, digest = args.get("name"), args.get("size"), args.get("sha256")
            if (not isinstance(name, str) or not name or not isinstance(size, int) or isinstance(size, bool)
                    or not 0 < size <= MAX_SIZE or not isinstance(digest, str) or len(digest) != 64):
                raise self.Failure("invalid_request", 400)
            reference = secrets.token_hex(16)
            with self.lock:
                self.transfers[reference] = {"name": name, "size": size, "sha256": digest, "data": bytearray()}
            return {"transfer_ref": reference}
        if action == "artifact.append":
            transfer = self.transfer(args.get("transfer_ref"))
            try:
                piece = base64.b64decode(args.get("data"), validate=True)
            except (TypeError, ValueError, binascii.Error):
                raise self.Failure("invalid_request", 400)
            with self.lock:
                if args.get("offset") != len(transfer["data"]) or not piece or len(piece) > MAX_PIECE \
                        or len(transfer["data"]) + len(piece) > transfer["size"]:
                    raise self.Failure("artifact_offset_mismatch")
                transfer["data"] += piece
                reached = len(transfer["data"])
            return {"offset": reached + (1 if "append_offset" in self.faults() else 0)}
        if action == "artifact.commit":
            reference = args.get("transfer_ref")
            transfer = self.transfer(reference)
            data = bytes(transfer["data"])
            if len(data) != transfer["size"] or hashlib.sha256(data).hexdigest() != transfer["sha256"]:
                raise self.Failure("artifact_incomplete")
            with self.lock:
                self.transfers.pop(reference, None)
            return self.record(self.add(transfer["name"], data))
        raise self.Failure("unknown_operation", 400)

    def transfer(self, reference):
        with self.lock:
            found = self.transfers.get(reference) if isinstance(reference, str) else None
        if found is None:
            raise self.Failure("artifact_expired", 404)
        return found

    # ---- executor action -----------------------------------------------------

    def attachments(self, mailbox, args):
        listed = mailbox.get("attachments", {}).get(args.get("ref"))
        if listed is None:
            raise self.Failure("selection_expired")
        return {"items": listed}
