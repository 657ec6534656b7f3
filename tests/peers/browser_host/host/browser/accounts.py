"""What the stand-in's sites show of the owner's accounts and proposals.

Control keys (read anew at every request):
  account      the address the site shows ("owner@example.test")
  fill_first   a mail or event proposal is first filled in on the site: its
               first execution leaves it "prepared" at the stage "send"
               (mail) or "save" (event); the next one sends or creates it
  calendar     the calendar the site fills events into ("Основной")
  site_timezone  the zone the site's calendar shows, absent when not set
  preview_members  members laid over every preview reply
"""

import hashlib


class Accounts:
    def __init__(self, control, failure):
        self.control = control
        self.failure = failure

    def account(self):
        return self.control().get("account", "owner@example.test")

    @staticmethod
    def pin(connection):
        return hashlib.sha256(connection["id"].encode()).hexdigest()[:16]

    def inspect(self, connection):
        return {"account": self.account(), "account_pin": self.pin(connection)}

    def bind(self, connection, args):
        """Binds only the mailbox the owner saw: the same address and pin."""
        if args.get("expected_email") != self.account() or args.get("previous_pin") != self.pin(connection):
            raise self.failure("connection_account_changed")
        connection["account"] = self.account()
        return {"bound": True, "account": self.account()}

    def preview(self, connection, proposal):
        """The members the site shows of a prepared mail or event."""
        payload = proposal.get("payload") or {}
        shown = {"stage": proposal.get("stage")}
        if "title" in payload and "start" in payload:
            shown.update({"calendar": self.control().get("calendar", "Основной"), "title": payload.get("title"),
                          "start": payload.get("start"), "end": payload.get("end")})
            if "site_timezone" in self.control():
                shown["site_timezone"] = self.control()["site_timezone"]
        elif "to" in payload:
            shown.update({"from": connection.get("account", self.account()), "to": payload.get("to"),
                          "subject": payload.get("subject"), "text": payload.get("text")})
        shown.update(self.control().get("preview_members", {}))
        return shown

    def execution(self, proposal, state):
        """The state and stage an execution leaves; a fill step only fills."""
        payload = proposal.get("payload") or {}
        event = "title" in payload and "start" in payload
        final = "save" if event else "send"
        if self.control().get("fill_first") and proposal.get("stage") == "site_draft" and state == "completed":
            return {"state": "prepared", "stage": final}
        if self.control().get("fill_first"):
            reply = {"state": state, "stage": final}
            if state == "completed":
                reply["receipt_verified"] = True
            return reply
        return {"state": state, "stage": "sent" if state == "completed" else "unknown"}
