"""Executor steps of the browser host stand-in that the assistant's reads use.

Answered here (every other step falls through to connections.py):
  mail.read {"ref"}      the message the assistant reads by reference:
                         {"ref", "text", "messages": [{"from", "subject",
                         "text"}], "source", "visible_only", "truncated"}
  <resource>.extended    action "attachments": the attachments of the open
                         object, {"items": [{"attachment_ref", "name",
                         "size"}], "complete_verified"}

Control keys (read anew at every request):
  message_read   members laid over the mail.read reply; a member whose value
                 is null is left out (so a test can drop "truncated")
  attachments    the items the "attachments" action lists ([] by default)
"""


def lay_over(reply, changes):
    for key, value in changes.items():
        if value is None:
            reply.pop(key, None)
        else:
            reply[key] = value
    return reply


def message_read(control, args):
    reference = str(args.get("ref"))
    text = "Текст " + reference
    reply = {"ref": args.get("ref"), "text": text,
             "messages": [{"from": "sender@example.test", "subject": "Письмо " + reference, "text": text}],
             "source": "visible_page", "visible_only": True, "truncated": False}
    return lay_over(reply, control.get("message_read", {}))


def attachments(control):
    return {"items": control.get("attachments", []), "complete_verified": True}


def answer(control, operation, step, args):
    """The reply of one executor step, or None when connections.py answers it."""
    if operation == "mail.read" and "ref" in args:
        return message_read(control, args)
    if operation.endswith(".extended") and step == "attachments":
        return attachments(control)
    return None
