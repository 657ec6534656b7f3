"""Managed proposals of the browser host stand-in: the "prepare", "execute"
and "result" steps of "<resource>.extended", and the owner's preview of a
proposal as the site shows it.

A download that ends "completed" leaves an artifact (artifacts.py) and
answers its "artifact_ref"; an upload needs the artifact it names. Every
execution and result carries "receipt_verified".

Control key "managed" (read anew at every request):
  receipt_verified  whether a completed action's result is confirmed by the
                    site (true by default)
  result_state      the state "result" reports in place of the proposal's
"""

import hashlib
import json

DOWNLOADS = ("files.download", "mail.attachment.download")


def digest_of(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class ManagedSteps:
    def __init__(self, connections):
        self.connections = connections

    def settings(self):
        return self.connections.control().get("managed", {})

    def step(self, connection, step, args):
        if step == "prepare":
            return self.prepare(connection, args)
        proposal = self.connections.proposal(connection, args.get("request_id"))
        if step == "execute":
            return self.execute(proposal)
        with self.connections.lock:
            reply = {"state": self.settings().get("result_state", proposal["state"]),
                     "receipt_verified": proposal.get("receipt_verified", False) is True}
            if "artifact_ref" in proposal:
                reply["artifact_ref"] = proposal["artifact_ref"]
            return reply

    def prepare(self, connection, args):
        request_id, operation, payload = args.get("request_id"), args.get("operation"), args.get("payload")
        if not isinstance(request_id, str) or not request_id or not isinstance(operation, str) \
                or not isinstance(payload, dict):
            raise self.connections.Failure("invalid_request", 400)
        if operation == "files.upload":
            self.connections.artifacts.get(payload.get("artifact_ref"))
        inner = {"operation": operation, "payload": payload}
        with self.connections.lock:
            existing = self.connections.proposals.get(request_id)
            if existing is not None:
                if existing["connection"] != connection["id"] or existing["payload"] != inner:
                    raise self.connections.Failure("request_id_reused")
                return {"state": existing["state"], "stage": existing["stage"], "digest": existing["digest"]}
            proposal = {"connection": connection["id"], "payload": inner, "state": "prepared", "stage": "manage",
                        "digest": digest_of(inner), "managed": True}
            self.connections.proposals[request_id] = proposal
            return {"state": "prepared", "stage": "manage", "digest": proposal["digest"]}

    def execute(self, proposal):
        state = self.connections.control().get("execute_state", "completed")
        operation = proposal["payload"]["operation"]
        reference = self.connections.artifacts.download() if state == "completed" and operation in DOWNLOADS else None
        with self.connections.lock:
            proposal["state"] = state
            proposal["receipt_verified"] = state == "completed" and self.settings().get("receipt_verified", True) is True
            reply = {"state": state, "stage": "manage", "receipt_verified": proposal["receipt_verified"]}
            if reference:
                proposal["artifact_ref"] = reference
                reply["artifact_ref"] = reference
            return reply

    # ---- previews (called with the connections lock held) ----------------------

    def preview(self, connection, proposal):
        reply = {"state": proposal["state"], "digest": proposal["digest"], "payload": proposal["payload"]}
        account = self.connections.control().get("account", "owner@example.test")
        payload = proposal["payload"]
        if proposal.get("managed"):
            operation, inner = payload["operation"], payload["payload"]
            reply.update({"operation": operation, "payload": inner, "account": account,
                          "objects": [self.title(operation, ref) for ref in self.references(inner)]})
            destination = inner.get("destination_ref")
            if destination is not None:
                reply["destination"] = next((f["label"] for f in self.connections.mailbox().get("folders", [])
                                             if f["folder_ref"] == destination), str(destination))
            if operation == "files.upload":
                with self.connections.artifacts.lock:
                    found = self.connections.artifacts.items.get(inner.get("artifact_ref"))
                if found is not None:
                    reply["artifact"] = {"name": found["name"], "size": len(found["data"])}
        elif isinstance(payload, dict) and isinstance(payload.get("recurrence"), dict):
            reply.update({key: value for key, value in payload.items() if key not in reply})
            reply.update({"calendar": account, "stage": "save" if proposal["state"] == "approved" else proposal.get("stage")})
        elif isinstance(payload, dict) and isinstance(payload.get("attachments"), list):
            files = []
            for reference in payload["attachments"]:
                with self.connections.artifacts.lock:
                    found = self.connections.artifacts.items.get(reference)
                if found is not None:
                    files.append({"name": found["name"], "size": len(found["data"]),
                                  "sha256": hashlib.sha256(found["data"]).hexdigest()})
            reply.update({"from": account, "to": payload.get("to"), "subject": payload.get("subject"),
                          "text": payload.get("text"), "attachment_files": files,
                          "stage": "send" if proposal["state"] == "approved" else proposal.get("stage")})
        return reply

    @staticmethod
    def references(payload):
        if isinstance(payload.get("refs"), list):
            return payload["refs"]
        return [payload["ref"]] if "ref" in payload else []

    def title(self, operation, reference):
        mailbox = self.connections.mailbox()
        if operation == "mail.attachment.download":
            for listed in mailbox.get("attachments", {}).values():
                for attachment in listed:
                    if attachment.get("attachment_ref") == reference:
                        return attachment.get("name", str(reference))
        for folder in mailbox.get("folders", []):
            for page in self.connections.pages_of(folder):
                for item in page:
                    if item.get("selection_ref") == reference:
                        return item.get("subject", item.get("display_text", str(reference)))
        return str(reference)
