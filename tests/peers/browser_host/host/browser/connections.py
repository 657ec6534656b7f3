"""The connections interface of the browser host stand-in.

Owner client: GET /api/connections/capabilities, POST /api/connections/action.
Executor client: POST /executor/connection. Test route (owner client):
POST /api/test/restart gives both clients new tokens and forgets every
binding and lease, as a restarted host would.

Every request is logged as {"event": "connections", "route", "operation",
"args"} ("operation" of mail, resource and extended is "mail.<op>",
"resource.<op>", "extended.<action>"; of the executor its operation name).

What the sites show of accounts and proposals: accounts.py; the reads of
the executor: reads.py (each with its own control keys).

Control keys (read anew at every request):
  capabilities   members laid over the capabilities reply
  fail           list of rules {"operation", "code", "status" (409),
                 "times" (every time when absent), "rotate" (new tokens
                 after the failing reply)}; a failing *.execute leaves the
                 proposal "executing"
  delay          {operation: seconds} before the operation is handled
  hold           [operation]: the operation waits while it is listed
  execute_state  state an execution ends in ("completed" by default)
  drafts_dropped true: the site has let go of every mail or calendar draft
                 it prepared and nobody approved (proposal_not_found, 404)
  account        the address "inspect" reports ("owner@example.test")
  mailbox        the site the advanced actions read: {"folders": [{"label",
                 "folder_ref", "object_sha256", "pages": [[object, ...], ...],
                 "verified" (the end seen, true by default), "total" (what
                 the site shows, absent when it shows none), "counted" (false:
                 the replies carry no "processed")}],
                 "inventory_verified" (true by default), "vanish": [folder
                 object_sha256] left out of every "folders" reply after the
                 first, "messages": {selection_ref: [{"from", "subject",
                 "text"}]}}; in place of "pages" a folder may carry "generated":
                 {"count", "page_size", "prefix"}: objects prefix + i with the
                 subject "Письмо i" and the object_sha256 of "gen|" + prefix + i;
                 objects are {"selection_ref", "subject" or
                 "display_text", "sender", "object_sha256", "event"}
The artifact actions and the attachment list: artifacts.py; the managed
prepare, execute and result steps and the previews: managed_steps.py.
"""

import hashlib
import json
import re
import secrets
import threading
import time

from host.browser.artifacts import Artifacts
from host.browser.managed_steps import ManagedSteps
from host.browser.accounts import Accounts
from host.browser.reads import Reads
from host.browser import agent_steps

HEX64 = re.compile(r"^[a-f0-9]{64}$")


def digest_of(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class Failure(Exception):
    def __init__(self, code, status=409, rotate=False):
        super().__init__(code)
        self.code = code
        self.status = status
        self.rotate = rotate


class Connections:
    def __init__(self, control, log):
        self.control = control
        self.log = log
        self.lock = threading.Lock()
        self.bindings = {}      # binding -> scope hash
        self.connections = {}   # id -> connection (with its "scope")
        self.leases = {}        # connection id -> {"token", "task"}
        self.proposals = {}     # request id -> proposal
        self.attempts = {}      # attempt -> connection id
        self.used = {}          # rule text -> times failed
        self.opened = {}        # connection id -> folder index of the advanced list
        self.inventories = {}   # connection id -> "folders" replies given
        self.generated = {}     # (count, page size, prefix) -> pages
        self.Failure = Failure
        self.artifacts = Artifacts(control, Failure)
        self.managed = ManagedSteps(self)
        self.accounts = Accounts(control, Failure)
        self.reads = Reads(control)

    # ---- scripting -----------------------------------------------------------

    def script(self, operation):
        settings = self.control()
        delay = settings.get("delay", {}).get(operation)
        if delay:
            time.sleep(float(delay))
        while operation in self.control().get("hold", []):
            time.sleep(0.02)
        for rule in settings.get("fail", []):
            if rule.get("operation") != operation:
                continue
            key = json.dumps(rule, sort_keys=True)
            with self.lock:
                times = rule.get("times")
                if times is not None and self.used.get(key, 0) >= int(times):
                    continue
                self.used[key] = self.used.get(key, 0) + 1
            raise Failure(rule.get("code", "scripted"), int(rule.get("status", 409)), bool(rule.get("rotate")))

    def forget_sessions(self):
        with self.lock:
            self.bindings.clear()
            self.leases.clear()

    # ---- owner interface -----------------------------------------------------

    def capabilities(self):
        self.log("connections", route="capabilities", operation="capabilities", args={})
        self.script("capabilities")
        reply = {"protocol": 1, "mail_protocol": 1, "mail_body_protocol": 1, "mail_search_protocol": 1,
                 "resource_read_protocol": 1, "calendar_write_protocol": 1, "file_body_protocol": 1,
                 "service_extended_protocol": 1, "calendar_details_protocol": 2}
        reply.update(self.control().get("capabilities", {}))
        return reply

    def action(self, body):
        operation, args = body.get("operation"), body.get("args")
        if not isinstance(operation, str) or not isinstance(args, dict):
            raise Failure("invalid_request", 400)
        logged = operation
        if operation in ("mail", "resource"):
            logged = operation + "." + str(args.get("operation"))
        elif operation == "extended":
            logged = "extended." + str(args.get("action"))
        self.log("connections", route="action", operation=logged, args=args)
        self.script(logged)
        if operation == "bind":
            scope = args.get("scope")
            if not isinstance(scope, str) or not HEX64.match(scope) or set(args) != {"scope"}:
                raise Failure("invalid_scope", 400)
            binding = secrets.token_hex(16)
            with self.lock:
                self.bindings[binding] = scope
            return {"binding": binding}
        with self.lock:
            scope = self.bindings.get(args.get("binding"))
        if scope is None:
            raise Failure("connection_owner_scope_changed")
        if operation == "unbind":
            with self.lock:
                self.bindings.pop(args.get("binding"), None)
            return {"unbound": True}
        if operation == "list":
            with self.lock:
                return {"connections": [self.public(c) for c in self.connections.values() if c["scope"] == scope]}
        if operation == "create":
            access = args.get("access")
            if not isinstance(args.get("label"), str) or not isinstance(access, list):
                raise Failure("invalid_request", 400)
            connection = {"id": secrets.token_hex(16), "label": args["label"], "provider": args.get("provider"),
                          "phase": "created", "access": access, "revision": 1, "scope": scope}
            with self.lock:
                self.connections[connection["id"]] = connection
            return {"id": connection["id"], "access": access}
        connection = self.owned(scope, args.get("connection_id"))
        if operation == "login_start":
            attempt = secrets.token_hex(8)
            with self.lock:
                self.attempts[attempt] = connection["id"]
            return {"attempt": attempt}
        if operation == "login_finish":
            with self.lock:
                if self.attempts.pop(args.get("attempt"), None) != connection["id"] or args.get("confirmed") is not True:
                    raise Failure("login_not_confirmed")
                connection["phase"] = "session_saved"
                connection["revision"] += 1
            return {"phase": "session_saved"}
        if operation == "set_access":
            if not isinstance(args.get("access"), list):
                raise Failure("invalid_request", 400)
            with self.lock:
                connection["access"] = args["access"]
                connection["revision"] += 1
            return {"access": args["access"]}
        if operation == "revoke":
            with self.lock:
                connection["phase"] = "revoked"
                connection["revision"] += 1
                self.leases.pop(connection["id"], None)
            return {"phase": "revoked"}
        if operation == "issue_lease":
            task = args.get("task_binding")
            if connection["phase"] != "session_saved":
                raise Failure("connection_not_ready")
            if not isinstance(task, str) or not task:
                raise Failure("invalid_request", 400)
            token = secrets.token_hex(16)
            with self.lock:
                self.leases[connection["id"]] = {"token": token, "task": task}
            return {"lease": token}
        if operation == "stop":
            with self.lock:
                self.leases.pop(connection["id"], None)
            return {"stopped": True}
        if operation in ("mail", "resource"):
            return self.owner_step(connection, args.get("operation"), args.get("args") or {})
        if operation == "extended":
            return self.owner_step(connection, args.get("action"), args.get("args") or {})
        raise Failure("unknown_operation", 400)

    def public(self, connection):
        return {key: value for key, value in connection.items() if key != "scope"}

    def owned(self, scope, connection_id):
        with self.lock:
            connection = self.connections.get(connection_id)
        if connection is None or connection["scope"] != scope:
            raise Failure("connection_not_found", 404)
        return connection

    def proposal(self, connection, request_id):
        dropped = self.control().get("drafts_dropped") is True
        with self.lock:
            found = self.proposals.get(request_id)
            # A site that let its prepared drafts go holds them no more.
            if dropped and found is not None and found["state"] == "prepared" and found["stage"] == "site_draft":
                del self.proposals[request_id]
                found = None
        if found is None or found["connection"] != connection["id"]:
            raise Failure("proposal_not_found", 404)
        return found

    def owner_step(self, connection, step, args):
        if step == "inspect":
            return self.accounts.inspect(connection)
        if step == "bind":
            return self.accounts.bind(connection, args)
        if isinstance(step, str) and step.startswith("artifact."):
            return self.artifacts.action(step, args)
        proposal = self.proposal(connection, args.get("request_id"))
        with self.lock:
            if step == "preview":
                reply = self.managed.preview(connection, proposal)
                scripted = self.control().get("preview_members", {})
                for key, value in self.accounts.preview(connection, proposal).items():
                    if key not in reply or key in scripted:
                        reply[key] = value
                return reply
            if step == "approve":
                if args.get("digest") != proposal["digest"]:
                    raise Failure("digest_mismatch")
                if proposal["state"] != "prepared":
                    raise Failure("proposal_not_prepared")
                proposal["state"] = "approved"
                return {"state": "approved", "digest": proposal["digest"]}
            if step == "reconcile":
                return {"state": proposal["state"], "reconciled": True}
            if step == "review":
                if args.get("digest") != proposal["digest"]:
                    raise Failure("digest_mismatch")
                proposal["state"] = "reviewed"
                return {"state": "reviewed"}
            if step == "cancel":
                if proposal["state"] not in ("prepared", "approved"):
                    raise Failure("proposal_not_cancellable")
                proposal["state"] = "expired"
                return {"state": "expired"}
        raise Failure("unknown_operation", 400)

    # ---- executor interface --------------------------------------------------

    def execute(self, body):
        operation, connection_id, args = body.get("operation"), body.get("connection_id"), body.get("args")
        if not isinstance(operation, str) or not isinstance(args, dict):
            raise Failure("invalid_request", 400)
        logged = operation
        if operation.endswith(".extended"):
            logged = operation + "." + str(args.get("action"))
        self.log("connections", route="executor", operation=logged, args=args, connection_id=connection_id)
        with self.lock:
            lease = self.leases.get(connection_id)
        if lease is None or lease["token"] != body.get("lease"):
            raise Failure("lease_invalid", 403)
        connection = self.connections[connection_id]
        resource, _, step = operation.partition(".")
        if step == "extended":
            step = args.get("action")
            args = args.get("args") or {}
        if step in ("execute",):
            proposal = self.proposal(connection, args.get("request_id"))
            with self.lock:
                if proposal["state"] != "approved":
                    raise Failure("proposal_not_approved")
                proposal["state"] = "executing"
        self.script(logged)
        answered = agent_steps.answer(self.control(), operation, step, args)
        if answered is not None:
            return answered
        if operation == "open":
            return {"opened": args.get("resource")}
        if operation.endswith(".extended") and step in ("prepare", "execute", "result"):
            return self.managed.step(connection, step, args)
        read = self.reads.execute(connection, operation, args)
        if read is not None:
            return read
        if step in ("draft", "prepare"):
            request_id = args.get("request_id")
            payload = args.get("payload") if step == "draft" else {"operation": args.get("operation"),
                                                                  "payload": args.get("payload")}
            if not isinstance(request_id, str) or not request_id:
                raise Failure("invalid_request", 400)
            with self.lock:
                existing = self.proposals.get(request_id)
                if existing is not None:
                    if existing["connection"] != connection_id or existing["payload"] != payload:
                        raise Failure("request_id_reused")
                    return {"state": existing["state"], "stage": existing["stage"], "digest": existing["digest"]}
                proposal = {"connection": connection_id, "payload": payload, "state": "prepared",
                            "stage": "site_draft", "digest": digest_of(payload)}
                self.proposals[request_id] = proposal
                return {"state": "prepared", "stage": "site_draft", "digest": proposal["digest"]}
        if step == "execute":
            state = self.control().get("execute_state", "completed")
            reply = self.accounts.execution(proposal, state)
            with self.lock:
                proposal["state"] = reply["state"]
                proposal["stage"] = reply["stage"]
                return reply
        if step == "result":
            proposal = self.proposal(connection, args.get("request_id"))
            with self.lock:
                return {"state": proposal["state"]}
        if operation.endswith(".extended"):
            return self.advanced(connection_id, step, args)
        raise Failure("unknown_operation", 400)

    # ---- advanced actions ----------------------------------------------------

    def mailbox(self):
        return self.control().get("mailbox", {"folders": []})

    def folder_at(self, connection_id):
        folders = self.mailbox().get("folders", [])
        index = self.opened.get(connection_id, 0)
        if index >= len(folders):
            raise Failure("folder_not_found", 404)
        return folders[index]

    def pages_of(self, folder):
        generated = folder.get("generated")
        if not generated:
            return folder.get("pages", [])
        count, size, prefix = int(generated["count"]), int(generated["page_size"]), str(generated["prefix"])
        key = (count, size, prefix)
        if key in self.generated:
            return self.generated[key]
        objects = [{"selection_ref": prefix + str(i), "subject": "Письмо %d" % i,
                    "object_sha256": hashlib.sha256(("gen|%s%d" % (prefix, i)).encode()).hexdigest()}
                   for i in range(count)]
        pages = [objects[start:start + size] for start in range(0, count, size)] or [[]]
        self.generated[key] = pages
        return pages

    def page(self, folder, number):
        pages = self.pages_of(folder)
        items = pages[number] if number < len(pages) else []
        processed = sum(len(p) for p in pages[:number + 1])
        last = number + 1 >= len(pages)
        reply = {"items": items, "folder_complete_verified": last and folder.get("verified", True) is True}
        if folder.get("counted", True) is True:
            reply["processed"] = processed
        if "total" in folder:
            reply["reported_total"] = folder["total"]
        if not last:
            reply["next_cursor"] = "c:%s:%d" % (folder["folder_ref"], number + 1)
        return reply

    def find_object(self, reference):
        for folder in self.mailbox().get("folders", []):
            for page in self.pages_of(folder):
                for item in page:
                    if item.get("selection_ref") == reference:
                        return item
        raise Failure("selection_expired")

    def advanced(self, connection_id, action, args):
        mailbox = self.mailbox()
        if action == "scan.start":
            return self.page(self.folder_at(connection_id), 0)
        if action == "scan.next":
            folder = self.folder_at(connection_id)
            cursor = args.get("cursor")
            parts = cursor.split(":") if isinstance(cursor, str) else []
            if len(parts) != 3 or parts[0] != "c" or parts[1] != folder["folder_ref"] or not parts[2].isdigit():
                raise Failure("scan_expired")
            return self.page(folder, int(parts[2]))
        if action == "folders":
            with self.lock:
                given = self.inventories.get(connection_id, 0)
                self.inventories[connection_id] = given + 1
            vanished = set(mailbox.get("vanish", [])) if given else set()
            items = [{"label": f["label"], "folder_ref": f["folder_ref"], "object_sha256": f["object_sha256"]}
                     for f in mailbox.get("folders", []) if f["object_sha256"] not in vanished]
            return {"items": items, "complete_inventory_verified": mailbox.get("inventory_verified", True) is True}
        if action == "folders.expand":
            return {"expanded": True}
        if action == "folder.open":
            for index, folder in enumerate(mailbox.get("folders", [])):
                if folder["folder_ref"] == args.get("ref"):
                    with self.lock:
                        self.opened[connection_id] = index
                    return {"opened": folder["folder_ref"]}
            raise Failure("folder_not_found", 404)
        if action == "object.open":
            item = self.find_object(args.get("ref"))
            messages = mailbox.get("messages", {}).get(args.get("ref"))
            if messages is None:
                messages = [{"from": item.get("sender", ""), "subject": item.get("subject", ""),
                             "text": "Текст письма " + str(item.get("subject", ""))}]
            return {"messages": messages}
        if action == "object.back":
            return {"back": True}
        if action == "event.details":
            item = self.find_object(args.get("ref"))
            return {"event": item.get("event", {}), "selection_ref": item["selection_ref"]}
        if action == "calendar.shift":
            if args.get("direction") not in ("previous", "next"):
                raise Failure("invalid_request", 400)
            return {"shifted": args["direction"]}
        if action == "diagnose":
            return {"checked": True}
        if action == "attachments":
            return self.artifacts.attachments(mailbox, args)
        raise Failure("unknown_operation", 400)
